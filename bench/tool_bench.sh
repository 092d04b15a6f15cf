#!/usr/bin/env bash
# wqftool on a 365-day dataset at one sample per second, beside the converter
# that wrote it, in one run: seconds (median of RUNS) and peak resident memory,
# for inspecting, plotting and exporting to each format.
#
#   bench/tool_bench.sh [RUNS]        (default 3; BENCH_DIR sets where the ~1.5 GB go)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
cmake -S "$root" -B "$root/build" >/dev/null && cmake --build "$root/build" -j >/dev/null
cmake -S "$root" -B "$root/build-bench" -DCORVANE_BENCH=ON -DCORVANE_TESTS=OFF >/dev/null
cmake --build "$root/build-bench" -j >/dev/null
corvane=$root/build/corvane tool=$root/build/wqftool gen=$root/build-bench/bench/gen_input
work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/wqftool-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/out"
name=BNCvsec20230101_20240101
"$gen" "$work/in" "$name.txt"
mb=$(du -m --apparent-size "$work/in/$name.txt" | cut -f1)

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# measure LABEL COMMAND...: the first run warms the caches; prints a table row.
measure() {
  local label=$1 secs=() peaks=()
  shift
  for i in $(seq 0 "$runs"); do
    local t0 t1
    t0=$(date +%s.%N)
    /usr/bin/time -v -o "$work/time.log" "$@" >/dev/null 2>&1 || { echo "$label failed" >&2; exit 1; }
    t1=$(date +%s.%N)
    [ "$i" -eq 0 ] && continue
    secs+=("$(echo "$t1 - $t0" | bc -l)")
    peaks+=("$(awk -F: '/Maximum resident/ {gsub(/ /, "", $2); print $2}' "$work/time.log")")
  done
  local s p
  s=$(printf '%s\n' "${secs[@]}" | median)
  p=$(printf '%s\n' "${peaks[@]}" | median)
  printf '%-22s %9.3f %12.1f\n' "$label" "$s" "$(echo "$p / 1024" | bc -l)"
  echo "$s" > "$work/${label//[^a-z]/_}.secs"
}

echo "input: $mb MB of text, 31536001 samples per channel"
printf '%-22s %9s %12s\n' command seconds "peak RSS MB"
measure convert "$corvane" "$work/in" "$work/out"
measure verify "$tool" verify "$work/out/$name" "$work/in/$name.txt"
measure info "$tool" info "$work/out/$name"
measure "dump >/dev/null" "$tool" dump "$work/out/$name"
measure "dump --csv >/dev/null" "$tool" dump --csv "$work/out/$name"
measure plot "$tool" plot "$work/out/$name" -o "$work/plot.png"
measure "export iaga2002" "$tool" export "$work/out/$name" --format iaga2002 --iaga-code BNC -o "$work/iaga"
measure "export miniseed" "$tool" export "$work/out/$name" --format miniseed --station-code BNC -o "$work/all.mseed"
measure "export csv" "$tool" export "$work/out/$name" --format csv -o "$work/all.csv"
printf 'verify runs at %.2f of the converter'"'"'s speed\n' \
  "$(echo "$(cat "$work/convert.secs") / $(cat "$work/verify.secs")" | bc -l)"
printf 'export to miniSEED takes %.2f of the time dump takes for its text\n' \
  "$(echo "$(cat "$work/export_miniseed.secs") / $(cat "$work/dump___dev_null.secs")" | bc -l)"
ls "$work/iaga" | wc -l | xargs printf 'IAGA-2002 day files: %s\n'
