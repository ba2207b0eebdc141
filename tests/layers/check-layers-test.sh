#!/usr/bin/env bash
# Shows that check-layers.sh catches each kind of wrong include: on a copy of the sources, each
# case adds one include (or file) and expects the check to fail naming the file.
set -euo pipefail
source_dir=${1:-$(dirname "$0")/../..}
check=$(realpath "$(dirname "$0")/check-layers.sh")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

copy() {
    rm -rf "$scratch/tree"
    mkdir -p "$scratch/tree/tests"
    cp -r "$source_dir"/{platform,tool,servicemanager,services} "$scratch/tree/"
    cp -r "$source_dir/tests/unit" "$scratch/tree/tests/"
}

copy
if ! bash "$check" "$scratch/tree" >"$scratch/out" 2>&1; then
    cat "$scratch/out"
    echo "FAIL: the unchanged sources do not pass" >&2
    exit 1
fi

# file | line added to it [| what the failure names, when not the file]
cases=(
    'platform/src/parcel/parcel.cpp|#include "runtime/remote_object.h"'
    'platform/src/parcel/parcel.cpp|#include "velorin/binder.h"'
    'platform/src/base/status.cpp|#include "text/anything.h"'
    'platform/include/velorin/parcel.h|#include "velorin/service.h"'
    'tests/unit/parcel/parcel_test.cpp|#include "transport/frame.h"'
    'tool/main.cpp|#include "broker.h"'
    'tool/main.cpp|#include "../servicemanager/broker.h"'
    'services/samples/main.cpp|#include "transport/frame.h"'
    'services/test/main.cpp|#include "echo_service.h"'
    'servicemanager/broker.cpp|#include "call_arguments.h"'
    'platform/src/elsewhere/extra.cpp|#include "velorin/status.h"|platform/src/elsewhere/'
)
failed=0
for entry in "${cases[@]}"; do
    IFS='|' read -r file line named <<<"$entry"
    named=${named:-$file}
    copy
    mkdir -p "$(dirname "$scratch/tree/$file")"
    echo "$line" >>"$scratch/tree/$file"
    if bash "$check" "$scratch/tree" >"$scratch/out" 2>&1; then
        echo "FAIL: $file with $line passed the check" >&2
        failed=1
    elif ! grep -qF "$named: " "$scratch/out"; then
        cat "$scratch/out" >&2
        echo "FAIL: $file with $line failed without naming the file" >&2
        failed=1
    fi
done
if ((failed == 0)); then
    echo "the check caught all ${#cases[@]} wrong includes"
fi
exit "$failed"
