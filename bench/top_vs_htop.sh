#!/usr/bin/env bash
# telvar top beside htop: both watch the same machine at the same time, each
# in a terminal of its own (tmux, 120x40), refreshing once a second; the CPU
# time each one used (utime + stime from /proc/PID/stat) over the same window
# is printed as a percentage of one core. Not a test: run it by hand.
#
#   bash bench/top_vs_htop.sh [TELVAR] [SECONDS] [WARMUP] [PROCESSES]
#
# TELVAR is the command to measure (default build/cli/telvar), SECONDS the
# window (default 60), WARMUP the seconds both run before it (default 30:
# telvar top reads each process in depth once, for nice and CPU time, a
# couple a refresh, and the window measures what watching costs after that).
#
# Both run in a pid namespace of their own with PROCESSES sleeping processes
# (default 300) and two busy ones, so that builds and tests elsewhere on the
# machine (thousands of short processes) do not make the figures; with
# PROCESSES set to "host" they watch the whole machine instead.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_missing htop tmux procps bc util-linux

telvar=$(realpath "${1:-build/cli/telvar}")
seconds=${2:-60}
warmup=${3:-30}
processes=${4:-300}

if [ "$processes" != host ] && [ -z "${TELVAR_BENCH_INSIDE:-}" ]; then
  exec env TELVAR_BENCH_INSIDE=1 unshare --pid --fork --mount-proc \
    bash "$0" "$telvar" "$seconds" "$warmup" "$processes"
fi
if [ -n "${TELVAR_BENCH_INSIDE:-}" ]; then
  for _ in $(seq "$processes"); do sleep 3600 & done
  for _ in 1 2; do (while :; do :; done) & done
fi

socket="telvar-bench-top-$$"
ticks_per_second=$(getconf CLK_TCK)
tmux_() { tmux -L "$socket" -f /dev/null "$@"; }
trap 'tmux_ kill-server 2>/dev/null || true' EXIT

# htop -d counts tenths of a second.
tmux_ new-session -d -s telvar -x 120 -y 40 "exec env TERM=xterm-256color $telvar top --interval 1"
tmux_ new-session -d -s htop -x 120 -y 40 "exec env TERM=xterm-256color htop -d 10"
sleep "$warmup"

pid_of() { tmux_ display-message -p -t "$1" '#{pane_pid}'; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
resident_mib() { awk '/^VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

t_pid=$(pid_of telvar)
h_pid=$(pid_of htop)
t0=$(cpu_ticks "$t_pid")
h0=$(cpu_ticks "$h_pid")
start=$(date +%s.%N)
sleep "$seconds"
t1=$(cpu_ticks "$t_pid")
h1=$(cpu_ticks "$h_pid")
elapsed=$(echo "$(date +%s.%N) - $start" | bc -l)

seen=$(ls -d /proc/[0-9]* | wc -l)
percent() { echo "scale=2; 100 * ($2 - $1) / $ticks_per_second / $elapsed" | bc -l; }
echo "window: ${seconds} s after ${warmup} s, $(nproc) CPUs, ${seen} processes seen, 1 refresh a second, 120x40"
printf 'telvar top  %6s %% of one core  %6s MiB resident\n' "$(percent "$t0" "$t1")" "$(resident_mib "$t_pid")"
printf 'htop        %6s %% of one core  %6s MiB resident\n' "$(percent "$h0" "$h1")" "$(resident_mib "$h_pid")"
