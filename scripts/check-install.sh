#!/bin/sh
# Installs the build in BUILD_DIR into a scratch prefix and builds a small
# consumer against it twice: with pkg-config and with find_package.
set -eu

BUILD_DIR=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

cmake --install "$BUILD_DIR" --prefix "$WORK/prefix" >/dev/null
for f in bin/pacer lib/libgeneralfce.a include/generalfce/generalfce.h include/generalfce/splitter.h \
         include/generalfce/thread.h lib/pkgconfig/generalfce.pc lib/cmake/generalfce/generalfceConfig.cmake; do
    [ -e "$WORK/prefix/$f" ] || { echo "FAIL install: missing after install: $f"; exit 1; }
done
echo "ok   install: the programs, the library, its headers, its pkg-config and CMake files"

cp "$ROOT/examples/consumer/consumer.cpp" "$WORK/consumer.cpp"
# pkg-config's flags are words of their own.
# shellcheck disable=SC2046
PKG_CONFIG_PATH="$WORK/prefix/lib/pkgconfig" \
    c++ -std=c++20 -o "$WORK/consumer-pc" "$WORK/consumer.cpp" $(PKG_CONFIG_PATH="$WORK/prefix/lib/pkgconfig" pkg-config --cflags --libs generalfce)
"$WORK/consumer-pc" >/dev/null
echo "ok   install: a consumer built with pkg-config runs"

mkdir "$WORK/cmake-consumer"
cp "$ROOT/examples/consumer/CMakeLists.txt" "$ROOT/examples/consumer/consumer.cpp" "$WORK/cmake-consumer/"
cmake -S "$WORK/cmake-consumer" -B "$WORK/cmake-build" -DCMAKE_PREFIX_PATH="$WORK/prefix" >/dev/null
cmake --build "$WORK/cmake-build" >/dev/null
"$WORK/cmake-build/consumer" >/dev/null
echo "ok   install: a consumer built with find_package runs"
