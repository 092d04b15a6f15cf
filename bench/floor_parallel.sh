#!/usr/bin/env bash
# The floor program on every .txt file of IN at once, N at a time: the
# floor on all cores for a set of many files.
#
#   bench/floor_parallel.sh FLOOR IN OUT N
set -euo pipefail
floor=$1 in=$2 out=$3 n=$4
printf '%s\0' "$in"/*.txt | xargs -0 -P "$n" -n 1 bash -c 'b=${2##*/}; exec "$0" "$2" "$1/${b%????}"' "$floor" "$out"
