#!/usr/bin/env bash
# Builds the fuzz targets with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (clang) and runs each for a bounded time.
#
#   fuzz/run.sh [SECONDS]          (default 60 per target)
#
# Crashes are written to fuzz/out/; add each one as a regression test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
out=$root/fuzz/out
mkdir -p "$out"
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$root")
clang++ "${flags[@]}" -o "$out/header_fuzz" "$root/fuzz/header_fuzz.cpp" "$root"/dataset/*.cpp "$root/datetime/dts.cpp"
clang++ "${flags[@]}" -o "$out/datetime_fuzz" "$root/fuzz/datetime_fuzz.cpp" "$root/datetime/dts.cpp"
for t in header datetime; do
  work=$(mktemp -d)
  cp "$root/fuzz/corpus/$t"/* "$work/"
  echo "== $t: $secs s"
  (cd "$out" && "./${t}_fuzz" -max_total_time="$secs" -max_len=4096 -print_final_stats=1 "$work" 2>&1 \
     | grep -E 'stat::number_of_executed_units|stat::peak_rss|ERROR|SUMMARY|Test unit written|^#[0-9]+.*DONE') || true
  rm -rf "$work"
done
ls "$out" | grep -E '^(crash|leak|timeout|oom)-' && { echo "findings in $out"; exit 1; } || echo "no findings"
