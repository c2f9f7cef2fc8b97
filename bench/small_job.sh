#!/usr/bin/env bash
# The small web job in one process, per call: an 800 x 600 JPEG with a
# 400 x 300 PNG logo overlaid at (100, 100), opacity 0.7, JPEG back in
# memory (W5's files). quiltra with the logo's PNG bytes on every call and
# with its pixels decoded once (bench/small_job.cpp), then Pillow in the
# same run doing the same both ways: Image.open of the bytes every call, or
# the logo opened (and its alpha scaled) once.
#
#   bench/small_job.sh [CALLS [ROUNDS]]
# Environment as bench/run.sh (QUILTRA_BENCH_BUILD, QUILTRA_BENCH_DIR);
# QUILTRA_BENCH_BASELINE=REV also runs that revision's library beside,
# built as bench/run.sh builds it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUILTRA_BENCH_BUILD:-$root/build-bench}
work=${QUILTRA_BENCH_DIR:-$build/workloads}
calls=${1:-500}
rounds=${2:-7}
photos=/usr/share/backgrounds/mate/nature
[ -d "$photos" ] || { echo "mate-backgrounds is missing (apt-get install mate-backgrounds)" >&2; exit 1; }

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j 8 --target quiltra_make_workloads quiltra_bench_small_job >/dev/null
mkdir -p "$work"
[ -f "$work/w5_top.png" ] || "$build/bench/quiltra_make_workloads" "$photos" "$work" >/dev/null
baseline=()
if [ -n "${QUILTRA_BENCH_BASELINE:-}" ]; then
  # Reuses bench/run.sh's baseline build (it builds nothing else first
  # when only asked for W5's table, which it then runs).
  QUILTRA_BENCH_ONLY=W5 QUILTRA_BENCH_RUNS=5 bash "$root/bench/run.sh" >/dev/null
  baseline=("$(readlink -f "$build/baseline/build/libquiltra.so")")
fi

"$build/bench/quiltra_bench_small_job" "$work/w5_base.jpg" "$work/w5_top.png" "$calls" "$rounds" "${baseline[@]}"
/usr/bin/python3 - "$calls" "$rounds" "$work/w5_base.jpg" "$work/w5_top.png" <<'PY'
import io, sys, time
from PIL import Image
calls, rounds = int(sys.argv[1]), int(sys.argv[2])
photo = open(sys.argv[3], 'rb').read()
logo = open(sys.argv[4], 'rb').read()
lut = [round(v * 0.7) for v in range(256)]

def faded(b):
    top = Image.open(io.BytesIO(b)).convert('RGBA')
    top.putalpha(top.getchannel('A').point(lut))
    return top

def call(top):
    base = Image.open(io.BytesIO(photo)).convert('RGBA')
    base.alpha_composite(top, (100, 100))
    out = io.BytesIO()
    base.convert('RGB').save(out, 'JPEG', quality=90)
    return out.getbuffer().nbytes

once = faded(logo)
ways = {'encoded logo': lambda: call(faded(logo)), 'logo opened once': lambda: call(once)}
times = {k: [] for k in ways}
for r in range(rounds + 1):
    for k, f in ways.items():
        n = calls if r else max(1, calls // 10)
        t0 = time.perf_counter()
        for _ in range(n): size = f()
        if r: times[k].append((time.perf_counter() - t0) / n)
for k, t in times.items():
    t.sort()
    print('| Pillow, %s | %.3f ms | | %d bytes |' % (k, t[len(t) // 2] * 1e3, size))
PY
