#!/usr/bin/env bash
# measure.sh GENERATOR INCLUDE_DIR: the generated code's size and compile time per method, as
# the difference between interfaces of 100 and 300 methods (many_methods.sh) divided by 200, so
# that what every file costs (the headers) stays out. Each compile is timed three times, the
# least kept; -O2 as a release build compiles, under the project's warnings.
set -euo pipefail
generator=$1
include=$2
cxx=${CXX:-g++}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

least_seconds() {
    local best=""
    for _ in 1 2 3; do
        local start end
        start=$(date +%s.%N)
        "$cxx" -std=c++20 -O2 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion \
            -Werror -I"$include" -I"$1" -c "$1/many.cpp" -o "$1/many.o"
        end=$(date +%s.%N)
        local took
        took=$(echo "$end - $start" | bc)
        if [[ -z $best ]] || (( $(echo "$took < $best" | bc) )); then best=$took; fi
    done
    echo "$best"
}

declare -A lines bytes header seconds
for count in 100 300; do
    mkdir -p "$work/$count"
    "$here/many_methods.sh" "$count" > "$work/$count/many.vif"
    "$generator" --output-dir "$work/$count" "$work/$count/many.vif"
    lines[$count]=$(wc -l < "$work/$count/many.cpp")
    bytes[$count]=$(wc -c < "$work/$count/many.cpp")
    header[$count]=$(wc -l < "$work/$count/many.h")
    seconds[$count]=$(least_seconds "$work/$count")
done
echo "per method: $(( (lines[300] - lines[100]) / 200 )) lines and" \
    "$(( (bytes[300] - bytes[100]) / 200 )) bytes of source," \
    "$(( (header[300] - header[100]) / 200 )) lines of header," \
    "$(echo "scale=1; (${seconds[300]} - ${seconds[100]}) * 1000 / 200" | bc) ms to compile (-O2)"
echo "300 methods: ${lines[300]} lines of source, ${header[300]} of header, ${seconds[300]} s"
