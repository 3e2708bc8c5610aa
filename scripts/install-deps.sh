#!/bin/sh
# Installs the Debian packages that the build and the tests need.
# Runs apt-get only when something is missing, so that it is quick and
# needs no network on a machine that has everything already.
set -eu

PACKAGES="build-essential cmake pkg-config libgtest-dev libmodbus-dev mbpoll libbenchmark-dev libssl-dev"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    SUDO=""
else
    SUDO="sudo"
fi
echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing
