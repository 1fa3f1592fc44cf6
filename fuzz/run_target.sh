#!/bin/sh
# Replays a target's corpus, then fuzzes it for a bounded time. New inputs go
# to a scratch directory, so the committed corpus only changes by hand. The
# target's dictionary (fuzz/dict/<target>.dict), when there is one, gives the
# mutator the file's keys and the numbers that stress conversions.
set -eu
bin=$1 corpus=$2 seconds=${3:-10}
dict="$(dirname "$0")/dict/$(basename "$corpus").dict"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$corpus"
"$bin" -runs=0 "$corpus"
set -- -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$scratch/"
if [ -f "$dict" ]; then set -- "$@" -dict="$dict"; fi
"$bin" "$@" "$scratch" "$corpus"
