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
    [ -e "$WORK/prefix/$f" ] || { echo "missing after install: $f" >&2; exit 1; }
done

cp "$ROOT/examples/consumer/consumer.cpp" "$WORK/consumer.cpp"
PKG_CONFIG_PATH="$WORK/prefix/lib/pkgconfig" \
    c++ -std=c++20 -o "$WORK/consumer-pc" "$WORK/consumer.cpp" $(PKG_CONFIG_PATH="$WORK/prefix/lib/pkgconfig" pkg-config --cflags --libs generalfce)
"$WORK/consumer-pc" >/dev/null

mkdir "$WORK/cmake-consumer"
cp "$ROOT/examples/consumer/CMakeLists.txt" "$ROOT/examples/consumer/consumer.cpp" "$WORK/cmake-consumer/"
cmake -S "$WORK/cmake-consumer" -B "$WORK/cmake-build" -DCMAKE_PREFIX_PATH="$WORK/prefix" >/dev/null
cmake --build "$WORK/cmake-build" >/dev/null
"$WORK/cmake-build/consumer" >/dev/null
echo "install check: pkg-config and find_package consumers built and ran"
