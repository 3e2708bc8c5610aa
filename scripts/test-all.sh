#!/bin/sh
# The test command. Installs what the build and the tests need, then runs
# each stage below, every one even when an earlier one failed, and ends
# with a summary of the stages: a Release build with the whole test suite,
# the bridge's GPIO backends on simulated kernel chips in a QEMU guest,
# the installed-library check, the Debian package check in a fresh Debian
# root, the suite in an AddressSanitizer + UndefinedBehaviorSanitizer
# build and in a ThreadSanitizer build, the fuzzers, the board's 32-bit
# ARM build with its suite under qemu and its package, and that package on
# the board emulated whole, under systemd. Exits non-zero when any stage
# failed (a failed test or a sanitizer report); a stage this machine cannot
# run says why on its summary line, as skipped.
#
#   scripts/test-all.sh                   every stage
#   scripts/test-all.sh --summary NAME... these stages, with the summary
#   scripts/test-all.sh --stage NAME      one stage alone (after install-deps.sh --test)
set -eu

cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=$(nproc 2>/dev/null || echo 2)
STAGES="newcomer release gpio-vm install package asan tsan fuzz armhf board"

describe() {
    case $1 in
    newcomer) echo "The README's run command, as a newcomer runs it before the tests, in this clone" ;;
    release) echo "Release build and tests" ;;
    gpio-vm) echo "GPIO backends on gpio-sim chips, in a QEMU guest of Debian's kernel" ;;
    install) echo "Installed library: a consumer builds against it" ;;
    package) echo "Debian package: installed into a fresh Debian 12 root and run" ;;
    asan) echo "AddressSanitizer + UndefinedBehaviorSanitizer build and tests" ;;
    tsan) echo "ThreadSanitizer build and tests" ;;
    fuzz) echo "Fuzzers: each harness over its seeds, then 10 s of fuzzing" ;;
    armhf) echo "armhf cross build, its tests under qemu, and its package" ;;
    board) echo "The board emulated: the armhf package under systemd, on the 32-bit and the 64-bit ARM kernel" ;;
    *) return 1 ;;
    esac
}

# Configures, builds and tests one of the configurations of
# CMakePresets.json. Under the summary, CTest's JUnit report of the run
# goes to the stage's folder, where the summary counts the tests.
build_and_test() {
    cmake --preset "$1"
    cmake --build --preset "$1" -j "$JOBS"
    if [ -n "${VALDOR_STAGE_DIR:-}" ]; then
        ctest --preset "$1" -j "$JOBS" --output-junit "$VALDOR_STAGE_DIR/ctest-$1.xml"
    else
        ctest --preset "$1" -j "$JOBS"
    fi
}

# Runs one stage in this shell, which stops at its first failing command.
run_stage() {
    case $1 in
    newcomer)
        ./scripts/check-run-command.sh
        ;;
    release)
        build_and_test release
        ;;
    gpio-vm)
        # The release build's bridge, with the stand-in wiringPi and the
        # guest's client; built here as well for a stage run on its own.
        cmake --preset release
        cmake --build --preset release -j "$JOBS" --target pinbridge wiringpi_standin pinbridge_vm_client \
            pinbridge_vm_lines
        # The package's files too, for its service on the guest's chip.
        cmake --build --preset release -j "$JOBS"
        rm -rf build/vm-package build/valdor_*.deb
        (cd build && cpack -G DEB >/dev/null)
        dpkg-deb -x build/valdor_*.deb build/vm-package
        ./scripts/run-in-vm.sh \
            --copy build/pinbridge/pinbridge \
            --copy build/tests/pinbridge/vm/pinbridge_vm_client \
            --copy build/tests/pinbridge/vm/pinbridge_vm_lines \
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
        build_and_test tsan
        ;;
    fuzz)
        ./scripts/run-fuzzers.sh 10
        ;;
    armhf)
        ./scripts/test-armhf.sh build-armhf
        ;;
    board)
        # The machine may be unable to run the guest (no root to build it,
        # no binfmt_misc): the stage then says why and is skipped, which
        # VALDOR_STAGE_SKIP carries to the summary.
        skip=${VALDOR_STAGE_SKIP:-$(mktemp)}
        status=0
        VALDOR_STAGE_SKIP=$skip ./scripts/test-board.sh build-armhf || status=$?
        if [ "$status" -eq 77 ]; then
            echo "test-all: the board stage is skipped: $(cat "$skip")"
            status=0
        fi
        [ -n "${VALDOR_STAGE_SKIP:-}" ] || rm -f "$skip"
        return "$status"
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
if [ "${1:-}" = "--summary" ] && [ $# -gt 1 ]; then
    shift
    for stage in "$@"; do
        describe "$stage" >/dev/null || {
            echo "test-all: unknown stage '$stage'; the stages: $STAGES" >&2
            exit 64
        }
    done
    STAGES=$*
    set --
fi
[ $# -eq 0 ] || {
    echo "usage: test-all.sh [--summary NAME... | --stage NAME]" >&2
    exit 64
}

./scripts/install-deps.sh --test

# junit_sum ATTRIBUTE FILE...: the sum of ATTRIBUTE over CTest's JUnit
# reports (CTest writes one attribute a line).
junit_sum() {
    attribute=$1
    shift
    sed -n "s/^[[:space:]]*$attribute=\"\([0-9]*\)\".*/\1/p" "$@" | awk '{ n += $1 } END { print n + 0 }'
}

# tally STAGE DIR: what STAGE ran, from the reports and the log in its
# folder DIR, as the summary shows it; false when it ran nothing.
tally() {
    dir=$2
    case $1 in
    release | asan | tsan | armhf)
        set -- "$dir"/ctest-*.xml
        [ -e "$1" ] || return 1
        tests=$(junit_sum tests "$@")
        printf '%s tests, %s failed, %s skipped' "$tests" "$(junit_sum failures "$@")" "$(junit_sum skipped "$@")"
        ;;
    newcomer | gpio-vm | install)
        tests=$(tr -d '\r' <"$dir/log" | grep -c '^ok   ' || true)
        printf '%s checks, %s failed' "$tests" "$(tr -d '\r' <"$dir/log" | grep -c '^FAIL ' || true)"
        ;;
    package)
        tests=$(grep '^---- ' "$dir/log" | grep -vc '^---- skipped' || true)
        printf '%s steps' "$tests"
        ;;
    board)
        tests=$(grep -c '^PASS ' "$dir/log" || true)
        printf '%s cases, %s failed' "$tests" "$(grep -c '^FAIL ' "$dir/log" || true)"
        ;;
    fuzz)
        tests=$(grep -c '^==== fuzz_' "$dir/log" || true)
        printf '%s harnesses, %s findings' "$tests" "$(grep -c '^FINDING: ' "$dir/log" || true)"
        ;;
    esac
    [ "$tests" -gt 0 ]
}

STAGE_DIRS=$(mktemp -d)
trap 'rm -rf "$STAGE_DIRS"' EXIT

# Each stage runs as a shell of its own, so that it stops at its first
# failure (set -e) while the stages after it still run. Its output is kept
# in its folder for the tally, and a step it had to skip is a line of its
# notes there (VALDOR_STAGE_NOTES), which its summary line shows.
summary=""
passed=0
failed=0
skipped=0
for stage in $STAGES; do
    echo "==== $(describe "$stage")"
    dir=$STAGE_DIRS/$stage
    mkdir "$dir"
    : >"$dir/notes"
    started=$(date +%s)
    # (set -e holds in the group too: the failure is taken, not left to end it.)
    {
        status=0
        VALDOR_STAGE_DIR=$dir VALDOR_STAGE_NOTES=$dir/notes VALDOR_STAGE_SKIP=$dir/skip \
            sh "$ROOT/scripts/test-all.sh" --stage "$stage" || status=$?
        echo "$status" >"$dir/status"
    } 2>&1 | tee "$dir/log"
    seconds=$(($(date +%s) - started))
    if [ -s "$dir/skip" ] && [ "$(cat "$dir/status")" = 0 ]; then
        summary="$summary$(printf '%-7s %-8s %5s s  %s' "skipped" "$stage" "$seconds" "$(cat "$dir/skip")")
"
        skipped=$((skipped + 1))
        continue
    fi
    if counts=$(tally "$stage" "$dir"); then
        ran=yes
    else
        ran=""
        counts="${counts:+$counts: }no test ran"
    fi
    if [ "$(cat "$dir/status")" = 0 ] && [ -n "$ran" ]; then
        result="passed"
        passed=$((passed + 1))
    else
        result="FAILED"
        failed=$((failed + 1))
    fi
    notes=$(awk 'NF { printf "%s%s", sep, $0; sep = "; " }' "$dir/notes")
    summary="$summary$(printf '%-7s %-8s %5s s  %s%s' "$result" "$stage" "$seconds" "$counts" "${notes:+; $notes}")
"
done

echo "==== Summary"
printf '%s' "$summary"
if [ "$skipped" -gt 0 ]; then
    echo "$passed passed, $failed failed, $skipped skipped"
else
    echo "$passed passed, $failed failed"
fi
[ "$failed" -eq 0 ]
