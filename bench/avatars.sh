#!/usr/bin/env bash
# The 500-avatar job side by side: every photo covered to a 128 x 128 JPEG,
# by quiltra (fit cover, area filter), libvips' vipsthumbnail (--smartcrop
# centre: its shrink and lanczos3 reduce) and sharp (fit cover, its default
# lanczos3), first one file at a time on one thread, then eight files at
# once. Prints hyperfine's table of each run; the ratios in bench/README.md
# come from one such run.
#
#   bench/avatars.sh
#
# Environment:
#   QUILTRA_BENCH_BUILD  build folder with quiltra_bench_avatars (default build)
#   QUILTRA_SHARP_DIR    folder whose node_modules holds sharp (installed with
#                        "npm install sharp" there, outside the repository);
#                        sharp is left out when it is not set
#   QUILTRA_BENCH_RUNS   runs per command (default 5)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUILTRA_BENCH_BUILD:-$root/build}
case $build in /*) ;; *) build=$root/$build ;; esac
runs=${QUILTRA_BENCH_RUNS:-5}
tool=$build/bench/quiltra_bench_avatars
[ -x "$tool" ] || { echo "build quiltra_bench_avatars first (cmake --build $build)" >&2; exit 2; }
# The photos and the avatars live in memory (/dev/shm where there is one):
# on a shared machine the disk's queue would time the other jobs' writes.
scratch=$(mktemp -d "$( [ -w /dev/shm ] && echo /dev/shm || echo /tmp )/quiltra-avatars-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
work=$scratch
mkdir -p "$work/in" "$work/q" "$work/v" "$work/s"
"$tool" make "$work/in" 500
export LC_ALL=C

for jobs in 1 8; do
    cmds=("$tool run $work/in $work/q $jobs")
    names=(quiltra)
    if command -v vipsthumbnail >/dev/null; then
        # One process per 63 files, JOBS processes at once.
        cmds+=("ls $work/in/a*.jpg | VIPS_CONCURRENCY=1 xargs -n 63 -P $jobs vipsthumbnail --size 128x128 --smartcrop centre -o $work/v/%s.jpg[Q=80]")
        names+=(vipsthumbnail)
    fi
    if [ -n "${QUILTRA_SHARP_DIR:-}" ]; then
        cmds+=("NODE_PATH=$QUILTRA_SHARP_DIR/node_modules UV_THREADPOOL_SIZE=$jobs node $root/bench/avatars_sharp.js $work/in $work/s $jobs")
        names+=(sharp)
    fi
    args=()
    for i in "${!cmds[@]}"; do args+=(-n "${names[$i]} x$jobs" "${cmds[$i]}"); done
    hyperfine --warmup 1 --runs "$runs" --style basic "${args[@]}"
done
