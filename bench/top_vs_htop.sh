#!/usr/bin/env bash
# telvar top beside htop: both watch the same machine at the same time, each
# in a terminal of its own (tmux, 120x40), refreshing once a second; the CPU
# time each one used (utime + stime from /proc/PID/stat) over the same window
# is printed as a percentage of one core. Not a test: run it by hand on a
# quiet machine.
#
#   bash bench/top_vs_htop.sh [TELVAR] [SECONDS] [WARMUP]
#
# TELVAR is the command to measure (default build/cli/telvar), SECONDS the
# window (default 60), WARMUP the seconds both run before it (default 30):
# telvar top reads each process in depth once (nice, CPU time), a couple a
# refresh, and the window measures what watching costs after that.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_missing htop tmux procps

telvar=$(realpath "${1:-build/cli/telvar}")
seconds=${2:-60}
warmup=${3:-30}
socket="telvar-bench-top-$$"
ticks_per_second=$(getconf CLK_TCK)

tmux_() { tmux -L "$socket" -f /dev/null "$@"; }
trap 'tmux_ kill-server 2>/dev/null || true' EXIT

# htop -d counts tenths of a second.
tmux_ new-session -d -s telvar -x 120 -y 40 "env TERM=xterm-256color $telvar top --interval 1"
tmux_ new-session -d -s htop -x 120 -y 40 "env TERM=xterm-256color htop -d 10"
sleep "$warmup"

pid_in() {
  # The program the session's shell runs (tmux starts it through sh -c).
  local pane
  pane=$(tmux_ display-message -p -t "$1" '#{pane_pid}')
  pgrep -P "$pane" | head -1 || echo "$pane"
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
resident_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }

t_pid=$(pid_in telvar)
h_pid=$(pid_in htop)
# tmux may run the command itself rather than through a shell.
[ "$(cat /proc/"$t_pid"/comm)" = telvar ] || t_pid=$(tmux_ display-message -p -t telvar '#{pane_pid}')
[ "$(cat /proc/"$h_pid"/comm)" = htop ] || h_pid=$(tmux_ display-message -p -t htop '#{pane_pid}')

t0=$(cpu_ticks "$t_pid")
h0=$(cpu_ticks "$h_pid")
start=$(date +%s.%N)
sleep "$seconds"
t1=$(cpu_ticks "$t_pid")
h1=$(cpu_ticks "$h_pid")
elapsed=$(echo "$(date +%s.%N) - $start" | bc -l)

procs=$(ls -d /proc/[0-9]* | wc -l)
percent() { echo "scale=2; 100 * ($2 - $1) / $ticks_per_second / $elapsed" | bc -l; }
echo "window: ${seconds} s after ${warmup} s, $(nproc) CPUs, ${procs} processes, 1 refresh a second, 120x40"
printf 'telvar top  %6s %% of one core  %6s MiB resident\n' "$(percent "$t0" "$t1")" \
  "$(echo "scale=1; $(resident_kib "$t_pid") / 1024" | bc -l)"
printf 'htop        %6s %% of one core  %6s MiB resident\n' "$(percent "$h0" "$h1")" \
  "$(echo "scale=1; $(resident_kib "$h_pid") / 1024" | bc -l)"
