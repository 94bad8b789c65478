#!/usr/bin/env bash
# Runs every fuzz target for the given number of seconds (default 20) on a
# copy of its seed corpus. A longer campaign: scripts/fuzz.sh 3600
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
corpus_root=native/direct-engine/fuzz/corpus
shopt -s nullglob
targets=(build-fuzz/bin/fuzz_*)
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets built"
  exit 0
fi
for target in "${targets[@]}"; do
  name=$(basename "$target")
  work=$(mktemp -d)
  if [[ -d $corpus_root/$name ]]; then cp -r "$corpus_root/$name/." "$work/"; fi
  echo "--- $name ($seconds s)"
  log=$(mktemp)
  status=0
  "$target" -max_total_time="$seconds" -print_final_stats=1 -close_fd_mask=3 "$work" >"$log" 2>&1 || status=$?
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
  if ((status != 0)); then
    tail -n 60 "$log"
    echo "fuzz target $name failed" >&2
    rm -rf "$work" "$log"
    exit 1
  fi
  rm -rf "$work" "$log"
done
