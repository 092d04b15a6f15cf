#!/usr/bin/env bash
# The converter beside the floor program (read, from_chars, three writes) in
# one run: twenty one-day files and one 365-day file, several runs of each,
# medians; both must write identical sample files.
#
#   bench/convert_bench.sh [RUNS]        (default 5; BENCH_DIR sets where the ~2 GB go)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
cmake -S "$root" -B "$root/build" >/dev/null && cmake --build "$root/build" -j >/dev/null
cmake -S "$root" -B "$root/build-bench" -DCORVANE_BENCH=ON -DCORVANE_TESTS=OFF >/dev/null
cmake --build "$root/build-bench" -j >/dev/null
corvane=$root/build/corvane floor=$root/build-bench/bench/floor gen=$root/build-bench/bench/gen_input
work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/corvane-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/days/in" "$work/year/in"
for d in $(seq 1 20); do
  a=$(date -u -d "2023-01-01 +$((d - 1)) day" +%Y%m%d); b=$(date -u -d "2023-01-01 +$d day" +%Y%m%d)
  "$gen" "$work/days/in" "BNCvsec${a}_${b}.txt"
done
"$gen" "$work/year/in" "BNCvsec20230101_20240101.txt"

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# run SET PROGRAM: RUNS timed runs; prints "seconds peak_kB" medians.
run() {
  local set=$1 prog=$2 out="$work/$1/$2" secs=() peaks=()
  for i in $(seq 0 "$runs"); do
    rm -rf "$out"; mkdir -p "$out"
    if [ "$prog" = corvane ]; then
      cmd=("$corvane" "$work/$set/in" "$out")
    else
      cmd=(bash -c 'for f in "$1"/*.txt; do n=${f##*/}; "$0" "$f" "$2/${n%????}" || exit 1; done' \
           "$floor" "$work/$set/in" "$out")
    fi
    local t0 t1
    t0=$(date +%s.%N)
    /usr/bin/time -v -o "$work/time.log" "${cmd[@]}" >/dev/null 2>&1
    t1=$(date +%s.%N)
    [ "$i" -eq 0 ] && continue   # the first run warms the page cache
    secs+=("$(echo "$t1 - $t0" | bc -l)")
    peaks+=("$(awk -F: '/Maximum resident/ {gsub(/ /, "", $2); print $2}' "$work/time.log")")
  done
  echo "$(printf '%s\n' "${secs[@]}" | median) $(printf '%s\n' "${peaks[@]}" | median)"
}

printf '%-10s %-8s %9s %9s %9s %12s %7s\n' set program "input MB" seconds "MB/s" "peak RSS MB" ratio
for set in days year; do
  mb=$(du -sm --apparent-size "$work/$set/in" | cut -f1)
  read -r fs fp < <(run "$set" floor)
  read -r cs cp < <(run "$set" corvane)
  for f in "$work/$set/floor"/*.[123]; do
    cmp -s "$f" "$work/$set/corvane/${f##*/}" || { echo "sample files differ: ${f##*/}" >&2; exit 1; }
  done
  printf '%-10s %-8s %9s %9.3f %9.0f %12.1f %7s\n' "$set" floor "$mb" "$fs" "$(echo "$mb / $fs" | bc -l)" \
    "$(echo "$fp / 1024" | bc -l)" 1.00
  printf '%-10s %-8s %9s %9.3f %9.0f %12.1f %7.2f\n' "$set" corvane "$mb" "$cs" "$(echo "$mb / $cs" | bc -l)" \
    "$(echo "$cp / 1024" | bc -l)" "$(echo "$cs / $fs" | bc -l)"
done
echo "sample files identical"
