#!/usr/bin/env bash
# Text drawing side by side: bench/text.cpp (the library's guard and
# stb_truetype drawing) and bench/text_pillow.py (Pillow's FreeType) in one
# run, as microseconds per call and the ratio Pillow / quiltra.
#
#     bench/text.sh [BUILD-FOLDER]     (default build)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
ours=$("$build/bench/quiltra_bench_text" --benchmark_format=csv --benchmark_repetitions=5 \
       --benchmark_report_aggregates_only=true 2>/dev/null |
       awk -F, '/_median"?,/ { n=$1; gsub(/"|BM_|_median/, "", n); t=$3; u=$5; gsub(/"/, "", u);
                               if (u == "ms") t *= 1000; printf "%s %.1f\n", n, t }')
theirs=$(/usr/bin/python3 "$root/bench/text_pillow.py")
echo "| case | quiltra µs | Pillow µs | Pillow / quiltra |"
echo "| --- | --- | --- | --- |"
while read -r name t; do
    p=$(echo "$theirs" | awk -v n="$name" '$1 == n { print $2 }')
    awk -v n="$name" -v t="$t" -v p="$p" 'BEGIN { printf "| %s | %.1f | %.1f | %.2f |\n", n, t, p, p / t }'
done <<< "$ours"
