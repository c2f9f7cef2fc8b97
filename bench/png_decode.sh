#!/usr/bin/env bash
# The PNG decoder beside the codec, libdeflate's inflate alone and Pillow,
# on the PNG files of the workloads: W1's overlay (w1_top.png), what W1p and
# W4 write, the 800 x 600 job's logo, and a 1920 x 1080 photo written by
# ImageMagick (libpng's own filters and zlib). One run: the C program times
# its methods in turn each round, then Pillow decodes the same files in
# turn each round, in the same minute.
#
#   bench/png_decode.sh [ROUNDS]
# Environment as bench/run.sh (QUILTRA_BENCH_BUILD, QUILTRA_BENCH_DIR).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUILTRA_BENCH_BUILD:-$root/build-bench}
work=${QUILTRA_BENCH_DIR:-$build/workloads}
rounds=${1:-11}
photos=/usr/share/backgrounds/mate/nature
[ -d "$photos" ] || { echo "mate-backgrounds is missing (apt-get install mate-backgrounds)" >&2; exit 1; }
command -v convert >/dev/null || { echo "ImageMagick is missing (apt-get install imagemagick)" >&2; exit 1; }

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j 8 --target quiltra_tool quiltra_make_workloads quiltra_bench_png_decode >/dev/null
mkdir -p "$work"
[ -f "$work/w1_top.png" ] || "$build/bench/quiltra_make_workloads" "$photos" "$work" >/dev/null
tool=$build/tools/quiltra
png=$work/png_decode
mkdir -p "$png"
cp "$work/w1_top.png" "$work/w5_top.png" "$png/"
[ -f "$png/w1p_out.png" ] || "$tool" overlay "$work/w1_base.jpg" "$work/w1_top.png" "$png/w1p_out.png" --x 100 --y 100 --opacity 0.7
[ -f "$png/w4_out.png" ] || "$tool" grid "$work"/w4_*.jpg -o "$png/w4_out.png" --columns 8 --cell 256
[ -f "$png/photo_1080_rgb.png" ] || convert "$work/w3_0.jpg" "$png/photo_1080_rgb.png"
files=("$png/w1_top.png" "$png/w1p_out.png" "$png/w4_out.png" "$png/photo_1080_rgb.png" "$png/w5_top.png")

"$build/bench/quiltra_bench_png_decode" "$rounds" "${files[@]}"
echo
/usr/bin/python3 - "$rounds" "${files[@]}" <<'PY'
import io, sys, time
from PIL import Image
rounds = int(sys.argv[1])
data = [(p, open(p, 'rb').read()) for p in sys.argv[2:]]
times = {p: [] for p, _ in data}
for r in range(rounds + 1):
    for p, b in data:
        t0 = time.perf_counter()
        Image.open(io.BytesIO(b)).convert('RGBA').load()
        t1 = time.perf_counter()
        if r: times[p].append(t1 - t0)
print('| file | Pillow (open, RGBA) |')
print('| --- | --- |')
for p, _ in data:
    t = sorted(times[p])
    print('| %s | %.2f ms |' % (p.rsplit('/', 1)[-1], t[len(t) // 2] * 1e3))
PY
