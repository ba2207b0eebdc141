#!/usr/bin/env bash
# Fails on an include that points the wrong way (usage: check-layers.sh [SOURCE_DIR]):
# - in platform/src, in the public headers and in the layers' unit tests (tests/unit/LAYER), an
#   include of a layer above the file's own; the order is that of the velorin_layer calls in
#   platform/CMakeLists.txt;
# - in tool/, servicemanager/ and each service under services/, an include of another one's
#   headers, and in the tool and the services an include of the runtime's private headers (only
#   the daemon stands on them).
set -euo pipefail
shopt -s nullglob
cd "${1:-$(dirname "$0")/../..}"

mapfile -t layers < <(sed -n 's/^velorin_layer(\([a-z_]*\).*/\1/p' platform/CMakeLists.txt)
declare -A rank
for i in "${!layers[@]}"; do
    rank[${layers[$i]}]=$i
done
top=$((${#layers[@]} - 1))

# The layer of each public header below the top one; the others belong to the top layer.
declare -A publicLayer=(
    [export.h]=base [readiness.h]=base [status.h]=base [unique_fd.h]=base
    [ref_base.h]=text [string16.h]=text [string8.h]=text [text.h]=text [text_output.h]=text
    [vector.h]=text [item_text.h]=text
    [parcel.h]=parcel
    [binder.h]=protocol [async_call.h]=protocol
)

failures=0
fail() {
    echo "$1: $2" >&2
    failures=$((failures + 1))
}

# The quoted includes of the files under the given paths, as "FILE:PATH" lines.
includes() {
    grep -rHo --include='*.h' --include='*.cpp' \
        -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*"' "$@" |
        sed 's/:[^"]*"\([^"]*\)"$/:\1/' || true
}

# Sets `found` to the layer rank of an included path, "LAYER/..." or "velorin/NAME" (a public
# header not in publicLayer is of the top layer), or to nothing for the rest.
includeRank() {
    found=
    if [[ $1 == velorin/* ]]; then
        local layer=${publicLayer[${1#velorin/}]:-}
        found=$top
        [[ -z $layer ]] || found=${rank[$layer]}
    elif [[ $1 == */* ]]; then
        found=${rank[${1%%/*}]:-}
    fi
}

# Sets `found` to the layer rank of a file of the platform or of a layer's unit tests.
fileRank() {
    local layer
    case $1 in
        platform/include/velorin/*) includeRank "velorin/${1##*/}" ;;
        platform/src/*) layer=${1#platform/src/} && found=${rank[${layer%%/*}]:-} ;;
        tests/unit/*) layer=${1#tests/unit/} && found=${rank[${layer%%/*}]:-} ;;
    esac
}

for entry in platform/src/*; do
    if [[ -z ${rank[${entry##*/}]:-} ]]; then
        fail "$entry/" "is in no layer of platform/CMakeLists.txt"
    fi
done

layered=(platform/include platform/src)
for layer in "${layers[@]}"; do
    [[ ! -d tests/unit/$layer ]] || layered+=("tests/unit/$layer")
done
while IFS=: read -r file path; do
    fileRank "$file"
    own=$found
    includeRank "$path"
    if [[ -n $own && -n $found ]] && ((found > own)); then
        fail "$file" "includes \"$path\" of a layer above its own"
    fi
done < <(includes "${layered[@]}")

components=(tool servicemanager services/*/)
components=("${components[@]%/}")

# Sets `found` to a path with its "." and ".." parts resolved.
normalize() {
    local part parts=()
    local IFS=/
    for part in $1; do
        case $part in
            "" | .) ;;
            ..) ((${#parts[@]} == 0)) || unset 'parts[-1]' ;;
            *) parts+=("$part") ;;
        esac
    done
    found="${parts[*]}"
}

# Sets `found` to the component that holds a path, or to nothing.
componentOf() {
    local component
    found=
    for component in "${components[@]}"; do
        if [[ $1 == "$component/"* ]]; then
            found=$component
            return
        fi
    done
}

while IFS=: read -r file path; do
    componentOf "$file"
    component=$found
    normalize "${file%/*}/$path"
    if [[ -f $found ]]; then
        componentOf "$found"
        if [[ -n $found && $found != "$component" ]]; then
            fail "$file" "includes \"$path\" of $found"
        fi
        continue
    fi
    if [[ -f platform/src/$path && $component != servicemanager ]]; then
        fail "$file" "includes \"$path\", a header private to the runtime"
    fi
    for other in "${components[@]}"; do
        if [[ $other != "$component" && -f $other/$path ]]; then
            fail "$file" "includes \"$path\" of $other"
        fi
    done
done < <(includes "${components[@]}")

if ((failures > 0)); then
    echo "$failures includes point the wrong way" >&2
    exit 1
fi
echo "layers: ${layers[*]}; every include points down"
