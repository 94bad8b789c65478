#!/usr/bin/env bash
# Runs every fuzz target (or the ones named) for the given number of seconds
# each (default 30), one after the other, from its seed corpus in
# native/direct-engine/fuzz/corpus/<target>/ with its dictionary
# native/direct-engine/fuzz/<target>.dict when there is one. Fails on the
# first crash, leak, timeout or sanitizer report and names the input that
# caused it.
#
#   scripts/fuzz.sh [SECONDS] [--corpus DIR] [--report FILE] [TARGET...]
#
# --corpus DIR  keeps what the fuzzers find in DIR/<target>/ (outside the
#               repository) and starts from it next time; without it, new
#               inputs go to a temporary folder that is removed.
# --report FILE appends one line per target: name, seconds, executions,
#               seed files, corpus files after the run, coverage (tab-separated).
# A longer campaign, e.g. an hour per target that keeps its corpus:
#   scripts/build.sh fuzz && nice scripts/fuzz.sh 3600 --corpus /var/tmp/orbelune-fuzz
# Targets come from build-fuzz/bin (ORBELUNE_FUZZ_BUILD names another build
# folder).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=30
keep=""
report=""
names=()
while (($#)); do
  case $1 in
    --corpus) keep=$2; shift 2 ;;
    --report) report=$2; shift 2 ;;
    [0-9]*) seconds=$1; shift ;;
    *) names+=("$1"); shift ;;
  esac
done
build=${ORBELUNE_FUZZ_BUILD:-build-fuzz}
fuzz_dir=native/direct-engine/fuzz
corpus_root=$fuzz_dir/corpus
shopt -s nullglob
targets=()
if ((${#names[@]})); then
  for n in "${names[@]}"; do targets+=("$build/bin/$n"); done
else
  targets=("$build"/bin/fuzz_*)
fi
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets built"
  exit 0
fi
count_files() { if [[ -d $1 ]]; then find "$1" -maxdepth 1 -type f | wc -l; else echo 0; fi; }

for target in "${targets[@]}"; do
  name=$(basename "$target")
  if [[ ! -x $target ]]; then
    echo "fuzz target $target is not built" >&2
    exit 1
  fi
  if [[ -n $keep ]]; then
    work=$keep/$name
    artifacts=$keep/crashes
    mkdir -p "$work" "$artifacts"
  else
    work=$(mktemp -d)
    artifacts=$(mktemp -d)
  fi
  seeds=$corpus_root/$name
  args=(-max_total_time="$seconds" -print_final_stats=1 -close_fd_mask=3 -timeout=60
        -artifact_prefix="$artifacts/$name-")
  [[ -f $fuzz_dir/$name.dict ]] && args+=(-dict="$fuzz_dir/$name.dict")
  # New inputs go to the first folder only: the seed corpus stays as it is.
  dirs=("$work")
  [[ -d $seeds ]] && dirs+=("$seeds")
  echo "--- $name ($seconds s)"
  log=$(mktemp)
  status=0
  "$target" "${args[@]}" "${dirs[@]}" >"$log" 2>&1 || status=$?
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
  if ((status != 0)); then
    tail -n 60 "$log"
    echo "fuzz target $name failed; its input is kept in $artifacts" >&2
    rm -f "$log"
    [[ -z $keep ]] && rm -rf "$work"
    exit 1
  fi
  if [[ -n $report ]]; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    cov=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | sed -n 's/.*cov: \([0-9]*\).*/\1/p' | tail -n 1)
    seed_files=$(count_files "$seeds")
    after=$((seed_files + $(count_files "$work")))
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$seconds" "${execs:-0}" "$seed_files" "$after" "${cov:-}" >>"$report"
  fi
  rm -f "$log"
  if [[ -z $keep ]]; then rm -rf "$work" "$artifacts"; fi
done
