#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them side by side, one
# process each, then prints executions, coverage and findings per target.
# Exits 1 when any target found something (a crash, a sanitizer report, a
# leak, a timeout or an out-of-memory), 0 otherwise.
#
#     fuzz/run_fuzz.sh [SECONDS-PER-TARGET [TARGET...]]
#
# It first replays the seeds and every kept crasher through each target; 0
# seconds stops after that replay.
#
# Seeds: the files fuzz_make_seeds writes, fuzz/seeds/<target>/ where a target
# keeps its own, plus ../shared/corpus/ beside the
# repository when it is there (read in place, never copied). What the runs
# learn and find stays in the build folder:
#     <build>/work/<target>/corpus/     inputs that reached new coverage
#     <build>/work/<target>/findings/   crash-*, leak-*, timeout-*, oom-*
#     <build>/work/<target>/log.txt     libFuzzer's output
# Keep a finding by copying it into fuzz/crashers/<target>/ once the fault
# is fixed; the test suite replays that folder.
#
# Environment:
#     QUILTRA_FUZZ_BUILD       build folder (default build-fuzz, or
#                              build-fuzz-msan under memory)
#     QUILTRA_CORPUS           the corpus folder (default ../shared/corpus)
#     QUILTRA_FUZZ_KEEP_GOING  1: record each finding and go on until the time
#                              is used (libFuzzer's fork mode; long runs)
#     QUILTRA_FUZZ_SANITIZERS  address,undefined (default) or memory
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-15}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_load fuzz_overlay fuzz_blend fuzz_concat fuzz_grid fuzz_exif fuzz_ex fuzz_probe
                                      fuzz_png_filter fuzz_jpeg_encode fuzz_layout fuzz_png_decode
                                      fuzz_font fuzz_blend_modes fuzz_composite fuzz_layer_args fuzz_metadata
                                      fuzz_webp fuzz_gif fuzz_heif
                                      fuzz_jpeg_decode)
sanitizers=${QUILTRA_FUZZ_SANITIZERS:-address,undefined}
build_default=build-fuzz
[ "$sanitizers" = memory ] && build_default=build-fuzz-msan
build=${QUILTRA_FUZZ_BUILD:-$build_default}
case $build in /*) ;; *) build=$root/$build ;; esac
keep_going=${QUILTRA_FUZZ_KEEP_GOING:-0}

echo "== fuzz build ($sanitizers) in $build"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILTRA_FUZZ=ON -DQUILTRA_FUZZ_SANITIZERS="$sanitizers" -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j 8 --target fuzz_make_seeds "${targets[@]}"

seeds=$build/seeds
rm -rf "$seeds"
"$build/fuzz/fuzz_make_seeds" "$seeds"
sources=("$seeds")
corpus=${QUILTRA_CORPUS:-$root/../shared/corpus}
if [ -d "$corpus" ]; then
    sources+=("$(cd "$corpus" && pwd)")
else
    echo "no corpus at $corpus: seeding from the generated files only"
fi

# Each process makes its own scratch folder; one that dies on a finding
# cannot remove it, so all of them live in one folder removed at the end.
scratch=$(mktemp -d "$( [ -w /dev/shm ] && echo /dev/shm || echo /tmp )/quiltra-fuzz-run-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export QUILTRA_FUZZ_TMP=$scratch
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$root/fuzz/ubsan.supp
export MSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
flags=(-rss_limit_mb=2048 -timeout=10 -max_len=65536 -print_final_stats=1
       -dict="$root/fuzz/quiltra.dict")

# Findings of an earlier invocation are set aside, never lost.
for t in "${targets[@]}"; do
    work=$build/work/$t
    if [ -n "$(ls -A "$work/findings" 2>/dev/null)" ]; then
        mv "$work/findings" "$work/findings-$(date +%Y%m%d-%H%M%S)"
    fi
    mkdir -p "$work/corpus" "$work/findings"
done

# First every kept input: the seeds, the target's crashers and the decoder
# tests' hostile files, each run once.
echo "== replaying seeds and kept crashers"
replay_failed=0
for t in "${targets[@]}"; do
    kept=("$seeds")
    [ -d "$root/fuzz/seeds/$t" ] && kept+=("$root/fuzz/seeds/$t")
    [ -d "$root/fuzz/crashers/$t" ] && kept+=("$root/fuzz/crashers/$t")
    [ -d "$root/tests/crashers" ] && kept+=("$root/tests/crashers")
    mkdir -p "$build/work/$t/replay-empty"
    if ! "$build/fuzz/$t" "${flags[@]}" -runs=0 -artifact_prefix="$build/work/$t/findings/" \
            "$build/work/$t/replay-empty" "${kept[@]}" >"$build/work/$t/replay.txt" 2>&1; then
        echo "$t: a kept input fails (see $build/work/$t/replay.txt)"
        replay_failed=1
    fi
    rm -rf "$build/work/$t/replay-empty"
done

# Then fuzzing, one process per target. With keep-going each runs in
# libFuzzer's fork mode with one worker, so a finding is recorded and
# fuzzing goes on; a worker still busy well after the time is stopped.
run_target() {
    local t=$1 work=$build/work/$1 mode=() own=()
    [ -d "$root/fuzz/seeds/$t" ] && own=("$root/fuzz/seeds/$t")
    [ "$keep_going" = 1 ] && mode=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
    timeout -k 30 -s INT $((seconds + 90)) \
        "$build/fuzz/$t" "${flags[@]}" "${mode[@]}" -max_total_time="$seconds" \
        -artifact_prefix="$work/findings/" "$work/corpus" "${sources[@]}" "${own[@]}" >"$work/log.txt" 2>&1 || true
}

if [ "$seconds" -eq 0 ]; then
    if [ $replay_failed -ne 0 ]; then
        grep -h -m3 -E '^==[0-9]+==ERROR|runtime error|fuzz check failed|ERROR: libFuzzer|WARNING: MemorySanitizer' \
            "$build"/work/*/replay.txt | sed 's/^/    /'
        exit 1
    fi
    echo "every kept input passes"
    exit 0
fi
echo "== fuzzing ${targets[*]} for ${seconds}s each, side by side"
pids=()
for t in "${targets[@]}"; do
    run_target "$t" &
    pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done

# Executions and coverage from libFuzzer's last status line.
echo
echo "| target | executions | cov | ft | corpus | findings |"
echo "| --- | --- | --- | --- | --- | --- |"
found=0
for t in "${targets[@]}"; do
    work=$build/work/$t
    execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/log.txt" | grep -o '[0-9]*$' || true)
    [ -n "$execs" ] || execs=$(grep -o '^#[0-9]*' "$work/log.txt" | tail -1 | tr -d '#' || true)
    last=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$work/log.txt" | tail -1 || true)
    cov=$(echo "$last" | awk '{print $2}') ft=$(echo "$last" | awk '{print $4}')
    corpus=$(find "$work/corpus" -type f | wc -l)
    findings=$(find "$work/findings" -type f | wc -l)
    [ "$findings" -eq 0 ] || found=1
    echo "| $t | ${execs:-?} | ${cov:-?} | ${ft:-?} | $corpus | $findings |"
done
[ $replay_failed -eq 0 ] || found=1
if [ $found -ne 0 ]; then
    echo
    echo "findings (fuzz/triage.sh groups them by fault):"
    for t in "${targets[@]}"; do
        n=0
        for f in "$build/work/$t/findings"/*; do
            [ -e "$f" ] || continue
            n=$((n + 1))
            [ $n -le 5 ] && echo "  $f"
        done
        [ $n -le 5 ] || echo "  ... and $((n - 5)) more for $t"
        grep -h -m3 -E '^==[0-9]+==ERROR|runtime error|fuzz check failed|ERROR: libFuzzer|WARNING: MemorySanitizer' \
            "$build/work/$t/replay.txt" "$build/work/$t/log.txt" 2>/dev/null | sed 's/^/    /'
    done
    exit 1
fi
