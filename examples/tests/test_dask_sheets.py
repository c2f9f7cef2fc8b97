"""examples/dask_sheets.py on a LocalCluster of two worker processes, over a
small generated tree of photos: every output byte for byte as the binding
writes it when called directly (upright, area filter), a broken photo left
out of its sheet and named, a broken photo that fails its own watermark job
only, and reruns that skip outputs newer than their inputs.

Run by CTest with the binding's environment (PYTHONPATH, QUILTRA_LIBRARY);
as a script it exits 77 when everything was skipped (no dask.distributed)."""

import ctypes
import os
import random
import subprocess
import sys
import tempfile
import unittest

import quiltra

EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "dask_sheets.py")

try:
    import distributed
except ImportError:
    distributed = None
NEEDS_DASK = unittest.skipIf(distributed is None,
                             "dask.distributed is not importable by %s (Debian: apt-get install "
                             "python3-distributed)" % sys.executable)


def write_png(path, width, height, seed):
    """A noisy RGBA image, written by the codec the library exports."""
    lib = quiltra.load()
    lib.stbi_write_png.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                   ctypes.c_char_p, ctypes.c_int]
    rng = random.Random(seed)
    data = bytes(rng.randrange(256) for _ in range(width * height * 4))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    assert lib.stbi_write_png(os.fsencode(path), width, height, 4, data, width * 4)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def run_example(*args):
    """(exit status, stdout) of the example run as a user runs it."""
    p = subprocess.run([sys.executable, EXAMPLE] + [str(a) for a in args],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    return p.returncode, p.stdout + p.stderr


# src/a: three photos, src/b/c: two, src itself: one, src/d: two and a
# broken one between them.
PHOTOS = {"a": [(40, 30), (24, 36), (50, 50)], os.path.join("b", "c"): [(30, 20), (20, 30)],
          ".": [(33, 17)], "d": [(16, 16), (18, 12)]}


@NEEDS_DASK
class DaskSheets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="quiltra-dask-")
        cls.src = os.path.join(cls.tmp.name, "src")
        seed = 1
        for folder, sizes in PHOTOS.items():
            for n, (w, h) in enumerate(sizes):
                write_png(os.path.join(cls.src, folder, "p%d.png" % n), w, h, seed)
                seed += 1
        with open(os.path.join(cls.src, "d", "p0b.png"), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n not really")
        cls.logo = os.path.join(cls.tmp.name, "logo.png")
        write_png(cls.logo, 12, 8, 99)
        # One shared cluster for the runs given --scheduler.
        cls.cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                               dashboard_address=None, silence_logs=40)
        cls.address = cls.cluster.scheduler_address

    @classmethod
    def tearDownClass(cls):
        cls.cluster.close()
        cls.tmp.cleanup()

    def photos(self, folder):
        d = os.path.join(self.src, folder)
        return [os.path.join(d, n) for n in sorted(os.listdir(d)) if n.endswith(".png")]

    def test_sheets_match_the_serial_result_and_reruns_skip(self):
        out = os.path.join(self.tmp.name, "sheets")
        ref = os.path.join(self.tmp.name, "sheets-ref")
        rc, text = run_example("sheets", self.src, out, "--workers", 2, "--columns", 2, "--cell", 24)
        self.assertEqual(rc, 3, text)
        self.assertIn("jobs: 4 done, 0 failed, 0 skipped", text)
        self.assertIn("left out: %s: " % os.path.join(self.src, "d", "p0b.png"), text)

        for folder in PHOTOS:
            want = os.path.join(ref, folder, "sheet.jpg")
            os.makedirs(os.path.dirname(want), exist_ok=True)
            quiltra.grid(self.photos(folder), want, columns=2, cell=24, orient=True, filter="area",
                         shrink_on_load=True, skip_unreadable=True)
            got = os.path.normpath(os.path.join(out, folder, "sheet.jpg"))
            self.assertEqual(read(got), read(want), folder)

        # Rerun: everything is current and skipped.
        rc, text = run_example("sheets", self.src, out, "--scheduler", self.address,
                               "--columns", 2, "--cell", 24)
        self.assertEqual(rc, 0, text)
        self.assertIn("jobs: 0 done, 0 failed, 4 skipped", text)

        # An input newer than its sheet remakes that sheet only. The sheet is
        # made older than its inputs (never an input newer than now), so the
        # remade sheet differs from it however fast the run is.
        sheet = os.path.join(out, "a", "sheet.jpg")
        earlier = min(os.stat(p).st_mtime_ns for p in self.photos("a")) - 10 * 10**9
        os.utime(sheet, ns=(earlier, earlier))
        rc, text = run_example("sheets", self.src, out, "--scheduler", self.address,
                               "--columns", 2, "--cell", 24)
        self.assertEqual(rc, 0, text)
        self.assertIn("jobs: 1 done, 0 failed, 3 skipped", text)
        self.assertNotEqual(os.stat(sheet).st_mtime_ns, earlier)

    def test_watermarks_match_the_serial_result(self):
        out = os.path.join(self.tmp.name, "marked")
        rc, text = run_example("watermark", self.src, out, "--logo", self.logo,
                               "--scheduler", self.address, "--x", 3, "--y", -2, "--opacity", 0.5)
        self.assertEqual(rc, 1, text)
        self.assertIn("jobs: 8 done, 1 failed, 0 skipped", text)
        self.assertIn("failed: %s: " % os.path.join(self.src, "d", "p0b.png"), text)
        ref = os.path.join(self.tmp.name, "marked-ref.png")
        for folder in PHOTOS:
            for photo in self.photos(folder):
                name = os.path.normpath(os.path.join(out, folder, os.path.basename(photo)))
                if photo.endswith("p0b.png"):
                    self.assertFalse(os.path.exists(name))
                    continue
                quiltra.overlay(photo, self.logo, ref, x=3, y=-2, opacity=0.5, orient=True,
                                anchor="bottom-right", clip=True)
                self.assertEqual(read(name), read(ref), photo)

        # A logo newer than the outputs makes every photo's job stale: the
        # outputs are dated back rather than the logo forward.
        earlier = os.stat(self.logo).st_mtime_ns - 10 * 10**9
        for r, _, fs in os.walk(out):
            for f in fs:
                os.utime(os.path.join(r, f), ns=(earlier, earlier))
        rc, text = run_example("watermark", self.src, out, "--logo", self.logo,
                               "--scheduler", self.address, "--x", 3, "--y", -2, "--opacity", 0.5)
        self.assertIn("jobs: 8 done, 1 failed, 0 skipped", text)


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.testsRun == len(result.skipped) else 0)
