#!/usr/bin/env bash
# Installs what the tests need (Debian packages), builds the library and runs
# the whole suite: a plain build (with the soak); the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, and once under valgrind;
# the thread stress test under ThreadSanitizer; the fuzz targets (corpus
# replay and a short run each).
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/deps.sh
install_missing cmake ninja-build g++ clang libclang-rt-14-dev valgrind pkg-config libgtest-dev \
  libgmock-dev nlohmann-json3-dev python3 \
  python3-venv python3-setuptools python3-wheel python3-mypy git prometheus prometheus-node-exporter \
  python3-psutil python3-jsonschema procps iproute2 util-linux libmicrohttpd-dev libsqlite3-dev zlib1g-dev \
  chromium libncurses-dev tmux
# Node and npm come with this machine kind; a machine without them gets Debian's.
install_node_if_missing
# The Node host's packages, exactly as its lock file pins them.
(cd node && npm ci --no-audit --no-fund --loglevel=error >&2)

jobs=$(nproc)
# Build in a directory with the given CMake options, then run its tests;
# CTEST_ARGS narrows them (the soaks run in the plain build only, after the rest).
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" ${CTEST_ARGS:-}
}

echo "== plain build"
CTEST_ARGS="-LE soak" run_suite build-test/release -DCMAKE_CROSSCOMPILING_EMULATOR=
# The soaks hold the resident memory flat, and the library's tables grow with
# the machine's processes (tests make thousands): they run after the rest.
echo "== soaks"
ctest --test-dir build-test/release --output-on-failure -j 2 -L soak
echo "== the command with CMake's default generator (Unix Makefiles)"
# The documented builds work with both generators; the command alone is
# enough to keep this one working.
cmake -S . -B build-test/makefiles -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTELVAR_TESTS=OFF >/dev/null
cmake --build build-test/makefiles -j "$jobs" --target telvar_cli >/dev/null
build-test/makefiles/cli/telvar --version
echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  CTEST_ARGS="-LE soak|browser" run_suite build-test/asan -DTELVAR_SANITIZE=address,undefined
echo "== ThreadSanitizer: the thread stress test and the server's threads"
cmake -S . -B build-test/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELVAR_SANITIZE=thread >/dev/null
cmake --build build-test/tsan -j "$jobs" --target telvar_stress telvar_cli
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir build-test/tsan -L stress --output-on-failure
echo "== valgrind memcheck"
# The plain build's own binaries, each test run under valgrind: only the test
# commands change, so nothing is compiled again.
cmake -S . -B build-test/release \
  "-DCMAKE_CROSSCOMPILING_EMULATOR=valgrind;-q;--fair-sched=yes;--error-exitcode=99;--leak-check=full;--errors-for-leak-kinds=definite,indirect;--show-leak-kinds=definite,indirect" \
  >/dev/null
cmake --build build-test/release -j "$jobs"
# Every process made costs tens of milliseconds here, so the tests that make
# thousands make a hundredth of them.
TELVAR_STRESS_SECONDS=1 TELVAR_FAULT_SCALE=1 \
  ctest --test-dir build-test/release --output-on-failure -j "$jobs" -LE 'soak|package|subproject|browser|http|host'
echo "== fuzz targets"
# The targets share the processors; a small machine fuzzes each for less.
fuzz_seconds=${TELVAR_FUZZ_SECONDS:-$([ "$jobs" -ge 4 ] && echo 10 || echo 5)}
CC=clang CXX=clang++ cmake -S . -B build-test/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTELVAR_FUZZ=ON -DTELVAR_TESTS=OFF -DTELVAR_SANITIZE=address,undefined \
  -DTELVAR_FUZZ_SECONDS="$fuzz_seconds" >/dev/null
cmake --build build-test/fuzz -j "$jobs"
ctest --test-dir build-test/fuzz -L fuzz --output-on-failure -j "$jobs"
echo "all suites passed"
