#!/usr/bin/env bash
# Calls after the first in one process, per call, for several builds side by
# side: the time and minor page faults of each workload through
# bench/repeat.cpp, built against each revision's library. Each run is a
# process of its own (builds sharing a process would share its heap, and
# with it the pages and advice one build leaves behind), and the builds
# take turns workload by workload, round by round, the order rotating.
#
#   bench/page_faults.sh [ROUNDS [REV...]]
# REV is a git revision, or "." for the working tree (the default: "."
# alone). Environment as bench/run.sh (QUILTRA_BENCH_BUILD,
# QUILTRA_BENCH_DIR, QUILTRA_BENCH_ONLY: default W1,W1p,W2,W3,W4,W5), and
# QUILTRA_BENCH_THREADS (options->threads of every call, default 1),
# QUILTRA_BENCH_CALLS (calls a process, default 6).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUILTRA_BENCH_BUILD:-$root/build-bench}
work=${QUILTRA_BENCH_DIR:-$build/workloads}
rounds=${1:-5}
shift || true
revs=("$@")
[ ${#revs[@]} -gt 0 ] || revs=(.)
only=${QUILTRA_BENCH_ONLY:-W1,W1p,W2,W3,W4,W5}
threads=${QUILTRA_BENCH_THREADS:-1}
calls=${QUILTRA_BENCH_CALLS:-6}
photos=/usr/share/backgrounds/mate/nature
[ -d "$photos" ] || { echo "mate-backgrounds is missing (apt-get install mate-backgrounds)" >&2; exit 1; }

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j 8 --target quiltra quiltra_make_workloads >/dev/null
mkdir -p "$work"
[ -f "$work/w5_top.png" ] || "$build/bench/quiltra_make_workloads" "$photos" "$work" >/dev/null

# One program a revision: bench/repeat.cpp of this tree against that
# revision's library, built as a Release tree of its own.
programs=()
for rev in "${revs[@]}"; do
  if [ "$rev" = . ]; then
    lib=$build
    inc=$root/include
  else
    tree=$build/revisions/$rev
    if [ ! -f "$tree/build/libquiltra.so" ]; then
      rm -rf "$tree" && mkdir -p "$tree/src"
      git -C "$root" archive "$rev" | tar -x -C "$tree/src"
      cmake -S "$tree/src" -B "$tree/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
      cmake --build "$tree/build" -j 8 --target quiltra >/dev/null
    fi
    lib=$tree/build
    inc=$tree/src/include
  fi
  prog=$build/repeat-$(echo "$rev" | tr -c 'A-Za-z0-9\n' _)
  ${CXX:-c++} -std=c++17 -O2 -I"$inc" "$root/bench/repeat.cpp" -L"$lib" -lquiltra -Wl,-rpath,"$lib" -o "$prog"
  programs+=("$prog")
done

IFS=, read -r -a workloads <<<"$only"
n=${#programs[@]}
for ((r = 0; r < rounds; r++)); do
  for w in "${workloads[@]}"; do
    for ((k = 0; k < n; k++)); do
      i=$(((k + r) % n))
      echo "${revs[$i]} $("${programs[$i]}" "$work" "$w" "$calls" "$threads")"
    done
  done
done | /usr/bin/python3 -c '
import sys, collections
revs = sys.argv[1:]
t = collections.defaultdict(list); f = collections.defaultdict(list); order = []
for line in sys.stdin:
    rev, w, ms, faults = line.split()
    if w not in order: order.append(w)
    t[w, rev].append(float(ms)); f[w, rev].append(float(faults))
med = lambda v: sorted(v)[len(v) // 2]
print("| workload | " + " | ".join("%s: ms a call | faults | ratio" % r for r in revs) + " |")
print("|---|" + "---|---|---|" * len(revs))
for w in order:
    cells = []
    for r in revs:
        cells.append("%.1f | %.0f | %.2f" % (med(t[w, r]), med(f[w, r]), med(t[w, r]) / med(t[w, revs[0]])))
    print("| %s | %s |" % (w, " | ".join(cells)))
' "${revs[@]}"
