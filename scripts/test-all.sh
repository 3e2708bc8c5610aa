#!/bin/sh
# The test command. Installs what the build and the tests need, then runs
# each stage below, every one even when an earlier one failed, and ends
# with a summary of the stages: a Release build with the whole test suite,
# the installed-library check, the Debian package check in a fresh Debian
# root, the suite in an AddressSanitizer + UndefinedBehaviorSanitizer
# build and in a ThreadSanitizer build, the fuzzers, and the board's
# 32-bit ARM build with its suite under qemu and its package. Exits
# non-zero when any stage failed (a failed test or a sanitizer report).
#
#   scripts/test-all.sh                 every stage
#   scripts/test-all.sh --stage NAME    one stage (after install-deps.sh --test)
set -eu

cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=$(nproc 2>/dev/null || echo 2)
STAGES="release install package asan tsan fuzz armhf"

describe() {
    case $1 in
    release) echo "Release build and tests" ;;
    install) echo "Installed library: a consumer builds against it" ;;
    package) echo "Debian package: installed into a fresh Debian 12 root and run" ;;
    asan) echo "AddressSanitizer + UndefinedBehaviorSanitizer build and tests" ;;
    tsan) echo "ThreadSanitizer build and tests" ;;
    fuzz) echo "Fuzzers: each harness over its seeds, then 10 s of fuzzing" ;;
    armhf) echo "armhf cross build, its tests under qemu, and its package" ;;
    *) return 1 ;;
    esac
}

build() {
    dir=$1
    shift
    cmake -S "$ROOT" -B "$dir" "$@"
    cmake --build "$dir" -j "$JOBS"
}

SAN_FLAGS="-fno-omit-frame-pointer -g"

# Runs one stage in this shell, which stops at its first failing command.
run_stage() {
    case $1 in
    release)
        build build -DCMAKE_BUILD_TYPE=Release -DVALDOR_BUILD_BENCHMARKS=ON
        (cd build && ctest --output-on-failure -j "$JOBS" --timeout 300)
        ;;
    install)
        ./scripts/check-install.sh build
        ;;
    package)
        if [ "$(id -u)" -eq 0 ]; then
            ./scripts/check-deb.sh build
        else
            sudo ./scripts/check-deb.sh build
        fi
        ;;
    asan)
        build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all $SAN_FLAGS" \
            -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
            -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined"
        (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1 \
            UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
            ctest --output-on-failure -j "$JOBS" --timeout 300)
        ;;
    tsan)
        # Everything but the bridge's black-box tests: see
        # tests/pinbridge/CMakeLists.txt.
        build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DCMAKE_CXX_FLAGS="-fsanitize=thread $SAN_FLAGS" \
            -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
            -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread"
        (cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
            ctest --output-on-failure -j "$JOBS" --timeout 300 -LE pinbridge_process)
        ;;
    fuzz)
        ./scripts/run-fuzzers.sh 10
        ;;
    armhf)
        ./scripts/test-armhf.sh build-armhf
        ;;
    esac
}

if [ "${1:-}" = "--stage" ]; then
    describe "${2:-}" >/dev/null || {
        echo "test-all: unknown stage '${2:-}'; the stages: $STAGES" >&2
        exit 64
    }
    run_stage "$2"
    exit 0
fi
[ $# -eq 0 ] || {
    echo "usage: test-all.sh [--stage NAME]" >&2
    exit 64
}

./scripts/install-deps.sh --test

# Each stage runs as a shell of its own, so that it stops at its first
# failure (set -e) while the stages after it still run.
summary=""
passed=0
failed=0
for stage in $STAGES; do
    echo "==== $(describe "$stage")"
    started=$(date +%s)
    if sh "$ROOT/scripts/test-all.sh" --stage "$stage"; then
        result="passed"
        passed=$((passed + 1))
    else
        result="FAILED"
        failed=$((failed + 1))
    fi
    seconds=$(($(date +%s) - started))
    summary="$summary$(printf '%-7s %-8s %5s s  %s' "$result" "$stage" "$seconds" "$(describe "$stage")")
"
done

echo "==== Summary"
printf '%s' "$summary"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
