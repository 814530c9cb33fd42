#!/usr/bin/env bash
# Runs every libFuzzer target of a QV_FUZZ build for SECONDS each and prints, per target, the
# executions, the coverage reached and the findings.
#
#   cmake --preset fuzz && cmake --build build-fuzz -j3   # CC=clang-19 CXX=clang++-19 QV_FUZZ=ON
#   scripts/fuzz.sh 600 [NAME-REGEX]
#
# New inputs go to BUILD/fuzz/corpus/NAME, never into the checked-in corpus (which is read as a
# seed); crashes, leaks, timeouts and out-of-memory inputs are kept in BUILD/fuzz/findings/NAME
# across runs. Copy a finding into the target's corpus once it is fixed, so that the regression
# test replays it.
#
# Environment: BUILD (build-fuzz), JOBS (targets run at once, 1), RSS_LIMIT_MB (2048),
# MALLOC_LIMIT_MB (512, the largest single allocation), TIMEOUT (seconds for one input, 10).
# Exits 1 when any target has a finding.
set -euo pipefail

if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 SECONDS [NAME-REGEX]" >&2
  exit 2
fi
seconds=$1
filter=${2:-.}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-fuzz}
jobs=${JOBS:-1}
list=$build/qv_fuzz_targets.txt
if [ ! -s "$list" ]; then
  echo "no fuzz targets in $build: configure it with cmake --preset fuzz and build it" >&2
  exit 2
fi
if ! grep -q '^QV_FUZZ:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "$build is not a QV_FUZZ=ON build" >&2
  exit 2
fi
out=$build/fuzz
export LSAN_OPTIONS="suppressions=$root/tools/sanitizers/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# Stack traces with names in the reports.
for s in llvm-symbolizer-19 llvm-symbolizer; do
  if command -v "$s" >/dev/null 2>&1; then
    export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v "$s")}
    break
  fi
done

run_one() {
  local name=$1 binary=$2 seed=$3
  local corpus=$out/corpus/$name findings=$out/findings/$name log=$out/logs/$name.log
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  if [ ! -x "$binary" ]; then
    echo "$name: $binary is not built" >"$log"
    return
  fi
  # -fork lets the run go on past a finding; each one is kept in the findings folder.
  nice "$binary" "$corpus" "$seed" -max_total_time="$seconds" -fork=1 -ignore_crashes=1 \
    -ignore_timeouts=1 -ignore_ooms=1 -rss_limit_mb="${RSS_LIMIT_MB:-2048}" \
    -malloc_limit_mb="${MALLOC_LIMIT_MB:-512}" -timeout="${TIMEOUT:-10}" \
    -artifact_prefix="$findings/" -print_final_stats=1 >"$log" 2>&1 || true
}

names=()
while read -r name binary seed; do
  [[ $name =~ $filter ]] || continue
  names+=("$name")
  run_one "$name" "$binary" "$seed" &
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n || true
  done
done <"$list"
wait

status=0
printf '%-40s %14s %8s %8s %9s\n' target executions edges features findings
for name in "${names[@]}"; do
  log=$out/logs/$name.log
  # The fork mode's last status line: "#N DONE cov: C ft: F corp: ..."; without fork, the stats.
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  execs=$(sed -nE 's/^#([0-9]+).*/\1/p' <<<"$last")
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
  found=$(find "$out/findings/$name" -type f | wc -l)
  printf '%-40s %14s %8s %8s %9s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$found"
  if [ "$found" -gt 0 ]; then
    status=1
  fi
  if [ -z "$execs" ]; then
    echo "$name: the run did not start fuzzing, see $log" >&2
    status=1
  fi
done
echo "findings: $out/findings; logs: $out/logs"
exit $status
