#!/usr/bin/env python3
"""Whole calls at several thread counts beside the other tools, in one run.

bench/run.sh threads [RUNS] calls this with the build and workload folders.
Each measurement is a fresh process (quiltra_bench_threads call ...), its wall
time taken by this script and its peak resident memory by wait4; the order of
the commands rotates from run to run. W4 (64 photos, PNG out) and S1000 (1000
small photos, JPEG out) at 1, 2, 4, 8 and 16 threads beside libvips,
ImageMagick and GraphicsMagick with their default threads; W1 and W2 at 1
and 2 threads. Prints markdown tables of medians; ratios are medians of the
per-run ratios to one thread of the same workload and library. With a
fourth argument, another build's quiltra_bench_threads (bench/run.sh builds
the revision in QUILTRA_BENCH_BASELINE), its calls run beside at the same
thread counts, as "before"."""
import os
import statistics
import subprocess
import sys
import time

build, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
bench = os.path.join(build, "bench", "quiltra_bench_threads")
before = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else None
out = os.path.join(build, "threads")
os.makedirs(out, exist_ok=True)
tmp = os.path.join(out, "tmp")
os.makedirs(tmp, exist_ok=True)

many = sorted(os.path.join(work, "many", f) for f in os.listdir(os.path.join(work, "many"))
              if f.startswith("m"))
w4 = [os.path.join(work, "w4_%02d.jpg" % i) for i in range(64)]
env = dict(os.environ)
for k in ("MAGICK_THREAD_LIMIT", "OMP_NUM_THREADS", "OMP_THREAD_LIMIT", "VIPS_CONCURRENCY"):
    env.pop(k, None)  # the other tools at their default threads


def vips_sheet(files, across, cell, target):
    def run():
        for f in os.listdir(tmp):
            os.unlink(os.path.join(tmp, f))
        names = ["t%04d" % i for i in range(len(files))]
        for i, f in enumerate(files):  # vipsthumbnail names outputs by input name
            os.symlink(f, os.path.join(tmp, names[i] + ".jpg"))
        cmds = [["/usr/bin/vipsthumbnail", "--size", "%dx%d>" % (cell, cell), "-o",
                 os.path.join(tmp, "%s.v")] + [os.path.join(tmp, n + ".jpg") for n in names],
                ["/usr/bin/vips", "arrayjoin", " ".join(os.path.join(tmp, n + ".v") for n in names),
                 target, "--across", str(across), "--hspacing", str(cell), "--vspacing", str(cell),
                 "--halign", "centre", "--valign", "centre", "--background", "0"]]
        return cmds
    return run


def magick_sheet(prog, files, across, cell, target):
    def run():
        if prog == "im":
            return [["/usr/bin/montage-im6.q16"] + files + ["-tile", "%dx" % across, "-geometry",
                    "%dx%d>+0+0" % (cell, cell), "-background", "none", "-depth", "8", target]]
        return [["/usr/bin/gm", "montage", "-tile", "%dx" % across, "-geometry",
                 "%dx%d>+0+0" % (cell, cell), "-background", "none"] + files + ["-depth", "8", target]]
    return run


def measure(cmds):
    """Wall ms of the commands in turn, the largest peak RSS (MiB) among them,
    and the encoding ms that quiltra_bench_threads prints (or None)."""
    t0 = time.monotonic()
    peak, encode = 0, None
    for cmd in cmds:
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        so, se = p.communicate()
        if p.returncode != 0:
            sys.exit("failed: %s\n%s" % (" ".join(cmd[:3]), se.decode()))
        peak = max(peak, p.rusage_maxrss if hasattr(p, "rusage_maxrss") else 0)
        fields = so.split()
        if cmd[0] in (bench, before) and len(fields) == 2:
            encode = float(fields[1])
    wall = (time.monotonic() - t0) * 1e3
    return wall, peak, encode


# Popen with the child's own rusage: wait4 instead of waitpid.
class Popen(subprocess.Popen):
    def _try_wait(self, wait_flags):
        pid, sts, ru = os.wait4(self.pid, wait_flags)
        if pid == self.pid:
            self.rusage_maxrss = ru.ru_maxrss / 1024.0
        return pid, sts


subprocess.Popen = Popen

have = {t: os.access(p, os.X_OK) for t, p in
        (("vips", "/usr/bin/vipsthumbnail"), ("im", "/usr/bin/montage-im6.q16"), ("gm", "/usr/bin/gm"))}
jobs = {}  # workload -> list of (label, commands maker)
for name, files, across, cell, ext in (("W4", w4, 8, 256, "png"), ("S1000", many, 40, 96, "jpg")):
    rows = []
    for prog, tag in ((bench, ","), (before, " before,")) if before else ((bench, ","),):
        for t in (1, 2, 4, 8, 16):
            target = os.path.join(out, "%s_%sq%d.%s" % (name, "b" if prog == before else "", t, ext))
            rows.append(("quiltra%s %d thread%s" % (tag, t, "s" if t > 1 else ""),
                         (lambda n=name, t=t, o=target, p=prog: [[p, "call", n, str(t), work, o]])))
    if have["vips"]:
        rows.append(("libvips, default threads", vips_sheet(files, across, cell, os.path.join(out, name + "_vips." + ext))))
    if have["im"] and os.environ.get("QUILTRA_BENCH_SKIP_IM") != "1":
        rows.append(("ImageMagick, default threads", magick_sheet("im", files, across, cell, os.path.join(out, name + "_im." + ext))))
    if have["gm"]:
        rows.append(("GraphicsMagick, default threads", magick_sheet("gm", files, across, cell, os.path.join(out, name + "_gm." + ext))))
    jobs[name] = rows
for name in ("W1", "W2"):
    jobs[name] = [("quiltra, %d thread%s" % (t, "s" if t > 1 else ""),
                   (lambda n=name, t=t: [[bench, "call", n, str(t), work, os.path.join(out, n + "_%d.jpg" % t)]]))
                  for t in (1, 2)]

results = {}
for name, rows in jobs.items():
    print("timing", name, file=sys.stderr)
    got = {label: [] for label, _ in rows}
    for r in range(runs):
        for k in range(len(rows)):
            label, make = rows[(k + r) % len(rows)]
            got[label].append(measure(make()))
    results[name] = got

for name, rows in jobs.items():
    got = results[name]
    print("\n%s\n" % name)
    print("| | time | against 1 thread | encoding | peak RSS |")
    print("|---|---|---|---|---|")
    for label, _ in rows:
        m = got[label]
        # Against one thread of the same library (the current one for the
        # other tools).
        one = got["quiltra before, 1 thread" if label.startswith("quiltra before") else rows[0][0]]
        wall = statistics.median(x[0] for x in m)
        ratio = statistics.median(x[0] / one[i][0] for i, x in enumerate(m))
        enc = [x[2] for x in m if x[2] is not None]
        enc_s = "%.0f ms" % statistics.median(enc) if enc else ""
        print("| %s | %.0f ms | %.3f | %s | %.1f MiB |" % (label, wall, ratio, enc_s,
                                                         statistics.median(x[1] for x in m)))
print("\nmedians of %d runs; 'against 1 thread': median of per-run ratios to quiltra at 1 thread;"
      " 'encoding': after the last progress call (PNG or JPEG encode and write)" % runs)
