#!/usr/bin/env bash
# The whole test suite: a release build, the concurrency tests (operations on
# several threads, the call's own threads) built with ThreadSanitizer, then
# the whole suite built with AddressSanitizer (leak detection on) and
# UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
"$root/scripts/install-deps.sh"

# The Python tests need numpy and Dask from Debian's packages: prefer an
# interpreter that has them (a python3 of a version manager may come first
# on PATH without them).
python=()
for py in python3 /usr/bin/python3; do
  if command -v "$py" >/dev/null && "$py" -c 'import numpy' 2>/dev/null; then
    python=("-DPython3_EXECUTABLE=$(command -v "$py")")
    break
  fi
done

run() {
  local dir=$1; shift
  cmake -S "$root" -B "$root/$dir" "${python[@]}" "$@" >/dev/null
  cmake --build "$root/$dir" -j "$jobs"
  ctest --test-dir "$root/$dir" --output-on-failure -j "$jobs"
}
echo "== release build"
run build -DCMAKE_BUILD_TYPE=Release
echo "== ThreadSanitizer build: the concurrency tests only"
cmake -S "$root" -B "$root/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILTRA_TSAN=ON >/dev/null
cmake --build "$root/build-tsan" -j "$jobs" --target test_host_threads test_pool test_call_threads test_recycle test_compose \
  test_colour test_metadata_ops
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir "$root/build-tsan" --output-on-failure \
  -R '^(HostThreads|Pool|PoolFiles|CallThreads|Recycle|RecycleBin)\.|^Compose\.EqualsTheChainOfOverlays$|^Colour\.SameBytes|^MetaOps\.(SameBytes|Lists)'
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
run build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILTRA_SANITIZE=ON
