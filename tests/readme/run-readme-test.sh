#!/usr/bin/env bash
# Runs the commands of the README's "Running the pieces" as a script, as a user would paste them
# into one, against the build under test, and compares what they print with what they should.
#
# usage: run-readme-test.sh BUILD_DIR SOURCE_DIR
# Exit status 0 when the output is as expected, 1 when it is not.
set -uo pipefail

build=$1
source=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/velorin-readme.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

# The first sh block after the heading, with the debug build's paths turned into this build's.
awk '/^## Running the pieces/ { section = 1 }
     section && /^```sh$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside' "$source/README.md" | sed "s|build/debug/|$build/|g" >"$work/commands"
if ! grep -q 'velorin-servicemanager' "$work/commands"; then
    echo "README test: no commands found under \"Running the pieces\"" >&2
    exit 1
fi
# Whatever the commands leave running when one fails or the time runs out is stopped.
{
    echo "trap 'status=\$?; kill \$(jobs -p) 2>/dev/null || true; exit \$status' EXIT"
    echo "trap 'exit 1' TERM"
    cat "$work/commands"
} >"$work/script"

status=0
(cd "$work" && timeout 60 bash -e script) >"$work/stdout" 2>"$work/stderr" </dev/null || status=$?

expected='Found 1 services:
0	demo: [velorin.test.ITestService]
Result: Parcel(20 bytes)
  0000: 07 00 00 00 05 00 00 00  68 00 65 00 6c 00 6c 00  |........h.e.l.l.|
  0010: 6f 00 00 00                                       |o...|
'
if [ "$status" -eq 0 ] && cmp -s "$work/stdout" <(printf '%s' "$expected") &&
    [ ! -s "$work/stderr" ]; then
    echo "ok: the README's commands run as a script"
    exit 0
fi
echo "FAIL: the README's commands run as a script (exit status $status)"
diff <(printf '%s' "$expected") "$work/stdout" | sed 's/^/    /'
sed 's/^/    stderr: /' "$work/stderr"
exit 1
