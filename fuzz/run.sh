#!/usr/bin/env bash
# Builds the fuzz targets with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (clang, in build-fuzz/) and runs each for a bounded number of
# executions, in parallel jobs.
#
#   fuzz/run.sh [RUNS_PER_JOB [JOBS [TARGET...]]]   (default 100000, 1, all)
#
# A job stops at its first finding; crashes are written to fuzz/out/: add
# each one to the target's corpus so that it is replayed from then on.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-100000}
jobs=${2:-1}
shift $(( $# > 2 ? 2 : $# ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(header datetime number dataset iaga cdf blv http)
out=$root/fuzz/out
mkdir -p "$out"
# The targets are built by the project's build, from its library targets.
build=$root/build-fuzz
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCORVANE_FUZZ=ON -DCORVANE_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/%/_fuzz}" >/dev/null
for t in "${targets[@]}"; do
  work=$(mktemp -d)
  cp "$root/fuzz/corpus/$t"/* "$work/" 2>/dev/null || true
  echo "== $t: $jobs jobs of $runs runs"
  (cd "$out" && "$build/fuzz/${t}_fuzz" -runs="$runs" -jobs="$jobs" -workers="$jobs" -max_len=4096 \
     -print_final_stats=1 "$work" >"$out/$t.log" 2>&1) || true
  logs=("$out"/fuzz-*.log)
  [ -e "${logs[0]}" ] || logs=("$out/$t.log")
  { grep -h 'stat::number_of_executed_units' "${logs[@]}" || true; } \
    | awk -v t="$t" '{n += $2} END {print t ": " n " executions"}'
  grep -hE 'ERROR|SUMMARY|Test unit written' "$out/$t.log" "${logs[@]}" 2>/dev/null || true
  rm -rf "$work" "$out"/fuzz-*.log
done
ls "$out" | grep -E '^(crash|leak|timeout|oom)-' && { echo "findings in $out"; exit 1; } || echo "no findings"
