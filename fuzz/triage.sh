#!/usr/bin/env bash
# Groups fuzz findings by fault: runs each file through a target (a libFuzzer
# binary or a *_replay program) and prints one line per distinct signature
# (the sanitizer's kind and the first frame in the codec or the library),
# with the smallest file that shows it and how many files do. Files that no
# longer fail are listed as "passes".
#
#     fuzz/triage.sh build-fuzz/fuzz/fuzz_grid build-fuzz/work/fuzz_grid/findings/*
set -uo pipefail
bin=$1
shift
export ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_may_return_null=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1:suppressions=$(dirname "${BASH_SOURCE[0]}")/ubsan.supp}
declare -A smallest count size
for f in "$@"; do
    out=$(timeout 30 "$bin" -rss_limit_mb=2048 -timeout=10 "$f" 2>&1)
    rc=$?
    if [ $rc -eq 0 ]; then
        sig="passes"
    elif [ $rc -eq 124 ]; then
        sig="timeout (30 s)"
    else
        kind=$(echo "$out" | grep -m1 -oE 'ERROR: (AddressSanitizer|LeakSanitizer|MemorySanitizer|libFuzzer): [a-z-]+|runtime error: [a-z ]+|fuzz check failed: [^:]*|WARNING: MemorySanitizer: [a-z-]+' | sed 's/ [0-9][0-9]*$//')
        where=$(echo "$out" | grep -m1 -oE '(stb_image[a-z_]*\.h|quiltra\.cpp|harness\.h):[0-9]+' )
        sig="${kind:-exit $rc} at ${where:-?}"
    fi
    n=$(stat -c %s "$f")
    count[$sig]=$(( ${count[$sig]:-0} + 1 ))
    if [ -z "${size[$sig]:-}" ] || [ "$n" -lt "${size[$sig]}" ]; then
        size[$sig]=$n
        smallest[$sig]=$f
    fi
done
for sig in "${!count[@]}"; do
    printf '%s\t%d files\t%s\n' "$sig" "${count[$sig]}" "${smallest[$sig]}"
done | sort
