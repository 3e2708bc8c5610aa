#!/bin/sh
# Installs what the build needs, then builds and runs the whole test suite
# four times: a Release build, a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, the scheduler's and the library's tests in a
# ThreadSanitizer build, and the board's 32-bit ARM build under qemu. The
# Debian packages of both architectures are built and checked, the native
# one installed into a fresh Debian root. Exits non-zero on any failure or
# sanitizer report. Every fuzzer runs briefly as well.
set -eu

cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=$(nproc 2>/dev/null || echo 2)

./scripts/install-deps.sh

build() {
    dir=$1
    shift
    cmake -S "$ROOT" -B "$dir" "$@"
    cmake --build "$dir" -j "$JOBS"
}

echo "==== Release build"
build build -DCMAKE_BUILD_TYPE=Release -DVALDOR_BUILD_BENCHMARKS=ON
(cd build && ctest --output-on-failure -j "$JOBS" --timeout 300)

echo "==== Installed library: a consumer builds against it"
./scripts/check-install.sh build

echo "==== Debian package: installed into a fresh Debian 12 root and run"
if [ "$(id -u)" -eq 0 ]; then
    ./scripts/check-deb.sh build
else
    sudo ./scripts/check-deb.sh build
fi

SAN_FLAGS="-fno-omit-frame-pointer -g"

echo "==== AddressSanitizer + UndefinedBehaviorSanitizer build"
build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all $SAN_FLAGS" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --output-on-failure -j "$JOBS" --timeout 300)

echo "==== ThreadSanitizer build (scheduler and library)"
build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVALDOR_BUILD_PINBRIDGE=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=thread $SAN_FLAGS" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --output-on-failure -j "$JOBS" --timeout 300)

echo "==== Fuzzers: each harness over its seeds, then 10 s of fuzzing (sanitized libmodbus from Debian's source)"
./scripts/run-fuzzers.sh 10

echo "==== armhf cross build under qemu, and its package"
./scripts/test-armhf.sh build-armhf

echo "==== All tests passed"
