# shellcheck shell=sh
# The Debian mirror this machine's apt already uses, for the scripts that
# fetch from one themselves (debootstrap). Sourced, not run:
#
#   . scripts/debian-mirror.sh
#   MIRROR=$(debian_mirror bookworm) || fail "no Debian mirror ..."
#
# debian_mirror SUITE [APT_DIR] prints VALDOR_DEBIAN_MIRROR when it is set;
# otherwise the first URI of an enabled binary (deb) source of a Debian
# suite with the component main, taken from APT_DIR (default /etc/apt):
# sources.list, then the *.list (one-line form) and *.sources (deb822
# form) files of sources.list.d in the order apt reads them. A URI of SUITE
# itself comes before one of any other Debian suite. Only the plain
# suites count (bookworm, not bookworm-security or bookworm-updates, which
# may live in an archive of their own), and only URIs that debootstrap can
# fetch from (http, https, ftp, file). Fails, printing nothing, when there
# is none.

debian_mirror() {
    if [ -n "${VALDOR_DEBIAN_MIRROR:-}" ]; then
        echo "$VALDOR_DEBIAN_MIRROR"
        return 0
    fi
    _dm_suite=$1
    _dm_dir=${2:-/etc/apt}
    # apt reads the two forms of sources.list.d together, sorted by name.
    set --
    [ -f "$_dm_dir/sources.list" ] && set -- "$_dm_dir/sources.list"
    for _dm_file in "$_dm_dir"/sources.list.d/*; do
        case $_dm_file in
        *.list | *.sources) [ -f "$_dm_file" ] && set -- "$@" "$_dm_file" ;;
        esac
    done
    [ $# -gt 0 ] || return 1
    awk -v want="$_dm_suite" '
        function debian_suite(s) {
            return s ~ /^(jessie|stretch|buster|bullseye|bookworm|trixie|forky|duke|sid|oldoldstable|oldstable|stable|testing|unstable|experimental)$/
        }
        function consider(uri, suite) {
            if (uri !~ /^((https?|ftp):\/\/|file:\/)/ || !debian_suite(suite))
                return
            sub(/\/+$/, "", uri)
            if (suite == want && preferred == "")
                preferred = uri
            if (first == "")
                first = uri
        }
        function has(list, word,   n, w, i) {
            n = split(list, w, /[ \t]+/)
            for (i = 1; i <= n; i++)
                if (w[i] == word)
                    return 1
            return 0
        }
        # One deb822 stanza, once its blank line or its file has ended.
        function flush(   nu, ns, u, s, i, j) {
            if (has(field["types"], "deb") && tolower(field["enabled"]) != "no" && has(field["components"], "main")) {
                nu = split(field["uris"], u, /[ \t]+/)
                ns = split(field["suites"], s, /[ \t]+/)
                for (i = 1; i <= nu; i++)
                    for (j = 1; j <= ns; j++)
                        consider(u[i], s[j])
            }
            split("", field)
            last = ""
        }
        FNR == 1 { flush() }
        FILENAME ~ /\.sources$/ {
            if ($0 ~ /^#/)
                next
            if ($0 ~ /^[ \t]*$/) {
                flush()
                next
            }
            if ($0 ~ /^[ \t]/) {
                # A continuation of the field before.
                if (last != "")
                    field[last] = field[last] " " $0
                next
            }
            if (match($0, /^[^: \t]+:/)) {
                last = tolower(substr($0, 1, RLENGTH - 1))
                value = substr($0, RLENGTH + 1)
                sub(/^[ \t]+/, "", value)
                sub(/[ \t]+$/, "", value)
                field[last] = value
            }
            next
        }
        {
            line = $0
            sub(/#.*/, "", line)
            n = split(line, w, /[ \t]+/)
            i = 1
            if (w[i] == "")
                i++
            if (w[i] != "deb")
                next
            i++
            # Options, such as [arch=amd64 signed-by=...] or [ arch=amd64 ].
            if (substr(w[i], 1, 1) == "[") {
                while (i <= n && substr(w[i], length(w[i])) != "]")
                    i++
                i++
            }
            if (has_main(w, i + 2, n))
                consider(w[i], w[i + 1])
        }
        function has_main(w, from, n,   k) {
            for (k = from; k <= n; k++)
                if (w[k] == "main")
                    return 1
            return 0
        }
        END {
            flush()
            if (preferred != "")
                print preferred
            else if (first != "")
                print first
            else
                exit 1
        }
    ' "$@"
}
