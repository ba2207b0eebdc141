#!/usr/bin/env bash
# Builds the Debian package as README.md says (the deb preset, then cpack -G DEB) in a temporary
# folder, checks it with lintian, installs it on this machine, runs its daemon and tool, removes
# and purges it, and checks that nothing of it is left. Skipped (exit status 77) where there is no
# dpkg, where it cannot install packages (not root), and where a velorin package is installed
# already, which it leaves alone.
#
# usage: deb_test.sh SOURCE_DIR
set -uo pipefail
source=$1

command -v dpkg >/dev/null || { echo "skipped: no dpkg"; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "skipped: installing a package needs root"; exit 77; }
if dpkg-query -W -f='${Status}' velorin 2>/dev/null | grep -q 'installed'; then
    echo "skipped: a velorin package is installed already"
    exit 77
fi
# dpkg-shlibdeps (dpkg-dev) finds the package's dependencies; lintian checks it.
"$source/scripts/need-packages" deb-test dpkg-dev lintian || exit 1

work=$(mktemp -d "${TMPDIR:-/tmp}/velorin-deb.XXXXXX")
installed=
daemon=
cleanup() {
    trap - EXIT INT TERM
    [ -z "$daemon" ] || { kill -TERM "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; }
    [ -z "$installed" ] || dpkg --purge velorin >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=checks.sh
source "$(dirname "$0")/checks.sh"

build=$work/build
run "the deb preset configures" bash -c 'cd "$1" && cmake --preset deb -B "$2"' - "$source" \
    "$build" || finish
run "the deb preset builds" cmake --build "$build" --parallel 2 || finish
run "cpack -G DEB makes the package" bash -c 'cd "$1" && cpack -G DEB' - "$build" || finish
package=$(echo "$build"/velorin_*.deb)
[ -f "$package" ] || { fail "one package: $package"; finish; }

# Errors only: the warnings are of a package that holds the library and its users together.
lintian "$package" >"$work/lintian" 2>&1
if grep -q '^E:' "$work/lintian"; then
    fail "lintian finds no error"
    sed 's/^/    /' "$work/lintian"
else
    pass "lintian finds no error"
fi

# No file of the package belongs to another one (directories are shared).
owned=()
while read -r mode _ _ _ _ path _; do
    [ "${mode:0:1}" = d ] && continue
    path=${path#.}
    dpkg -S "$path" >/dev/null 2>&1 && owned+=("$path")
done < <(dpkg-deb -c "$package")
if [ ${#owned[@]} -eq 0 ]; then
    pass "the package owns no file of another package"
else
    fail "the package owns files of other packages: ${owned[*]}"
fi

run "the package installs" dpkg --install "$package" || finish
installed=1
expected="/usr/sbin/velorin-servicemanager /usr/bin/velorin-service /usr/bin/velorin-sample-services
/usr/include/velorin/ipc.h /usr/share/man/man1/velorin-service.1.gz
/usr/share/man/man8/velorin-servicemanager.8.gz /usr/share/doc/velorin/writing-services.md
/usr/share/doc/velorin/copyright /usr/share/bash-completion/completions/velorin-service
/lib/systemd/system/velorin-servicemanager.socket /etc/velorin/names.policy"
missing=()
for file in $expected; do [ -e "$file" ] || missing+=("$file"); done
libdir=$(pkg-config --variable=libdir velorin 2>/dev/null)
[ -e "$libdir/libvelorin.so.0" ] || missing+=("libvelorin.so.0 in pkg-config's libdir '$libdir'")
[ -e "$libdir/cmake/velorin/velorinConfig.cmake" ] || missing+=("the CMake package")
if [ ${#missing[@]} -eq 0 ]; then
    pass "the package installs the runtime, the programs, the development files and the docs"
else
    fail "installed files missing: ${missing[*]}"
fi
if grep -qxF 'ExecStart=/usr/sbin/velorin-servicemanager --policy /etc/velorin/names.policy' \
    /lib/systemd/system/velorin-servicemanager.service; then
    pass "the unit names the installed daemon and its policy in /etc"
else
    fail "the unit names the installed daemon and its policy in /etc"
    grep '^ExecStart' /lib/systemd/system/velorin-servicemanager.service | sed 's/^/    /'
fi
if dpkg-query -W -f='${Conffiles}' velorin | grep -q '/etc/velorin/names.policy'; then
    pass "the policy is a configuration file of the package"
else
    fail "the policy is a configuration file of the package"
fi

# The installed daemon under the installed policy, and the installed tool, found on PATH.
export VELORIN_SERVICE_MANAGER=$work/servicemanager.socket
mkfifo "$work/ready"
VELORIN_READY_FD=9 /usr/sbin/velorin-servicemanager --socket "$VELORIN_SERVICE_MANAGER" \
    --policy /etc/velorin/names.policy 9>"$work/ready" 2>"$work/daemon.log" &
daemon=$!
if read -r _ <"$work/ready" && [ "$(velorin-service list 2>&1)" = "Found 0 services:" ]; then
    pass "the installed daemon serves the installed tool"
else
    fail "the installed daemon serves the installed tool"
    sed 's/^/    /' "$work/daemon.log"
fi
kill -TERM "$daemon" && wait "$daemon"
daemon=

run "the package is removed" dpkg --remove velorin
left=()
for file in $expected "$libdir/libvelorin.so.0"; do
    [ "$file" = /etc/velorin/names.policy ] || [ ! -e "$file" ] || left+=("$file")
done
if [ ${#left[@]} -eq 0 ] && [ -e /etc/velorin/names.policy ]; then
    pass "removing leaves only the configuration file"
else
    fail "removing leaves ${left[*]:-no configuration file}"
fi
run "the package is purged" dpkg --purge velorin && installed=
if [ ! -e /etc/velorin ] && ! dpkg-query -W -f='${Status}' velorin 2>/dev/null | grep -q installed
then
    pass "purging leaves nothing"
else
    fail "purging leaves /etc/velorin or the package's record"
fi
finish
