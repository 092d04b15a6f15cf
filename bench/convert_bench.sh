#!/usr/bin/env bash
# The converters beside the floor program (read, from_chars, three writes) in
# one run: 20 and 200 one-day files and one 365-day file, several runs of
# each, medians. Programs: floor, the floor on all cores (a process per
# file, as many at once as there are cores: bench/floor_parallel.sh),
# corvane, wqftool convert with -j 1, 2 and all cores, and, when BASELINE
# names it, an older corvane binary. Every program must write the floor's
# sample files, byte for byte.
#
#   bench/convert_bench.sh [RUNS]     (default 3; BENCH_DIR sets where the ~4 GB go;
#                                      BASELINE=/path/to/old/corvane adds a column;
#                                      SETS="year" runs only the sets named)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
cores=$(nproc)
cmake -S "$root" -B "$root/build" >/dev/null && cmake --build "$root/build" -j >/dev/null
cmake -S "$root" -B "$root/build-bench" -DCORVANE_BENCH=ON -DCORVANE_TESTS=OFF >/dev/null
cmake --build "$root/build-bench" -j >/dev/null
corvane=$root/build/corvane wqftool=$root/build/wqftool
floor=$root/build-bench/bench/floor gen=$root/build-bench/bench/gen_input
work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/corvane-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

days() {   # days SET COUNT: COUNT one-day files
  mkdir -p "$work/$1/in"
  for d in $(seq 1 "$2"); do
    a=$(date -u -d "2023-01-01 +$((d - 1)) day" +%Y%m%d); b=$(date -u -d "2023-01-01 +$d day" +%Y%m%d)
    "$gen" "$work/$1/in" "BNCvsec${a}_${b}.txt"
  done
}
sets=${SETS:-days20 days200 year}
for set in $sets; do
  case $set in
    days20) days days20 20 ;;
    days200) days days200 200 ;;
    year) mkdir -p "$work/year/in" && "$gen" "$work/year/in" "BNCvsec20230101_20240101.txt" ;;
    *) echo "unknown set: $set" >&2; exit 2 ;;
  esac
done

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# run SET PROGRAM: RUNS timed runs after one warm-up; prints "seconds peak_kB" medians.
run() {
  local set=$1 prog=$2 out="$work/$1/out-$2" secs=() peaks=() cmd
  for i in $(seq 0 "$runs"); do
    rm -rf "$out"; mkdir -p "$out"
    case $prog in
      floor) cmd=(bash -c 'for f in "$1"/*.txt; do n=${f##*/}; "$0" "$f" "$2/${n%????}" || exit 1; done' \
                  "$floor" "$work/$set/in" "$out") ;;
      floor[0-9]*) cmd=("$root/bench/floor_parallel.sh" "$floor" "$work/$set/in" "$out" "${prog#floor}") ;;
      corvane) cmd=("$corvane" "$work/$set/in" "$out") ;;
      baseline) cmd=("$BASELINE" "$work/$set/in" "$out") ;;
      j*) cmd=("$wqftool" convert -q -j "${prog#j}" "$work/$set/in" -o "$out") ;;
    esac
    local t0 t1
    t0=$(date +%s.%N)
    /usr/bin/time -v -o "$work/time.log" "${cmd[@]}" >/dev/null 2>&1
    t1=$(date +%s.%N)
    [ "$i" -eq 0 ] && continue   # the first run warms the page cache
    secs+=("$(echo "$t1 - $t0" | bc -l)")
    peaks+=("$(awk -F: '/Maximum resident/ {gsub(/ /, "", $2); print $2}' "$work/time.log")")
  done
  for f in "$work/$set/out-floor"/*.[123]; do
    [ "$prog" = floor ] && break
    cmp -s "$f" "$out/${f##*/}" || { echo "$prog: sample files differ: ${f##*/}" >&2; exit 1; }
  done
  echo "$(printf '%s\n' "${secs[@]}" | median) $(printf '%s\n' "${peaks[@]}" | median)"
}

programs=(floor "floor$cores" corvane j1 j2 "j$cores")
[ -n "${BASELINE:-}" ] && programs=(floor baseline "${programs[@]:1}")
printf '%-9s %-9s %8s %8s %8s %9s %9s %9s %11s\n' set program "input MB" seconds "MB/s" "/floor" "/floor$cores" "corvane/" \
  "peak RSS MB"
for set in $sets; do
  mb=$(du -sm --apparent-size "$work/$set/in" | cut -f1)
  declare -A s=() p=()
  for prog in "${programs[@]}"; do read -r "s[$prog]" "p[$prog]" < <(run "$set" "$prog"); done
  for prog in "${programs[@]}"; do
    printf '%-9s %-9s %8s %8.3f %8.0f %9.2f %9.2f %9.2f %11.1f\n' "$set" "$prog" "$mb" "${s[$prog]}" \
      "$(echo "$mb / ${s[$prog]}" | bc -l)" "$(echo "${s[$prog]} / ${s[floor]}" | bc -l)" \
      "$(echo "${s[$prog]} / ${s[floor$cores]}" | bc -l)" \
      "$(echo "${s[corvane]} / ${s[$prog]}" | bc -l)" "$(echo "${p[$prog]} / 1024" | bc -l)"
  done
  rm -rf "$work/$set"/out-*
done
echo "sample files identical to the floor's for every program"
