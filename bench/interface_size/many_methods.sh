#!/usr/bin/env bash
# Writes an interface of COUNT methods (200 by default) to stdout: records, lists, optionals,
# descriptors and callbacks in turn, as a large settings store would have them. The figures of
# bench/README.md ("Generated code per method") are the generator's output for it.
set -euo pipefail
count=${1:-200}
cat <<'HEAD'
namespace bench.many;
record Entry { key: string; value: i64; tags: list<string>; note: optional<string>; }
record Page { entries: list<Entry>; next: optional<string>; }
interface Watcher token "bench.IWatcher" {
    oneway changed(key: string, value: i64) = 1;
}
interface Store token "bench.IStore" {
HEAD
for ((i = 1; i <= count; ++i)); do
    case $((i % 8)) in
        0) echo "    get$i(key: string) -> (value: i64, found: bool) = $i;" ;;
        1) echo "    put$i(entry: Entry) -> (count: i32) = $i;" ;;
        2) echo "    list$i(prefix: string, limit2: u32) -> (page: Page) = $i;" ;;
        3) echo "    tags$i(keys: list<string>) -> (tags: list<list<string>>) = $i;" ;;
        4) echo "    note$i(key: string, note: optional<string>) -> (old: optional<string>) = $i;" ;;
        5) echo "    watch$i(watcher: Watcher, key: string) = $i;" ;;
        6) echo "    oneway touch$i(key: string, ratio: double) = $i;" ;;
        7) echo "    dump$i(out: fd, entries: optional<list<Entry>>) -> (bytes: u64) = $i;" ;;
    esac
done
echo "}"
