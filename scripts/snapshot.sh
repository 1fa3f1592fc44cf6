#!/usr/bin/env bash
# Installs what the build needs, builds the library and the telvar command,
# and prints one snapshot of this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_missing cmake ninja-build g++ nlohmann-json3-dev pkg-config libmicrohttpd-dev libsqlite3-dev zlib1g-dev libncurses-dev
install_node_if_missing
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTELVAR_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
exec build/cli/telvar snapshot --pretty "$@"
