#!/usr/bin/env bash
# The operations' output formats side by side: W1 (overlay) and W4 (grid of
# 64 photos) written as JPEG, PNG and WebP (lossy at the default 80, and
# lossless) by the tool, in one hyperfine run per workload so the ratios
# come from the same minutes of the machine; then each file's size. Then
# the per-format decode and encode table of bench/formats.cpp on one photo.
#   bench/formats.sh [RUNS]
# Environment as bench/run.sh (QUILTRA_BENCH_BUILD, QUILTRA_BENCH_DIR).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUILTRA_BENCH_BUILD:-$root/build-bench}
work=${QUILTRA_BENCH_DIR:-$build/workloads}
runs=${1:-7}
photos=/usr/share/backgrounds/mate/nature
command -v hyperfine >/dev/null || { echo "hyperfine is not installed"; exit 1; }
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j 8 >/dev/null
[ -f "$work/w5_top.png" ] || { mkdir -p "$work"; "$build/bench/quiltra_make_workloads" "$photos" "$work"; }
tool=$build/tools/quiltra
out=$(mktemp -d /tmp/quiltra-formats-XXXXXX)
trap 'rm -rf "$out"' EXIT

w1() { echo "$tool overlay $work/w1_base.jpg $work/w1_top.png $out/w1.$1 --x 100 --y 100 --opacity 0.7 --threads 1 $2"; }
w4_inputs=$(echo "$work"/w4_*.jpg)  # hyperfine -N runs no shell to expand it
w4() { echo "$tool grid $w4_inputs -o $out/w4.$1 --columns 8 --cell 256 --threads 1 $2"; }
for w in w1 w4; do
  echo "== ${w^^}"
  hyperfine -N -w 1 -r "$runs" --export-markdown "$out/$w.md" \
    -n JPEG "$($w jpg "")" -n PNG "$($w png "")" \
    -n "WebP lossy" "$($w webp "")" -n "WebP lossless" "$($w webp.bin "--format webp --webp-lossless")" \
    >/dev/null
  cat "$out/$w.md"
  for f in "$out/$w".jpg "$out/$w".png "$out/$w".webp "$out/$w".webp.bin; do
    printf '%s: %s KiB\n' "$(basename "$f")" $(( $(stat -c %s "$f") / 1024 ))
  done
done
echo "== decode and encode per format, one photo"
convert "$photos/Garden.jpg" -resize 1920x1280^ -gravity center -extent 1920x1280 "$out/photo.jpg"
"$build/bench/quiltra_bench_formats" "$out/photo.jpg" "$runs"
