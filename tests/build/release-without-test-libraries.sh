#!/usr/bin/env bash
# The release preset (the demo's and the installation's build) configures where neither GoogleTest
# nor Google Benchmark can be found, and builds the programs and nothing of the tests or benchmarks.
#
# usage: release-without-test-libraries.sh SOURCE_DIR
set -uo pipefail
source=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/velorin-release.XXXXXX")
trap 'rm -rf "$work"' EXIT

if ! (cd "$source" && cmake --preset release -B "$work" -G "Unix Makefiles" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON) >"$work.log" 2>&1; then
    echo "FAIL: the release preset does not configure without GoogleTest and Google Benchmark"
    sed 's/^/    /' "$work.log"
    rm -f "$work.log"
    exit 1
fi
rm -f "$work.log"
# The Makefile generator lists every target of the build, also those left out of "all".
targets=$(cmake --build "$work" --target help | sed -n 's/^\.\.\. //p' | sed 's/ .*//')
status=0
for wanted in service velorin-servicemanager velorin-sample-services velorin-test-service; do
    grep -qx "$wanted" <<<"$targets" || { echo "FAIL: no target $wanted"; status=1; }
done
extra=$(grep -E '_tests$|_replay$|^e2e|bench|fuzz|^velorin-e2e-' <<<"$targets")
if [ -n "$extra" ]; then
    echo "FAIL: the release build has targets of tests or benchmarks:" $extra
    status=1
fi
[ "$status" -eq 0 ] && echo "ok: the release preset builds the programs alone, without test libraries"
exit "$status"
