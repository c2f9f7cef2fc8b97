#!/usr/bin/env bash
# Builds the benchmarks, makes the workloads from real photographs and runs
# the end-to-end table; "kernels" as first argument runs the pixel-kernel
# benchmarks instead, "png-filter" the PNG filter stage benchmark, "colour"
# the ICC conversion per megapixel (Google Benchmark flags pass through), "decode" the decode-ahead pipeline at 1, 2,
# 4, 8 and 16 threads (further arguments: runs, then thread counts),
# "filters" the scaling filters end to end (W4 and a 12000 x 8000 JPEG's
# thumbnail with each filter), "threads" whole calls at 1 to 16 threads beside
# the other tools (bench/threads.py; argument: runs; with
# QUILTRA_BENCH_BASELINE, that revision's calls beside), "node" the Node.js
# binding beside sharp (bench/node.js; argument: rounds). Environment:
#   QUILTRA_BENCH_BUILD  build folder (default: build-bench in the repository)
#   QUILTRA_BENCH_DIR    workload folder (default: workloads in the build folder)
#   QUILTRA_BENCH_RUNS   runs per workload, medians are reported (default 7)
#   QUILTRA_BENCH_FLAGS  CMAKE_CXX_FLAGS_RELEASE instead of -O3, e.g. "-O2 -DNDEBUG"
#   QUILTRA_BENCH_ONLY   workloads to run, comma-separated (e.g. W1,W3; default all)
#   QUILTRA_BENCH_BASELINE  a git revision whose library runs beside this one
#                        (its source is built with the same flags; for
#                        "threads" its whole tree, for the same bench)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUILTRA_BENCH_BUILD:-$root/build-bench}
work=${QUILTRA_BENCH_DIR:-$build/workloads}
runs=${QUILTRA_BENCH_RUNS:-7}
photos=/usr/share/backgrounds/mate/nature

cmake_args=(-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF)
[ -n "${QUILTRA_BENCH_FLAGS:-}" ] && cmake_args+=("-DCMAKE_CXX_FLAGS_RELEASE=$QUILTRA_BENCH_FLAGS")
cmake -S "$root" -B "$build" "${cmake_args[@]}" >/dev/null
cmake --build "$build" -j 8 >/dev/null

if [ "${1:-}" = kernels ]; then
  shift
  exec "$build/bench/quiltra_bench_kernels" "$@"
fi
if [ "${1:-}" = scale ]; then
  shift
  exec "$build/bench/quiltra_bench_scale" "$@"
fi
if [ "${1:-}" = png-filter ]; then
  shift
  exec "$build/bench/quiltra_bench_png_filter" "$@"
fi
if [ "${1:-}" = colour ]; then
  shift
  exec "$build/bench/quiltra_bench_colour" "$@"
fi

if [ ! -d "$photos" ]; then
  echo "installing mate-backgrounds (the photographs of the workloads)"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq mate-backgrounds
fi
if [ ! -f "$work/w5_top.png" ]; then
  mkdir -p "$work"
  "$build/bench/quiltra_make_workloads" "$photos" "$work"
fi
if [ "${1:-}" = node ]; then
  # The Node.js binding beside sharp (bench/node.js); sharp comes from the
  # npm registry into SHARP_DIR, a scratch folder outside the repository.
  shift
  export SHARP_DIR=${SHARP_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quiltra-bench-sharp}
  if [ ! -d "$SHARP_DIR/node_modules/sharp" ]; then
    mkdir -p "$SHARP_DIR"
    (cd "$SHARP_DIR" && npm install --no-save --no-audit --no-fund --no-package-lock sharp >/dev/null)
  fi
  QUILTRA_NODE_ADDON=$build/bindings/node/quiltra.node exec node "$root/bench/node.js" "$work" "${1:-$runs}"
fi
if [ "${1:-}" = threads ]; then
  shift
  [ -e "$work/many/m0999.jpg" ] || "$build/bench/quiltra_bench_threads" make-many "$work" 1000
  before=()
  if [ -n "${QUILTRA_BENCH_BASELINE:-}" ]; then
    # The revision's whole tree, built as this one, its calls beside.
    rm -rf "$build/baseline-tree"
    mkdir -p "$build/baseline-tree/src"
    git -C "$root" archive "$QUILTRA_BENCH_BASELINE" | tar -x -C "$build/baseline-tree/src"
    cmake -S "$build/baseline-tree/src" -B "$build/baseline-tree/build" "${cmake_args[@]}" >/dev/null
    cmake --build "$build/baseline-tree/build" -j 8 --target quiltra_bench_threads >/dev/null
    before=("$build/baseline-tree/build/bench/quiltra_bench_threads")
  fi
  exec python3 "$root/bench/threads.py" "$build" "$work" "${1:-5}" "${before[@]}"
fi
if [ "${1:-}" = decode ]; then
  shift
  exec "$build/bench/quiltra_bench_decode_ahead" "$work" "$@"
fi
baseline=()
if [ -n "${QUILTRA_BENCH_BASELINE:-}" ]; then
  # The revision's whole tree, built by its own CMakeLists with the same
  # build type, so its library has the flags that revision gave it.
  rm -rf "$build/baseline"
  mkdir -p "$build/baseline/src"
  git -C "$root" archive "$QUILTRA_BENCH_BASELINE" | tar -x -C "$build/baseline/src"
  cmake -S "$build/baseline/src" -B "$build/baseline/build" "${cmake_args[@]}" >/dev/null
  cmake --build "$build/baseline/build" -j 8 --target quiltra >/dev/null
  baseline=("$(readlink -f "$build/baseline/build/libquiltra.so")")
fi
if [ "${1:-}" = filters ]; then
  exec "$build/bench/quiltra_bench_filters" "$work" "$runs"
fi
"$build/bench/quiltra_e2e" "$work" "$runs" "${baseline[@]}"
