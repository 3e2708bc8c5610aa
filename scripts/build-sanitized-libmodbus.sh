#!/bin/sh
# Builds libmodbus from Debian's own source package, with Debian's patches
# applied, instrumented with AddressSanitizer, UndefinedBehaviorSanitizer and
# libFuzzer's coverage (clang), and installs it into PREFIX as a static
# archive with its pkg-config file:
#
#   scripts/build-sanitized-libmodbus.sh PREFIX
#   PKG_CONFIG_PATH=PREFIX/lib/pkgconfig cmake ...
#
# The bridge's request path runs inside libmodbus, so a fuzzer only sees
# what libmodbus does with a frame when libmodbus itself is instrumented.
# The source is the version of the installed libmodbus-dev (the code the
# bridge really runs against), or the newest one apt knows when it is not
# installed. Adds a deb-src entry for the machine's own Debian mirror when
# there is none. Does nothing when PREFIX already holds this build.
# Needs root (for apt), clang, dpkg-dev, the autotools and the network to the
# Debian mirror.
set -eu

if [ $# -ne 1 ] || [ -z "$1" ]; then
    echo "usage: $0 PREFIX" >&2
    exit 64
fi
mkdir -p "$1"
PREFIX=$(cd "$1" && pwd)

SAN_CFLAGS="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all"
SAN_LDFLAGS="-fsanitize=address,undefined"
STAMP="$PREFIX/share/valdor/sanitized-libmodbus.stamp"
DEB_SRC_FILE=/etc/apt/sources.list.d/valdor-deb-src.sources

for tool in clang apt-get dpkg-source pkg-config make autoreconf libtoolize nm; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$0: $tool is missing (packages: clang libclang-rt-14-dev dpkg-dev pkg-config make autoconf automake libtool binutils)" >&2
        exit 1
    fi
done

# The native package only; with multiarch an armhf copy may be installed too.
WANTED=$(dpkg-query -W -f='${Version}' "libmodbus-dev:$(dpkg --print-architecture)" 2>/dev/null || true)

# A previous build of the same version with the same flags is kept.
stamp_text="libmodbus ${WANTED:-newest} | $SAN_CFLAGS"
if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$stamp_text" ] &&
    [ -f "$PREFIX/lib/libmodbus.a" ] && [ -f "$PREFIX/lib/pkgconfig/libmodbus.pc" ]; then
    echo "Sanitized libmodbus already in $PREFIX ($stamp_text)"
    BUILT=0
else
    BUILT=1
fi

# The machine's Debian release, such as bookworm.
codename() {
    # shellcheck disable=SC1091
    . /etc/os-release
    if [ -z "${VERSION_CODENAME:-}" ]; then
        echo "$0: /etc/os-release names no release" >&2
        exit 1
    fi
    echo "$VERSION_CODENAME"
}

# The apt source files that apt itself reads.
source_files() {
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && echo "$f"
    done
}

# Prints the entries of TYPE (deb or deb-src) for a suite of the release
# (the release itself, -updates, -security, ...) with the component main,
# as deb822 stanzas with that component only. Reads both the one-line
# format and deb822 files.
entries_of_type() {
    type=$1
    release=$2
    for f in $(source_files); do
        case "$f" in
        *.sources)
            awk -v want="$type" -v rel="$release" '
                function flush() {
                    if (types != "" && enabled != "no" && has(types, want) && has(comps, "main")) {
                        n = split(suites, s, " ")
                        keep = ""
                        for (i = 1; i <= n; i++)
                            if (s[i] == rel || index(s[i], rel "-") == 1)
                                keep = keep (keep == "" ? "" : " ") s[i]
                        if (keep != "" && uris != "") {
                            print "Types: deb-src"
                            print "URIs: " uris
                            print "Suites: " keep
                            print "Components: main"
                            if (signed != "")
                                print "Signed-By: " signed
                            print ""
                        }
                    }
                    types = uris = suites = comps = signed = enabled = ""
                }
                function has(list, word,   n, w, i) {
                    n = split(list, w, " ")
                    for (i = 1; i <= n; i++)
                        if (w[i] == word)
                            return 1
                    return 0
                }
                function value(line) { sub(/^[^:]*:[ \t]*/, "", line); return line }
                /^[ \t]*$/ { flush(); next }
                /^#/ { next }
                tolower($1) == "types:" { types = value($0) }
                tolower($1) == "uris:" { uris = value($0) }
                tolower($1) == "suites:" { suites = value($0) }
                tolower($1) == "components:" { comps = value($0) }
                tolower($1) == "signed-by:" { signed = value($0) }
                tolower($1) == "enabled:" { enabled = tolower(value($0)) }
                END { flush() }
            ' "$f"
            ;;
        *)
            awk -v want="$type" -v rel="$release" '
                $1 != want { next }
                {
                    opts = ""; i = 2
                    if ($2 ~ /^\[/) {
                        while (i <= NF) { opts = opts " " $i; if ($i ~ /\]$/) { i++; break } i++ }
                    }
                    uri = $i; suite = $(i + 1); main = 0
                    for (j = i + 2; j <= NF; j++) if ($j == "main") main = 1
                    if (!main || !(suite == rel || index(suite, rel "-") == 1)) next
                    signed = ""
                    if (match(opts, /signed-by=[^] ]*/))
                        signed = substr(opts, RSTART + 10, RLENGTH - 10)
                    print "Types: deb-src"
                    print "URIs: " uri
                    print "Suites: " suite
                    print "Components: main"
                    if (signed != "") print "Signed-By: " signed
                    print ""
                }
            ' "$f"
            ;;
        esac
    done
}

# Makes sure apt knows the source package, adding the deb-src entries that
# mirror the machine's own deb entries when it has no deb-src for main.
prepare_sources() {
    release=$(codename)
    if [ -z "$(entries_of_type deb-src "$release")" ]; then
        stanzas=$(entries_of_type deb "$release")
        if [ -z "$stanzas" ]; then
            echo "$0: no Debian source of $release main in /etc/apt to add a deb-src entry for" >&2
            exit 1
        fi
        echo "Adding $DEB_SRC_FILE:"
        printf '# Debian source packages, for scripts/build-sanitized-libmodbus.sh\n%s\n' "$stanzas" >"$DEB_SRC_FILE"
        cat "$DEB_SRC_FILE"
    fi
    apt-get update -q
}

# The source version to build: the installed libmodbus-dev's, or the newest.
source_version() {
    versions=$(apt-cache showsrc libmodbus 2>/dev/null | awk '/^Version:/ { print $2 }')
    if [ -n "$WANTED" ]; then
        if ! echo "$versions" | grep -qxF "$WANTED"; then
            echo "$0: apt offers no source of libmodbus $WANTED (it offers: $(echo "$versions" | tr '\n' ' '))" >&2
            exit 1
        fi
        echo "$WANTED"
    else
        newest=""
        for v in $versions; do
            if [ -z "$newest" ] || dpkg --compare-versions "$v" gt "$newest"; then
                newest=$v
            fi
        done
        if [ -z "$newest" ]; then
            echo "$0: apt offers no source of libmodbus" >&2
            exit 1
        fi
        echo "$newest"
    fi
}

build() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "$0: run as root: apt's sources are changed and updated" >&2
        exit 1
    fi
    prepare_sources
    version=$(source_version)
    echo "Building sanitized libmodbus $version into $PREFIX"

    work=$(mktemp -d "${TMPDIR:-/tmp}/libmodbus-src.XXXXXX")
    trap 'rm -rf "$work"' EXIT INT TERM
    # apt downloads as the user _apt; it must be able to write here, or it
    # warns and falls back to root.
    if id _apt >/dev/null 2>&1; then
        chown _apt "$work"
    fi
    (cd "$work" && apt-get source -q --download-only "libmodbus=$version")
    dsc=$(ls "$work"/libmodbus_*.dsc)
    # apt has checked the files against the signed archive index;
    # dpkg-source checks them against the .dsc and applies Debian's patches
    # (without debian-keyring it warns that it cannot check the signature of
    # the .dsc itself).
    dpkg-source -x "$dsc" "$work/src"

    cd "$work/src"
    # Debian's rules regenerate the build system (dh --with autoreconf); the
    # upstream tarball ships none.
    autoreconf --install --force >/dev/null
    ./configure -q CC=clang CFLAGS="$SAN_CFLAGS" LDFLAGS="$SAN_LDFLAGS" \
        --prefix="$PREFIX" --libdir="$PREFIX/lib" --enable-static --disable-shared \
        --disable-tests --without-documentation
    make -s -C src -j"$(nproc)"
    rm -rf "$PREFIX/include/modbus" "$PREFIX/lib/libmodbus".*
    make -s -C src install >/dev/null
    make -s install-pkgconfigDATA >/dev/null
    cd /

    mkdir -p "$(dirname "$STAMP")"
    echo "$stamp_text" >"$STAMP"
}

# A trivial program must link the archive alone (no shared libmodbus) and
# run with its sanitizers.
check() {
    check_dir=$(mktemp -d "${TMPDIR:-/tmp}/libmodbus-check.XXXXXX")
    cat >"$check_dir/check.c" <<'EOF'
#include <modbus.h>
#include <stdio.h>

int main(void)
{
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", 1502);
    if (ctx == NULL) {
        fprintf(stderr, "modbus_new_tcp failed\n");
        return 1;
    }
    modbus_free(ctx);
    printf("libmodbus %s links and runs\n", LIBMODBUS_VERSION_STRING);
    return 0;
}
EOF
    # shellcheck disable=SC2046,SC2086
    clang $SAN_CFLAGS -o "$check_dir/check" "$check_dir/check.c" \
        $(PKG_CONFIG_PATH="$PREFIX/lib/pkgconfig" pkg-config --cflags --libs libmodbus)
    if ldd "$check_dir/check" | grep -q libmodbus; then
        echo "$0: the check program loads a shared libmodbus instead of $PREFIX/lib/libmodbus.a" >&2
        rm -rf "$check_dir"
        exit 1
    fi
    if ! "$check_dir/check"; then
        rm -rf "$check_dir"
        exit 1
    fi
    rm -rf "$check_dir"
    if ! nm "$PREFIX/lib/libmodbus.a" 2>/dev/null | grep -q __asan_report; then
        echo "$0: $PREFIX/lib/libmodbus.a is not instrumented" >&2
        exit 1
    fi
}

if [ "$BUILT" -eq 1 ]; then
    (build)
fi
check
