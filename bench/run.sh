#!/usr/bin/env bash
# Builds the benchmarks, makes the workloads from real photographs and runs
# the end-to-end table; "kernels" as first argument runs the pixel-kernel
# benchmarks instead. Environment:
#   QUILTRA_BENCH_BUILD  build folder (default: build-bench in the repository)
#   QUILTRA_BENCH_DIR    workload folder (default: workloads in the build folder)
#   QUILTRA_BENCH_RUNS   runs per workload, medians are reported (default 7)
#   QUILTRA_BENCH_FLAGS  CMAKE_CXX_FLAGS_RELEASE instead of -O3, e.g. "-O2 -DNDEBUG"
#   QUILTRA_BENCH_ONLY   workloads to run, comma-separated (e.g. W1,W3; default all)
#   QUILTRA_BENCH_BASELINE  a git revision whose library runs beside this one
#                        (its source is built with the same flags)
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

if [ ! -d "$photos" ]; then
  echo "installing mate-backgrounds (the photographs of the workloads)"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq mate-backgrounds
fi
if [ ! -f "$work/w4_63.jpg" ]; then
  mkdir -p "$work"
  "$build/bench/quiltra_make_workloads" "$photos" "$work"
fi
baseline=()
if [ -n "${QUILTRA_BENCH_BASELINE:-}" ]; then
  mkdir -p "$build/baseline"
  git -C "$root" show "$QUILTRA_BENCH_BASELINE:src/quiltra.cpp" > "$build/baseline/quiltra.cpp"
  # The library's own compile options; libdeflate only for revisions that use it.
  libs=()
  grep -q '<libdeflate.h>' "$build/baseline/quiltra.cpp" && libs=(-ldeflate)
  ${CXX:-c++} -std=c++17 ${QUILTRA_BENCH_FLAGS:--O3 -DNDEBUG} -fPIC -shared -fvisibility=hidden \
    -ffp-contract=off -fwrapv -fno-exceptions -fno-rtti -I"$root/include" \
    "$build/baseline/quiltra.cpp" -o "$build/baseline/libquiltra-baseline.so" "${libs[@]}"
  baseline=("$build/baseline/libquiltra-baseline.so")
fi
"$build/bench/quiltra_e2e" "$work" "$runs" "${baseline[@]}"
