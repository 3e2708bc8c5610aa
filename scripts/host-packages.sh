# shellcheck shell=bash
# What the guest scripts (run-in-vm.sh, run-board-vm.sh) need of the host:
# root for a command, and the Debian packages they use. Sourced by a bash
# script that has set PROG and defined die:
#
#   as_root COMMAND...       COMMAND as root: itself when root, else with sudo
#   have_root                true when as_root needs no password
#   missing_packages PKG...  prints those of PKG that are not installed
#   apt_install PKG...       installs those of PKG that are not, or dies
#
# The package lists are refreshed only when a first installation fails,
# so that a machine with stale lists but everything installed needs no
# network.

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

have_root() {
    [ "$(id -u)" -eq 0 ] || sudo -n true 2>/dev/null
}

missing_packages() {
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
    done
}

apt_install() {
    local missing
    mapfile -t missing < <(missing_packages "$@")
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "$PROG: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    as_root apt-get -q -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}" >&2 ||
        { as_root apt-get -q -o DPkg::Lock::Timeout=600 update >&2 &&
            as_root apt-get -q -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}" >&2; } ||
        die "cannot install ${missing[*]}"
}
