#!/usr/bin/env bash
# Builds the Debian packages as README.md says (scripts/package) in a temporary folder, checks them
# with lintian --pedantic, installs them on this machine, starts the installed service manager
# (through its socket unit where systemd runs, else by hand on the default socket) and lists its
# services with the installed tool, then removes and purges them, and checks that nothing of them
# is left, in /run neither. Skipped (exit status 77) where there is no dpkg, where it cannot
# install packages (not root), and where a velorin package is installed already, which it leaves
# alone.
#
# usage: deb_test.sh SOURCE_DIR
set -uo pipefail
source=$1
packages=(libvelorin0 libvelorin-dev velorin python3-velorin)

command -v dpkg >/dev/null || { echo "skipped: no dpkg"; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "skipped: installing a package needs root"; exit 77; }
for package in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'installed'; then
        echo "skipped: a velorin package ($package) is installed already"
        exit 77
    fi
done
"$source/scripts/need-packages" deb-test lintian || exit 1

work=$(mktemp -d "${TMPDIR:-/tmp}/velorin-deb.XXXXXX")
installed=
daemon=
socket_dir=/run/velorin
socket=$socket_dir/servicemanager.socket
systemd=
[ -d /run/systemd/system ] && systemd=1
# As README.md says, with apt-get, which waits for another installation on this machine to end.
apt() {
    DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=600 "$@"
}
# Purges those of the packages that dpkg still knows: once removed, a package without
# configuration files is gone, and apt-get, which has no other source of it, would not find it.
purge() {
    local known
    mapfile -t known < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" \
        2>/dev/null | awk '$2 != "not-installed" { print $1 }')
    [ ${#known[@]} -eq 0 ] || apt purge "${known[@]}"
}
cleanup() {
    trap - EXIT INT TERM
    [ -z "$daemon" ] || { kill -TERM "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; }
    [ -z "$installed" ] || purge >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=checks.sh
source "$(dirname "$0")/checks.sh"

build=$work/build
run "scripts/package builds the packages" "$source/scripts/package" "$build" || finish
debs=()
for package in "${packages[@]}"; do
    deb=$(echo "$build/${package}"_*.deb)
    [ -f "$deb" ] && debs+=("$deb")
done
made=$(cd "$build" && echo *.deb)
if [ ${#debs[@]} -eq ${#packages[@]} ] && [ "$(wc -w <<<"$made")" -eq ${#packages[@]} ]; then
    pass "one package each: ${packages[*]}"
else
    fail "one package each of ${packages[*]}: $made"
    finish
fi
if grep -q -- '-D_FORTIFY_SOURCE=2' "$build/CMakeCache.txt" &&
    grep -q -- '-z,now' "$build/CMakeCache.txt"; then
    pass "the packages are built with Debian's hardening flags"
else
    fail "the packages are built with Debian's hardening flags"
fi

# Nothing at all, pedantic and informational tags included, but the overrides the packages ship
# with their reasons.
lintian --pedantic --display-info "${debs[@]}" 2>&1 | grep -v '^running with root privileges' \
    >"$work/lintian"
if [ -s "$work/lintian" ]; then
    fail "lintian --pedantic has nothing to say"
    sed 's/^/    /' "$work/lintian"
else
    pass "lintian --pedantic has nothing to say"
fi

# The library's package: its shlibs, dpkg's trigger for the loader's cache, no maintainer script.
control=$work/control
dpkg-deb --control "$build"/libvelorin0_*.deb "$control"
if [ "$(cat "$control/shlibs")" = "libvelorin 0 libvelorin0 (>= 0.1.0), libvelorin0 (<< 0.2~)" ] &&
    [ "$(cat "$control/triggers")" = "activate-noawait ldconfig" ] &&
    [ ! -e "$control/postinst" ] && [ ! -e "$control/postrm" ]; then
    pass "the library's package has its shlibs and the ldconfig trigger, and no scripts"
else
    fail "the library's package has its shlibs and the ldconfig trigger, and no scripts"
    ls "$control" | sed 's/^/    /'
fi
if dpkg-deb -f "$build"/libvelorin-dev_*.deb Depends | tr ',' '\n' | sed 's/^ *//' |
    grep -qx 'libvelorin0 (= 0.1.0)'; then
    pass "the development package needs the library of its version"
else
    fail "the development package needs the library of its version"
fi

# The runtime checks tickets with libsodium: the library's package needs it, as dpkg-shlibdeps
# reads it from the shared library.
if dpkg-deb -f "$build"/libvelorin0_*.deb Depends | tr ',' '\n' | sed 's/^ *//' |
    grep -q '^libsodium23\b'; then
    pass "the library's package needs libsodium23"
else
    fail "the library's package needs libsodium23"
fi

# No file of the packages belongs to another package (folders are shared).
owned=()
for deb in "${debs[@]}"; do
    while read -r mode _ _ _ _ path _; do
        [ "${mode:0:1}" = d ] && continue
        path=${path#.}
        dpkg -S "$path" >/dev/null 2>&1 && owned+=("$path")
    done < <(dpkg-deb -c "$deb")
done
if [ ${#owned[@]} -eq 0 ]; then
    pass "the packages own no file of another package"
else
    fail "the packages own files of other packages: ${owned[*]}"
fi

run "the packages install" apt install "${debs[@]}" || finish
installed=1
libdir=$(pkg-config --variable=libdir velorin 2>/dev/null)
# Debian's Python, where the package puts the module, imports it.
run "the Python module imports" /usr/bin/python3 -c "import velorin"
# Each file with the package it must come from.
expected="velorin:/usr/sbin/velorin-servicemanager velorin:/usr/bin/velorin-service
velorin:/usr/bin/velorin-sample-services velorin:/usr/share/man/man1/velorin-service.1.gz
velorin:/usr/share/man/man8/velorin-servicemanager.8.gz
velorin:/usr/share/doc/velorin/writing-services.md velorin:/usr/share/doc/velorin/copyright
velorin:/usr/share/bash-completion/completions/velorin-service
velorin:/lib/systemd/system/velorin-servicemanager.socket velorin:/etc/velorin/names.policy
libvelorin0:$libdir/libvelorin.so.0 libvelorin0:/usr/share/doc/libvelorin0/copyright
libvelorin-dev:/usr/include/velorin/ipc.h libvelorin-dev:$libdir/libvelorin.so
libvelorin-dev:$libdir/cmake/velorin/velorinConfig.cmake libvelorin-dev:/usr/bin/velorin-ifgen
libvelorin-dev:/usr/share/man/man1/velorin-ifgen.1.gz
python3-velorin:/usr/lib/python3/dist-packages/velorin/__init__.py"
wrong=()
for item in $expected; do
    owner=$(dpkg -S "${item#*:}" 2>/dev/null | cut -d: -f1)
    [ -e "${item#*:}" ] && [ "$owner" = "${item%%:*}" ] || wrong+=("${item#*:} (in ${owner:-none})")
done
if [ ${#wrong[@]} -eq 0 ]; then
    pass "each file is installed by its package"
else
    fail "files missing or in another package: ${wrong[*]}"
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

# Enabled where systemd runs or not: the link that starts the socket with the system.
wants=/etc/systemd/system/sockets.target.wants/velorin-servicemanager.socket
if [ "$(readlink "$wants")" = /lib/systemd/system/velorin-servicemanager.socket ]; then
    pass "installing enables the socket unit"
else
    fail "installing enables the socket unit ($wants: $(readlink "$wants" || echo none))"
fi

# The installed service manager on its default socket, and the installed tool, found on PATH.
listing() { [ "$(velorin-service list 2>&1)" = "Found 0 services:" ]; }
unset VELORIN_SERVICE_MANAGER
if [ -n "$systemd" ]; then
    if systemctl --quiet is-enabled velorin-servicemanager.socket &&
        systemctl --quiet is-active velorin-servicemanager.socket && listing; then
        pass "the socket unit is enabled and started, and the tool lists the services"
    else
        fail "the socket unit is enabled and started, and the tool lists the services"
        systemctl status velorin-servicemanager.socket velorin-servicemanager.service 2>&1 |
            sed 's/^/    /'
    fi
elif [ -e "$socket" ]; then
    echo "note: $socket exists already, so the daemon is not started there by hand"
else
    # As README.md says to start it by hand where no systemd runs.
    mkfifo "$work/ready"
    VELORIN_READY_FD=9 /usr/sbin/velorin-servicemanager --policy /etc/velorin/names.policy \
        9>"$work/ready" 2>"$work/daemon.log" &
    daemon=$!
    if read -r _ <"$work/ready" && listing; then
        pass "the daemon started by hand serves the installed tool on the default socket"
    else
        fail "the daemon started by hand serves the installed tool on the default socket"
        sed 's/^/    /' "$work/daemon.log"
    fi
    kill -TERM "$daemon" && wait "$daemon"
    daemon=
    # What purging must remove.
    if [ -e "$socket.names" ]; then
        pass "the daemon leaves the names it held in $socket.names"
    else
        fail "the daemon leaves the names it held in $socket.names"
    fi
fi

run "the packages are removed" apt remove "${packages[@]}"
left=()
for item in $expected; do
    file=${item#*:}
    [ "$file" = /etc/velorin/names.policy ] || [ ! -e "$file" ] || left+=("$file")
done
if [ ${#left[@]} -eq 0 ] && [ -e /etc/velorin/names.policy ]; then
    pass "removing leaves only the configuration file"
else
    fail "removing leaves ${left[*]:-no configuration file}"
fi
if [ -n "$systemd" ]; then
    if ! systemctl --quiet is-active velorin-servicemanager.socket &&
        ! systemctl --quiet is-active velorin-servicemanager.service; then
        pass "removing stops the socket unit and the daemon"
    else
        fail "removing stops the socket unit and the daemon"
    fi
fi
run "the packages are purged" purge && installed=
records=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null | grep installed)
if [ ! -e /etc/velorin ] && [ ! -L "$wants" ] && [ ! -e "$socket_dir" ] && [ -z "$records" ]; then
    pass "purging leaves nothing, in /etc and /run neither"
else
    fail "purging leaves $(ls -d /etc/velorin "$wants" "$socket_dir" 2>/dev/null) $records"
fi
finish
