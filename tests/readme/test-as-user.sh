#!/usr/bin/env bash
# Runs the README's test command as an ordinary user: root installs what the tests need, adds a
# user whose home only that user may enter (mode 0700, as Debian makes homes), clones this
# commit there, and the user runs ./scripts/test, whose tests that need root skip, saying why.
# It adds a user and installs packages, so it is meant for a machine made for it, such as
# ../shared/tools/fresh-machine tests/readme/test-as-user.sh [PRESET]
#
# usage (as root): tests/readme/test-as-user.sh [PRESET]
set -euo pipefail
cd "$(dirname "$0")/../.."
preset=${1:-debug}
user=velorin-tester
if [ "$(id -u)" -ne 0 ]; then
    echo "test-as-user: run it as root: it adds the user $user and installs packages" >&2
    exit 2
fi

./scripts/test --install-only "$preset"
id "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/bash "$user"
home=$(getent passwd "$user" | cut -d: -f6)
chmod 0700 "$home"
rm -rf "$home/velorin"
git clone -q "$PWD" "$home/velorin"
git -C "$home/velorin" checkout -q --detach "$(git rev-parse HEAD)"
chown -R "$user:" "$home/velorin"
echo "test-as-user: ./scripts/test $preset as $user in $home/velorin"
runuser -l "$user" -c "cd velorin && ./scripts/test '$preset'"
