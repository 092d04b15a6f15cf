#!/usr/bin/env bash
# Builds the fuzz targets with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (clang) and runs each for a bounded number of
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
[ ${#targets[@]} -gt 0 ] || targets=(header datetime number dataset iaga)
out=$root/fuzz/out
mkdir -p "$out"
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$root")
build() {   # target, sources...
  local t=$1; shift
  clang++ "${flags[@]}" -o "$out/${t}_fuzz" "$root/fuzz/${t}_fuzz.cpp" "$@"
}
for t in "${targets[@]}"; do
  case $t in
    header|dataset) build "$t" "$root"/dataset/*.cpp "$root"/datetime/*.cpp ;;
    datetime) build "$t" "$root"/datetime/*.cpp ;;
    number) build "$t" "$root/converter/number.cpp" ;;
    iaga) build "$t" "$root"/converter/{iaga,number,reader,convert,name,utils,install}.cpp "$root"/dataset/*.cpp "$root"/datetime/*.cpp ;;
  esac
done
for t in "${targets[@]}"; do
  work=$(mktemp -d)
  cp "$root/fuzz/corpus/$t"/* "$work/" 2>/dev/null || true
  echo "== $t: $jobs jobs of $runs runs"
  (cd "$out" && "./${t}_fuzz" -runs="$runs" -jobs="$jobs" -workers="$jobs" -max_len=4096 \
     -print_final_stats=1 "$work" >"$out/$t.log" 2>&1) || true
  logs=("$out"/fuzz-*.log)
  [ -e "${logs[0]}" ] || logs=("$out/$t.log")
  { grep -h 'stat::number_of_executed_units' "${logs[@]}" || true; } \
    | awk -v t="$t" '{n += $2} END {print t ": " n " executions"}'
  grep -hE 'ERROR|SUMMARY|Test unit written' "$out/$t.log" "${logs[@]}" 2>/dev/null || true
  rm -rf "$work" "$out"/fuzz-*.log
done
ls "$out" | grep -E '^(crash|leak|timeout|oom)-' && { echo "findings in $out"; exit 1; } || echo "no findings"
