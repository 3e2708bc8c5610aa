#!/bin/sh
# Builds the benchmarks in a Release build (build-bench/) and runs them one
# after the other: MD5 and Base64 against OpenSSL, incFile against the
# truncating write it replaced, the bridge against a bare libmodbus
# server, its TLS listener against its plain one, what each of pacer's
# extras around a start costs against the cheapest start, pacer against a
# minimal scheduler. Each prints its figures with the ratios to its peer
# measured in the same run; nothing is
# checked against a limit.
#
#   scripts/run-benchmarks.sh          about 3½ minutes
#   scripts/run-benchmarks.sh --quick  about a minute, with wider spread
#
# Run it on an otherwise idle machine.
set -eu

cd "$(dirname "$0")/.."
BUILD=build-bench
JOBS=$(nproc 2>/dev/null || echo 2)

case "${1:-}" in
--quick)
    MD5_ARGS="--benchmark_repetitions=3"
    BRIDGE_ARGS="--seconds 0.5 --rounds 1"
    PACER_ARGS="--seconds 10"
    ;;
'')
    MD5_ARGS=""
    BRIDGE_ARGS=""
    PACER_ARGS=""
    ;;
*)
    echo "usage: $0 [--quick]" >&2
    exit 64
    ;;
esac

cmake --preset bench >/dev/null
cmake --build "$BUILD" -j "$JOBS" >/dev/null

echo "==== MD5 and Base64 against OpenSSL"
# shellcheck disable=SC2086
"$BUILD/bench/md5_base64_bench" $MD5_ARGS
echo
echo "==== incFile against a truncating write and a bare pwrite"
# shellcheck disable=SC2086
"$BUILD/bench/increment_file_bench" $MD5_ARGS
echo
echo "==== the allow-list against a linear match over the library's patterns"
# shellcheck disable=SC2086
"$BUILD/bench/allow_list_bench" $MD5_ARGS
echo
echo "==== pinbridge against a bare libmodbus server"
# shellcheck disable=SC2086
"$BUILD/bench/bridge_bench" $BRIDGE_ARGS
echo
echo "==== the bridge's TLS listener against its plain one"
# shellcheck disable=SC2086
"$BUILD/bench/bridge_tls_bench" $BRIDGE_ARGS
echo
echo "==== what pacer does around a start against the cheapest start"
# shellcheck disable=SC2086
"$BUILD/bench/start_extras_bench" $MD5_ARGS
echo
echo "==== pacer against a minimal scheduler"
# shellcheck disable=SC2086
"$BUILD/bench/pacer_bench" $PACER_ARGS
