#!/bin/sh
# The test command. Installs what the build and the tests need, then runs
# each stage below, every one even when an earlier one failed, and ends
# with a summary of the stages: a Release build with the whole test suite,
# the bridge's GPIO backends on simulated kernel chips in a QEMU guest,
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
STAGES="release gpio-vm install package asan tsan fuzz armhf"

describe() {
    case $1 in
    release) echo "Release build and tests" ;;
    gpio-vm) echo "GPIO backends on gpio-sim chips, in a QEMU guest of Debian's kernel" ;;
    install) echo "Installed library: a consumer builds against it" ;;
    package) echo "Debian package: installed into a fresh Debian 12 root and run" ;;
    asan) echo "AddressSanitizer + UndefinedBehaviorSanitizer build and tests" ;;
    tsan) echo "ThreadSanitizer build and tests" ;;
    fuzz) echo "Fuzzers: each harness over its seeds, then 10 s of fuzzing" ;;
    armhf) echo "armhf cross build, its tests under qemu, and its package" ;;
    *) return 1 ;;
    esac
}

# Configures, builds and tests one of the configurations of
# CMakePresets.json.
build_and_test() {
    cmake --preset "$1"
    cmake --build --preset "$1" -j "$JOBS"
    ctest --preset "$1" -j "$JOBS"
}

# Runs one stage in this shell, which stops at its first failing command.
run_stage() {
    case $1 in
    release)
        build_and_test release
        ;;
    gpio-vm)
        # The release build's bridge, with the stand-in wiringPi and the
        # guest's client; built here as well for a stage run on its own.
        cmake --preset release
        cmake --build --preset release -j "$JOBS" --target pinbridge wiringpi_standin pinbridge_vm_client
        # The package's files too, for its service on the guest's chip.
        cmake --build --preset release -j "$JOBS"
        rm -rf build/vm-package build/valdor_*.deb
        (cd build && cpack -G DEB >/dev/null)
        dpkg-deb -x build/valdor_*.deb build/vm-package
        ./scripts/run-in-vm.sh \
            --copy build/pinbridge/pinbridge \
            --copy build/tests/pinbridge/vm/pinbridge_vm_client \
            --copy build/tests/pinbridge/wiringpi-standin \
            --copy build/vm-package \
            --copy tests/pinbridge/vm \
            -- tests/pinbridge/vm/run.sh build/pinbridge/pinbridge \
            build/tests/pinbridge/vm/pinbridge_vm_client build/tests/pinbridge/wiringpi-standin \
            build/vm-package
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
        build_and_test asan
        ;;
    tsan)
        # Everything but the bridge's black-box tests (the preset leaves them
        # out): see tests/pinbridge/CMakeLists.txt.
        build_and_test tsan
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
