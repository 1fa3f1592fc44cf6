#!/bin/sh
# Installs the build tree into a temporary prefix, then builds and runs a
# small C host against the installed files twice: with pkg-config and with
# find_package(telvar). Arguments: build dir, version, SONAME, C compiler,
# extra C flags (the sanitizer flags of the build, or empty).
set -eu
build=$1 version=$2 soname=$3 cc=$4 cflags=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
cmake=${CMAKE_COMMAND:-cmake}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

[ -f "$prefix/include/telvar.h" ] || fail "header not installed"
pc=$(find "$prefix" -name telvar.pc)
[ -n "$pc" ] || fail "telvar.pc not installed"
export PKG_CONFIG_PATH="$(dirname "$pc")"
libdir=$(pkg-config --variable=libdir telvar)
[ -f "$libdir/libtelvar.so" ] || fail "pkg-config libdir $libdir holds no libtelvar.so"
[ "$(pkg-config --modversion telvar)" = "$version" ] || fail "pkg-config version is not $version"

# The link name leads to the versioned file, whose SONAME hosts record.
[ -L "$libdir/libtelvar.so" ] || fail "libtelvar.so is not a link"
[ -e "$libdir/$soname" ] || fail "$soname not installed"
[ -f "$libdir/libtelvar.so.$version" ] || fail "libtelvar.so.$version not installed"
readelf -d "$libdir/libtelvar.so.$version" | grep -q "(SONAME).*\[$soname\]" || fail "SONAME is not $soname"
needs_soname() { readelf -d "$1" | grep -q "(NEEDED).*\[$soname\]" || fail "$1 does not need $soname"; }

# The installed command finds its library without help.
[ "$("$prefix/bin/telvar" --version)" = "telvar $version" ] || fail "installed telvar --version"
"$prefix/bin/telvar" memory | grep -q '^{"total":' || fail "installed telvar memory"

# pkg-config. The prefix is outside the dynamic linker's path: a host linked
# with the flags alone does not start, one with the rpath from pkg-config
# does, as the install docs say.
# shellcheck disable=SC2046,SC2086
"$cc" $cflags -o "$work/consumer_plain" "$here/consumer.c" $(pkg-config --cflags --libs telvar)
if "$work/consumer_plain" >/dev/null 2>"$work/plain.err"; then
  fail "a host without rpath started although the prefix is outside the linker's path"
fi
grep -q "$soname: cannot open shared object file" "$work/plain.err" \
  || fail "a host without rpath failed otherwise: $(cat "$work/plain.err")"
# shellcheck disable=SC2046,SC2086
"$cc" $cflags -o "$work/consumer_pc" "$here/consumer.c" $(pkg-config --cflags --libs telvar) \
  -Wl,-rpath,"$(pkg-config --variable=libdir telvar)"
needs_soname "$work/consumer_pc"
"$work/consumer_pc" | grep -q '^{"total":' || fail "pkg-config consumer output"

# find_package
"$cmake" -S "$here" -B "$work/cmake_build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" -DTELVAR_WANTED_VERSION="$version" >/dev/null \
  || fail "find_package(telvar) project does not configure"
"$cmake" --build "$work/cmake_build" >/dev/null || fail "find_package(telvar) project does not build"
needs_soname "$work/cmake_build/consumer"
"$work/cmake_build/consumer" | grep -q '^{"total":' || fail "find_package consumer output"

# A version from another major line is refused.
if "$cmake" -S "$here" -B "$work/cmake_wrong" -DCMAKE_PREFIX_PATH="$prefix" \
     -DCMAKE_C_COMPILER="$cc" -DTELVAR_WANTED_VERSION=99.0 >/dev/null 2>&1; then
  fail "find_package(telvar 99.0) accepted version $version"
fi
# The installed Node sources find the installed library through pkg-config,
# with no TELVAR_LIBRARY (npm's packages borrowed from the source tree).
modules=$here/../../node/node_modules
if command -v node >/dev/null && [ -d "$modules/koffi" ] && [ -z "${TELVAR_SANITIZE_FLAGS:-}$cflags" ]; then
  [ -f "$prefix/share/telvar/node/index.js" ] || fail "Node sources not installed"
  [ ! -e "$prefix/share/telvar/node/node_modules" ] || fail "npm's tree was installed"
  host=$(env -u TELVAR_LIBRARY NODE_PATH="$modules" node -e \
    "console.log(require('$prefix/share/telvar/node').system().hostname)") \
    || fail "installed Node package does not load the installed library"
  [ "$host" = "$(hostname)" ] || fail "installed Node package: hostname $host"
else
  echo "Node check skipped (no node, no npm packages in node/, or a sanitized library)"
fi
echo "install tree ok: $prefix"
