#!/usr/bin/env bash
# Installs what the benchmarks need from Debian: Google Benchmark for the micro
# benchmarks, psutil, procps (ps, top), the node exporter, netdata and glances as
# contenders, matplotlib for the plot. The servers among them are started by
# bench/compare itself, on loopback, only for the run; none is enabled here.
set -euo pipefail
packages=(cmake ninja-build g++ libbenchmark-dev python3 python3-psutil python3-matplotlib procps
          prometheus-node-exporter netdata glances)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "all benchmark packages are installed"
  exit 0
fi
echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" </dev/null
