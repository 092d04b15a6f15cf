#!/usr/bin/env bash
# wqftool convert as built now beside the one of another revision, in one
# run, on the same inputs: a year of one-second text in one file (chunks
# parsed on all cores), 365 IAGA-2002 day files and 365 text day files (many
# files at once). Seconds (median of RUNS) and the ratio now / then; the
# datasets of both must be the same bytes.
#
#   bench/revision_bench.sh REV [RUNS]   (default 3; BENCH_DIR sets where the ~3 GB go)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rev=${1:?usage: bench/revision_bench.sh REV [RUNS]}
runs=${2:-3}
work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/revision-bench.XXXXXX")
trap 'git -C "$root" worktree remove --force "$work/then-src" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
cmake -S "$root" -B "$root/build" >/dev/null && cmake --build "$root/build" -j >/dev/null
cmake -S "$root" -B "$root/build-bench" -DCORVANE_BENCH=ON -DCORVANE_TESTS=OFF >/dev/null
cmake --build "$root/build-bench" -j >/dev/null
git -C "$root" worktree add --detach "$work/then-src" "$rev" >/dev/null 2>&1
cmake -S "$work/then-src" -B "$work/then" -DCORVANE_TESTS=OFF >/dev/null && cmake --build "$work/then" -j >/dev/null
now=$root/build/wqftool then=$work/then/wqftool gen=$root/build-bench/bench/gen_input

# The inputs: the year in one file, its days as IAGA-2002 files, and 365 day files of text.
mkdir -p "$work/year" "$work/iaga" "$work/days"
"$gen" "$work/year" BNCvsec20230101_20240101.txt
"$now" convert -q "$work/year" -o "$work/year-ds"
"$now" export "$work/year-ds/BNCvsec20230101_20240101" -f iaga2002 --iaga-code BNC -o "$work/iaga" >/dev/null
for d in $(seq 0 364); do
  day=$(date -u -d "2023-01-01 + $d days" +%Y%m%d) next=$(date -u -d "2023-01-01 + $((d + 1)) days" +%Y%m%d)
  "$gen" "$work/days" "BNCvsec${day}_${next}.txt"
done

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
# seconds PROGRAM INPUT OUT: the median of RUNS runs after one that warms the caches.
seconds() {
  local secs=()
  for i in $(seq 0 "$runs"); do
    rm -rf "$3"
    local t0 t1
    t0=$(date +%s.%N)
    "$1" convert -q "$2" -o "$3" >/dev/null
    t1=$(date +%s.%N)
    [ "$i" -gt 0 ] && secs+=("$(echo "$t1 - $t0" | bc -l)")
  done
  printf '%s\n' "${secs[@]}" | median
}

printf '%-28s %9s %9s %7s\n' input then now ratio
for input in year iaga days; do
  t=$(seconds "$then" "$work/$input" "$work/out-then")
  n=$(seconds "$now" "$work/$input" "$work/out-now")
  diff -r "$work/out-then" "$work/out-now" >/dev/null || { echo "$input: the datasets differ" >&2; exit 1; }
  printf '%-28s %9.3f %9.3f %7.2f\n' "$input ($(ls "$work/$input" | wc -l) files)" "$t" "$n" "$(echo "$n / $t" | bc -l)"
done
