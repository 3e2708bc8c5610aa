#!/bin/sh
# Builds the libFuzzer harnesses (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, against a sanitized libmodbus built from
# Debian's source) and runs each of them: first once over its committed
# seeds in fuzz/corpus/<harness>/, then for SECONDS_EACH seconds (default 10)
# on a copy of them. Exits non-zero when any harness reports a finding (a
# crash, a failed check, a leak, a time-out, running out of memory, a
# sanitizer report), naming the harness and the file that holds the input.
#
#   scripts/run-fuzzers.sh [SECONDS_EACH]
#
# Everything goes to build-fuzz/ (VALDOR_FUZZ_BUILD_DIR chooses another
# directory): the build, the sanitized libmodbus in libmodbus-asan/, and for
# each harness runs/<harness>/ with the growing corpus, the findings and the
# logs. Nothing is written into the source tree. Runs as root or with sudo
# (apt fetches the libmodbus source the first time).
set -eu

cd "$(dirname "$0")/.."
ROOT=$(pwd)

SECONDS_EACH=${1:-10}
case "$SECONDS_EACH" in
'' | *[!0-9]* | 0)
    echo "usage: $0 [SECONDS_EACH]   (a whole number of seconds, at least 1)" >&2
    exit 64
    ;;
esac

BUILD=${VALDOR_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
mkdir -p "$BUILD"
BUILD=$(cd "$BUILD" && pwd)
LIBMODBUS=$BUILD/libmodbus-asan
JOBS=$(nproc 2>/dev/null || echo 2)
# The same limits for every run; a finding writes its input to findings/.
LIMITS="-timeout=10 -rss_limit_mb=2048"

echo "==== Sanitized libmodbus"
# apt needs root the first time; later runs only check the build.
if [ "$(id -u)" -eq 0 ]; then
    ./scripts/build-sanitized-libmodbus.sh "$LIBMODBUS"
else
    sudo ./scripts/build-sanitized-libmodbus.sh "$LIBMODBUS"
fi

echo "==== Fuzz build in $BUILD"
# A tree configured earlier with another compiler or another libmodbus keeps
# them in its cache; such a cache is started afresh.
cache=$BUILD/CMakeCache.txt
if [ -f "$cache" ]; then
    if ! grep -qx "MODBUS_LIBRARY_DIRS:INTERNAL=$LIBMODBUS/lib" "$cache" ||
        ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$cache"; then
        echo "Reconfiguring $BUILD from scratch: its cache names another compiler or libmodbus"
        rm -rf "$cache" "$BUILD/CMakeFiles"
    fi
fi
PKG_CONFIG_PATH="$LIBMODBUS/lib/pkgconfig" cmake --preset fuzz -B "$BUILD"
if ! grep -qx "MODBUS_LIBRARY_DIRS:INTERNAL=$LIBMODBUS/lib" "$cache"; then
    echo "$0: the fuzz build does not use the sanitized libmodbus in $LIBMODBUS" >&2
    exit 1
fi
cmake --build "$BUILD" -j "$JOBS"

export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

failed=""
harnesses=0

# Prints what a failed run left behind and remembers the harness.
report_finding() {
    name=$1
    what=$2
    log=$3
    findings=$4
    echo "FINDING: $name, $what (log: $log)"
    # The sanitizer's or libFuzzer's own account of it.
    grep -E 'ERROR: |SUMMARY: |runtime error: |Test unit written to|==[0-9]+== ?(ERROR|WARNING)|deadly signal|ALARM|out-of-memory' "$log" |
        head -n 20 | sed 's/^/    /' || true
    saved=$(find "$findings" -type f 2>/dev/null | sort)
    # Replaying files, libFuzzer saves nothing: the input is the seed it ran
    # last.
    if [ -z "$saved" ]; then
        saved=$(sed -n 's/^Running: //p' "$log" | tail -n 1)
    fi
    if [ -n "$saved" ]; then
        echo "    the input:"
        echo "$saved" | sed 's/^/      /'
        echo "    reproduce: $bin $(echo "$saved" | head -n 1)"
    else
        echo "    no input was saved; see the log"
    fi
    failed="$failed $name"
}

for bin in "$BUILD"/fuzz/fuzz_*; do
    if [ ! -f "$bin" ] || [ ! -x "$bin" ]; then
        continue
    fi
    name=$(basename "$bin")
    harnesses=$((harnesses + 1))
    seeds=$ROOT/fuzz/corpus/$name
    run=$BUILD/runs/$name
    rm -rf "$run"
    mkdir -p "$run/corpus" "$run/findings"

    echo "==== $name"
    if [ -d "$seeds" ] && [ -n "$(ls -A "$seeds")" ]; then
        # Each committed seed once, as a regression test of the readers.
        # shellcheck disable=SC2086
        if ! "$bin" $LIMITS -artifact_prefix="$run/findings/" "$seeds"/* >"$run/replay.log" 2>&1; then
            report_finding "$name" "replaying the committed seeds" "$run/replay.log" "$run/findings"
            continue
        fi
        echo "replayed $(find "$seeds" -type f | wc -l) seeds of fuzz/corpus/$name"
        cp "$seeds"/* "$run/corpus/"
    else
        echo "no seeds in fuzz/corpus/$name: starting from an empty corpus"
    fi

    # The readers' own messages on standard error would flood the log;
    # -close_fd_mask=2 drops them, libFuzzer's lines and sanitizer reports
    # still reach it.
    # shellcheck disable=SC2086
    if ! "$bin" $LIMITS -max_total_time="$SECONDS_EACH" -close_fd_mask=2 -print_final_stats=1 \
        -artifact_prefix="$run/findings/" "$run/corpus" >"$run/fuzz.log" 2>&1; then
        report_finding "$name" "fuzzing for $SECONDS_EACH s" "$run/fuzz.log" "$run/findings"
        continue
    fi
    # A finding that libFuzzer survived still left its input behind.
    if [ -n "$(find "$run/findings" -type f ! -name 'slow-unit-*' 2>/dev/null)" ]; then
        report_finding "$name" "fuzzing for $SECONDS_EACH s" "$run/fuzz.log" "$run/findings"
        continue
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/fuzz.log")
    coverage=$(grep -E '^#[0-9]+' "$run/fuzz.log" | tail -n 1 | sed -n 's/.* cov: \([0-9]*\) ft: \([0-9]*\) corp: \([0-9]*\).*/cov \1, ft \2, corpus \3/p')
    echo "no finding in $SECONDS_EACH s: ${runs:-?} runs, ${coverage:-no coverage line} (corpus: $run/corpus)"
done

if [ "$harnesses" -eq 0 ]; then
    echo "$0: no fuzz_* harness was built in $BUILD/fuzz" >&2
    exit 1
fi
if [ -n "$failed" ]; then
    echo "==== Findings in:$failed"
    exit 1
fi
echo "==== $harnesses harnesses, no finding"
