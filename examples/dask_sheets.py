#!/usr/bin/env python3
"""Contact sheets and watermarks for a whole tree of photos, as Dask tasks.

Each job is one call of the quiltra binding, run on a Dask distributed
scheduler: a LocalCluster on this machine by default, or a running cluster
given by --scheduler (its workers must import quiltra and see the same
paths, e.g. on a shared file system).

    dask_sheets.py sheets SRC OUT [--columns 8] [--cell 256] [--ext jpg]
        one contact sheet per folder of SRC that holds photos:
        SRC/a/b/*.jpg -> OUT/a/b/sheet.jpg (photos in name order, turned
        upright by their EXIF orientation, JPEGs decoded at a reduced size
        where they shrink by half or more, shrunk with the area filter; a
        photo that cannot be read is left out of its sheet and named)
    dask_sheets.py watermark SRC OUT --logo FILE [--x 16] [--y 16] [--opacity 0.6]
        every photo of SRC, upright, with FILE laid over it x, y pixels in
        from its bottom-right corner: SRC/a/p.jpg -> OUT/a/p.jpg
    dask_sheets.py bench sheets|watermark SRC [...] [--runs 3]
        jobs per second of a plain loop and of 1, 2 and 4 local workers

Common options: --scheduler ADDRESS, or --workers N (local worker
processes, default: the CPUs this process may use, at most 8) and
--threads-per-worker N (default 1).

Every output is written whole or not at all (the library writes a file only
once it is complete), so an output that exists and is newer than all its
inputs is complete, and a rerun skips it. A failed job names its input and
does not stop the others; failures are listed at the end and make the exit
status 1; photos left out of a sheet are listed too, and make it 3 when
nothing failed. Options that change an output's content (columns, cell, the logo
position) are not remembered: remove the outputs to remake them.
"""

import argparse
import logging
import os
import sys
import tempfile
import time
import uuid

import quiltra

PHOTO_EXTENSIONS = (".jpg", ".jpeg", ".png", ".bmp")


def usable_cpus():
    """The CPUs this process may run on: its affinity mask, bounded by a
    cgroup v2 CPU quota where one is set (as containers have)."""
    try:
        n = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        n = os.cpu_count() or 1
    try:
        with open("/sys/fs/cgroup/cpu.max") as f:
            quota, period = f.read().split()
        if quota != "max":
            n = min(n, max(1, -(-int(quota) // int(period))))
    except (OSError, ValueError):
        pass
    return n


def is_photo(name):
    return name.lower().endswith(PHOTO_EXTENSIONS) and not name.startswith(".")


def walk_photos(src, out):
    """Yields (folder relative to src, sorted photo names) for every folder
    of src that holds photos, in a stable order; the output tree is left out
    when it lies inside src."""
    out_real = os.path.realpath(out)
    for folder, dirs, files in os.walk(src):
        dirs[:] = sorted(d for d in dirs if os.path.realpath(os.path.join(folder, d)) != out_real)
        photos = sorted(f for f in files if is_photo(f))
        if photos:
            yield os.path.relpath(folder, src), photos


def plan_sheets(src, out, columns, cell, ext):
    """One job per folder: (kind, output, inputs, arguments)."""
    jobs = []
    for rel, photos in walk_photos(src, out):
        inputs = [os.path.join(src, rel, p) for p in photos]
        output = os.path.normpath(os.path.join(out, rel, "sheet." + ext))
        jobs.append(("sheet", output, inputs, {"columns": columns, "cell": cell, "orient": True,
                                               "filter": "area", "shrink_on_load": True,
                                               "skip_unreadable": True}))
    return jobs


def plan_watermarks(src, out, logo, x, y, opacity):
    """One job per photo; the logo counts as an input of every job."""
    jobs = []
    for rel, photos in walk_photos(src, out):
        for p in photos:
            output = os.path.normpath(os.path.join(out, rel, p))
            jobs.append(("watermark", output, [os.path.join(src, rel, p), logo],
                         {"x": x, "y": y, "opacity": opacity, "orient": True,
                          "anchor": "bottom-right", "clip": True}))
    return jobs


def is_current(output, inputs):
    """The output exists and is newer than every input."""
    try:
        made = os.stat(output).st_mtime_ns
        return all(os.stat(i).st_mtime_ns < made for i in inputs)
    except OSError:
        return False


def run_job(job):
    """Runs one job where it is scheduled; returns (output, error, left out)
    with error None or a message, and left out the messages for photos a
    sheet skipped. Never raises, so one failure stops nothing else."""
    kind, output, inputs, args = job
    try:
        os.makedirs(os.path.dirname(output) or ".", exist_ok=True)
        if kind == "sheet":
            _, places = quiltra.grid(inputs, output, layout=True, **args)
            return output, None, ["%s: %s" % (i, p.error) for i, p in zip(inputs, places) if p.error]
        quiltra.overlay(inputs[0], inputs[1], output, **args)
        return output, None, []
    except Exception as e:  # a task reports, it does not crash the run
        return output, "%s: %s" % (inputs[0] if kind == "watermark" else os.path.dirname(inputs[0]), e), []


def run_batch(batch):
    """Several jobs in one task: a watermark of a small photo takes a few
    milliseconds, about what the scheduler spends on a task."""
    return [run_job(j) for j in batch]


def batches(jobs, workers):
    """About four batches per worker thread, so that a slow batch at the
    end leaves little idle time; consecutive jobs stay together."""
    count = min(len(jobs), 4 * workers)
    size = -(-len(jobs) // count) if count else 1
    return [jobs[i:i + size] for i in range(0, len(jobs), size)]


def run_jobs(client, jobs):
    """Runs the jobs that are not current on client (None: in this process,
    one after another). Returns (done, failed, skipped, left out) with
    failed and left out lists of messages."""
    todo = [j for j in jobs if not is_current(j[1], j[2])]
    skipped = len(jobs) - len(todo)
    failed, left_out, done = [], [], 0
    if client is None:
        results = map(run_job, todo)
    else:
        from distributed import as_completed
        threads = sum(client.nthreads().values()) or 1
        # Keys name the first output of a batch, so that logs say which job
        # is which, and are unique: a key the scheduler still knows would
        # return its old result.
        run = uuid.uuid4().hex
        futures = [client.submit(run_batch, b, key="%s-%s-%s" % (b[0][0], b[0][1], run), retries=0)
                   for b in batches(todo, threads)]
        results = (r for f in as_completed(futures) for r in f.result())
    for output, error, skips in results:
        if error is None:
            done += 1
        else:
            failed.append(error)
        left_out.extend(skips)
    return done, sorted(failed), skipped, sorted(left_out)


# Dask starts its workers with MALLOC_TRIM_THRESHOLD_=65536, so that glibc
# hands freed memory back at once. Each job here allocates and frees
# image-sized blocks, which then come back as fresh pages every time: a
# sheet job spent 2.5 times the system time of the same call in a plain
# loop. The local workers get glibc's largest dynamic thresholds instead
# (workers of a cluster given by --scheduler keep their own environment).
WORKER_ENVIRON = {"MALLOC_TRIM_THRESHOLD_": str(256 << 20), "MALLOC_MMAP_THRESHOLD_": str(32 << 20)}


def local_cluster(workers, threads_per_worker):
    import dask
    from distributed import LocalCluster
    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ"), **WORKER_ENVIRON)
    dask.config.set({"distributed.nanny.pre-spawn-environ": environ})
    return LocalCluster(n_workers=workers, threads_per_worker=threads_per_worker, processes=True,
                        dashboard_address=None, silence_logs=logging.ERROR)


def connect(args):
    """(client, cluster or None) for the options."""
    from distributed import Client
    if args.scheduler:
        return Client(args.scheduler), None
    cluster = local_cluster(args.workers, args.threads_per_worker)
    return Client(cluster), cluster


def plan(args, src, out):
    if args.mode == "sheets":
        return plan_sheets(src, out, args.columns, args.cell, args.ext)
    if not args.logo:
        raise SystemExit("watermark: --logo FILE is required")
    return plan_watermarks(src, out, args.logo, args.x, args.y, args.opacity)


def bench(args):
    """Jobs per second: a plain loop, then 1, 2 and 4 local workers, each
    run into a fresh output folder so nothing is skipped. Cluster start-up
    is timed apart."""
    from distributed import Client
    rows = []
    with tempfile.TemporaryDirectory(prefix="quiltra-dask-bench-") as tmp:
        def timed(client, tag):
            best = None
            for r in range(args.runs):
                out = os.path.join(tmp, "%s-%d" % (tag, r))
                jobs = plan(args, args.src, out)
                t0 = time.perf_counter()
                done, failed, _, _ = run_jobs(client, jobs)
                dt = time.perf_counter() - t0
                if failed or done != len(jobs):
                    raise SystemExit("bench: %d jobs failed: %s" % (len(failed), failed[:1]))
                best = dt if best is None else min(best, dt)
            return len(jobs), best

        n, loop = timed(None, "loop")
        rows.append(("plain loop", 0.0, loop))
        for workers in (1, 2, 4):
            t0 = time.perf_counter()
            cluster = local_cluster(workers, 1)
            client = Client(cluster)
            start = time.perf_counter() - t0
            try:
                _, dt = timed(client, "w%d" % workers)
            finally:
                client.close()
                cluster.close()
            rows.append(("%d worker%s" % (workers, "s" if workers > 1 else ""), start, dt))
    print("%d %s jobs from %s, best of %d runs, %d usable CPUs\n" % (
        n, args.mode, args.src, args.runs, usable_cpus()))
    print("| | cluster start | time | jobs per second | against the plain loop |")
    print("|---|---|---|---|---|")
    for name, start, dt in rows:
        print("| %s | %s | %.2f s | %.1f | %.2f |" % (
            name, "%.2f s" % start if start else "-", dt, n / dt, loop / dt))
    return 0


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog=__doc__.split("\n\n", 1)[1])
    p.add_argument("command", choices=["sheets", "watermark", "bench"])
    p.add_argument("rest", nargs="+", help="SRC OUT (bench: MODE SRC)")
    p.add_argument("--scheduler", metavar="ADDRESS", help="a running scheduler, e.g. tcp://host:8786")
    p.add_argument("--workers", type=int, default=min(usable_cpus(), 8),
                   help="local worker processes (default: usable CPUs, at most 8)")
    p.add_argument("--threads-per-worker", type=int, default=1)
    p.add_argument("--columns", type=int, default=8)
    p.add_argument("--cell", type=int, default=256)
    p.add_argument("--ext", default="jpg", choices=["jpg", "png", "bmp"], help="sheet format")
    p.add_argument("--logo", metavar="FILE")
    p.add_argument("--x", type=int, default=16)
    p.add_argument("--y", type=int, default=16)
    p.add_argument("--opacity", type=float, default=0.6)
    p.add_argument("--runs", type=int, default=3, help="bench: runs per setting, best kept")
    args = p.parse_args(argv)
    if args.command == "bench":
        if len(args.rest) != 2 or args.rest[0] not in ("sheets", "watermark"):
            p.error("bench: expected MODE SRC, MODE one of sheets, watermark")
        args.mode, args.src = args.rest
    else:
        if len(args.rest) != 2:
            p.error("%s: expected SRC OUT" % args.command)
        args.mode = args.command
        args.src, args.out = args.rest
    if args.workers < 1 or args.threads_per_worker < 1:
        p.error("--workers and --threads-per-worker must be at least 1")
    return args


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)
    if args.command == "bench":
        return bench(args)
    if not os.path.isdir(args.src):
        print("%s: not a folder" % args.src, file=sys.stderr)
        return 2
    jobs = plan(args, args.src, args.out)
    client, cluster = connect(args)
    try:
        done, failed, skipped, left_out = run_jobs(client, jobs)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    print("jobs: %d done, %d failed, %d skipped" % (done, len(failed), skipped))
    for message in failed:
        print("  failed: " + message)
    for message in left_out:
        print("  left out: " + message)
    return 1 if failed else 3 if left_out else 0


if __name__ == "__main__":
    sys.exit(main())
