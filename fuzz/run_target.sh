#!/bin/sh
# Replays a target's corpus, then fuzzes it for a bounded time. New inputs go
# to a scratch directory, so the committed corpus only changes by hand.
set -eu
bin=$1 corpus=$2 seconds=${3:-10}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$corpus"
"$bin" -runs=0 "$corpus"
"$bin" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$scratch/" "$scratch" "$corpus"
