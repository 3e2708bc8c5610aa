#!/bin/sh
# The reader of the machine's Debian mirror (scripts/debian-mirror.sh) on
# apt source directories of both forms, each case a directory of its own:
# what it must pick, or that it must find none.
#
#   tests/scripts/debian_mirror_test.sh SOURCE_DIR
set -u

SOURCE=$(cd "${1:?usage: debian_mirror_test.sh SOURCE_DIR}" && pwd) || exit 1
# shellcheck source-path=SCRIPTDIR/../.. disable=SC1091
# shellcheck source=scripts/debian-mirror.sh
. "$SOURCE/scripts/debian-mirror.sh"
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/debian-mirror-test.XXXXXX") || exit 1
trap 'rm -rf "$SCRATCH"' EXIT
unset VALDOR_DEBIAN_MIRROR

failures=0

# apt_dir NAME: a fresh apt directory for the case NAME, in $dir.
apt_dir() {
    name=$1
    dir=$SCRATCH/$name
    mkdir -p "$dir/sources.list.d"
}

# expect URI|none: what debian_mirror bookworm makes of $dir.
expect() {
    status=0
    got=$(debian_mirror bookworm "$dir") || status=$?
    if [ "$1" = none ]; then
        [ "$status" != 0 ] && [ -z "$got" ] && {
            echo "ok   $name: none"
            return
        }
    else
        [ "$status" = 0 ] && [ "$got" = "$1" ] && {
            echo "ok   $name: $got"
            return
        }
    fi
    echo "FAIL $name: expected $1, got '$got' (status $status) from:"
    for file in "$dir/sources.list" "$dir"/sources.list.d/*; do
        [ -f "$file" ] && sed "s|^|    ${file#"$dir"/}: |" "$file"
    done
    failures=$((failures + 1))
}

apt_dir one-line
cat >"$dir/sources.list" <<'SRC'
deb http://mirror.example/debian bookworm main contrib
deb http://mirror.example/debian-security bookworm-security main
SRC
expect http://mirror.example/debian

apt_dir deb822
cat >"$dir/sources.list.d/debian.sources" <<'SRC'
Types: deb
# http://snapshot.example/archive/debian/20250520T000000Z
URIs: http://mirror.example/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
expect http://mirror.example/debian

apt_dir deb822-fields-in-any-case-continued-and-several
cat >"$dir/sources.list.d/debian.sources" <<'SRC'
types: deb-src deb
uris: https://first.example/debian/
 https://second.example/debian
suites: bookworm
components: contrib
 main
SRC
expect https://first.example/debian

apt_dir commented
cat >"$dir/sources.list" <<'SRC'
# deb http://old.example/debian bookworm main
#deb http://older.example/debian bookworm main
deb http://mirror.example/debian bookworm main # the nearest
SRC
cat >"$dir/sources.list.d/old.sources" <<'SRC'
Types: deb
# URIs: http://commented.example/debian
URIs: http://later.example/debian
Suites: bookworm
Components: main
SRC
expect http://mirror.example/debian

apt_dir commented-only
cat >"$dir/sources.list" <<'SRC'
# deb http://old.example/debian bookworm main
SRC
cat >"$dir/sources.list.d/old.sources" <<'SRC'
#Types: deb
#URIs: http://commented.example/debian
#Suites: bookworm
#Components: main
SRC
expect none

apt_dir deb-src-only
cat >"$dir/sources.list" <<'SRC'
deb-src http://mirror.example/debian bookworm main
SRC
cat >"$dir/sources.list.d/src.sources" <<'SRC'
Types: deb-src
URIs: http://other.example/debian
Suites: bookworm
Components: main
SRC
expect none

apt_dir options
cat >"$dir/sources.list" <<'SRC'
deb [ arch=armhf ] http://spaced.example/debian bullseye main
deb [arch=amd64,arm64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://mirror.example/debian bookworm main
SRC
expect http://mirror.example/debian

apt_dir options-only-other-suite
cat >"$dir/sources.list" <<'SRC'
deb [ arch=armhf trusted=yes ] http://spaced.example/debian bullseye main
SRC
expect http://spaced.example/debian

apt_dir bookworm-preferred-across-files
cat >"$dir/sources.list" <<'SRC'
deb http://trixie.example/debian trixie main
SRC
cat >"$dir/sources.list.d/bookworm.list" <<'SRC'
deb http://bookworm.example/debian bookworm main
SRC
expect http://bookworm.example/debian

apt_dir files-in-apt-order
cat >"$dir/sources.list.d/b.list" <<'SRC'
deb http://b.example/debian bookworm main
SRC
cat >"$dir/sources.list.d/a.sources" <<'SRC'
Types: deb
URIs: http://a.example/debian
Suites: bookworm
Components: main
SRC
expect http://a.example/debian

apt_dir not-main-not-debian-not-enabled
cat >"$dir/sources.list" <<'SRC'
deb cdrom:[Debian GNU/Linux 12.0.0 _Bookworm_ - Official amd64 DVD Binary-1 20230610-14:15]/ bookworm contrib main
deb http://contrib.example/debian bookworm contrib non-free
deb http://ubuntu.example/ubuntu jammy main
deb http://updates.example/debian bookworm-updates main
SRC
cat >"$dir/sources.list.d/nodesource.sources" <<'SRC'
Types: deb
URIs: https://node.example/node_20.x
Suites: nodistro
Components: main
SRC
cat >"$dir/sources.list.d/off.sources" <<'SRC'
Enabled: no
Types: deb
URIs: http://off.example/debian
Suites: bookworm
Components: main
SRC
cat >"$dir/sources.list.d/cloud.list.disabled" <<'SRC'
deb http://disabled.example/debian bookworm main
SRC
expect none

apt_dir file-mirror
cat >"$dir/sources.list" <<'SRC'
deb file:/srv/mirror/debian bookworm main
SRC
expect file:/srv/mirror/debian

apt_dir empty
expect none

name=missing-directory
dir=$SCRATCH/nothing-here
expect none

apt_dir overridden
cat >"$dir/sources.list" <<'SRC'
deb http://mirror.example/debian bookworm main
SRC
export VALDOR_DEBIAN_MIRROR=http://chosen.example/debian
expect http://chosen.example/debian
unset VALDOR_DEBIAN_MIRROR

[ "$failures" -eq 0 ] || {
    echo "$failures failed"
    exit 1
}
