#!/bin/sh
# Configures, builds and runs the host project of this folder, which adds the
# telvar source tree with add_subdirectory(). GoogleTest, CLI11 and
# nlohmann-json are hidden from it: finding any of them fails the configure
# step. Arguments: telvar source dir, C compiler, C++ compiler.
set -eu
source_dir=$1 cc=$2 cxx=$3
here=$(cd "$(dirname "$0")" && pwd)
cmake=${CMAKE_COMMAND:-cmake}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

hidden=""
for package in GTest CLI11 nlohmann_json; do
  hidden="$hidden -DCMAKE_DISABLE_FIND_PACKAGE_$package=ON"
done
# Without optimisation the library compiles in a fraction of the time.
# shellcheck disable=SC2086
"$cmake" -S "$here" -B "$work/build" -DTELVAR_SOURCE_DIR="$source_dir" -DCMAKE_BUILD_TYPE= \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" $hidden >"$work/configure.log" 2>&1 \
  || { cat "$work/configure.log" >&2; fail "the host project does not configure"; }
"$cmake" --build "$work/build" --target host >"$work/build.log" 2>&1 \
  || { tail -30 "$work/build.log" >&2; fail "the host project does not build"; }
"$work/build/host" | grep -q '^{"total":' || fail "the host's output"
readelf -d "$work/build/host" | grep -q '(NEEDED).*\[libtelvar.so' || fail "host does not link the shared library"
echo "subproject ok"
