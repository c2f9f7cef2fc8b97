#!/usr/bin/env bash
# The JPEG encoder alone, in megapixels per second: the library's encoder on
# each path and the codec's writer (quiltra_bench_jpeg, taking turns in one
# process), then libjpeg-turbo through Pillow (in-process, the file written
# to memory) and cjpeg (whole command, so process start and reading the PPM
# count), on the same pixels: the W2 photo at 3840 × 2160 and scaled to
# 800 × 600, quality 90 with 4:2:0 chroma and 95 with 4:4:4, as the codec
# chooses them. Environment as bench/run.sh (QUILTRA_BENCH_BUILD,
# QUILTRA_BENCH_DIR, QUILTRA_BENCH_RUNS, default 9).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUILTRA_BENCH_BUILD:-$root/build-bench}
work=${QUILTRA_BENCH_DIR:-$build/workloads}
runs=${QUILTRA_BENCH_RUNS:-9}
photos=/usr/share/backgrounds/mate/nature

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j 6 --target quiltra_bench_jpeg quiltra_make_workloads >/dev/null
if [ ! -d "$photos" ]; then
  echo "mate-backgrounds is missing (apt-get install mate-backgrounds)" >&2
  exit 1
fi
if [ ! -f "$work/w5_top.png" ]; then
  mkdir -p "$work"
  "$build/bench/quiltra_make_workloads" "$photos" "$work" >&2
fi
ppm=$build/jpeg-bench
mkdir -p "$ppm"
"$build/bench/quiltra_bench_jpeg" "$work/w2_a.jpg" "$runs" "$ppm"

if /usr/bin/python3 -c 'import PIL.Image' 2>/dev/null; then
  echo
  echo "| image | quality | encoder | MP/s |"
  echo "|---|---|---|---|"
  /usr/bin/python3 - "$ppm" "$runs" <<'EOF'
import io, sys, time
from PIL import Image, features
dirname, runs = sys.argv[1], int(sys.argv[2])
turbo = "libjpeg-turbo " + str(features.version("libjpeg_turbo") or "?")
for name in ("big", "small"):
    im = Image.open(f"{dirname}/{name}.ppm")
    im.load()
    reps = max(1, 8000000 // (im.width * im.height))
    for quality, sub, label in ((90, 2, "4:2:0"), (95, 0, "4:4:4")):
        times = []
        for _ in range(runs):
            t = time.perf_counter()
            for _ in range(reps):
                im.save(io.BytesIO(), "JPEG", quality=quality, subsampling=sub)
            times.append((time.perf_counter() - t) / reps)
        times.sort()
        mp = im.width * im.height / times[len(times) // 2] / 1e6
        print(f"| {im.width}×{im.height} | {quality} ({label}) | Pillow ({turbo}) | {mp:.1f} |")
EOF
else
  echo "Pillow not found (apt-get install python3-pil): skipped" >&2
fi

if command -v cjpeg >/dev/null; then
  for name in big small; do
    size=$(head -c 32 "$ppm/$name.ppm" | sed -n 2p)
    mp=$(awk -v s="$size" 'BEGIN { split(s, a, " "); print a[1] * a[2] / 1e6 }')
    for q in "90 2x2" "95 1x1"; do
      set -- $q
      ts=()
      for _ in $(seq "$runs"); do
        t0=$(date +%s%N)
        cjpeg -quality "$1" -sample "$2" -outfile /dev/null "$ppm/$name.ppm"
        ts+=($(( $(date +%s%N) - t0 )))
      done
      med=$(printf '%s\n' "${ts[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
      label=4:2:0; [ "$2" = 1x1 ] && label=4:4:4
      awk -v mp="$mp" -v ns="$med" -v s="${size/ /×}" -v q="$1" -v l="$label" \
        'BEGIN { printf "| %s | %s (%s) | cjpeg, whole command | %.1f |\n", s, q, l, mp / (ns / 1e9) }'
    done
  done
else
  echo "cjpeg not found (apt-get install libjpeg-turbo-progs): skipped" >&2
fi
