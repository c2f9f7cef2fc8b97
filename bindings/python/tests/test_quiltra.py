"""The Python binding against the built library (QUILTRA_LIBRARY names it).

Fixtures are written, and outputs read back, through the codec functions
that the library exports under their own names."""

import ctypes
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import quiltra

LIB = quiltra.load()
LIB.stbi_write_png.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                               ctypes.c_char_p, ctypes.c_int]
LIB.stbi_load.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                          ctypes.POINTER(ctypes.c_int), ctypes.c_int]
LIB.stbi_load.restype = ctypes.POINTER(ctypes.c_ubyte)
LIB.stbi_image_free.argtypes = [ctypes.c_void_p]


def write_png(path, width, height, pixel):
    data = bytes(pixel) * (width * height)
    assert LIB.stbi_write_png(os.fsencode(path), width, height, 4, data, width * 4)
    return path


def load(path):
    """(width, height, RGBA bytes) of a written file."""
    w, h, n = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
    p = LIB.stbi_load(os.fsencode(path), ctypes.byref(w), ctypes.byref(h), ctypes.byref(n), 4)
    if not p:
        raise AssertionError("cannot load %r" % (path,))
    try:
        return w.value, h.value, bytes(p[: w.value * h.value * 4])
    finally:
        LIB.stbi_image_free(p)


def pixel(image, x, y):
    w, _, data = image
    i = (y * w + x) * 4
    return tuple(data[i : i + 4])


class Binding(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quiltra-py-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.base = write_png(self.p("base.png"), 2, 2, (200, 100, 50, 255))
        self.top = write_png(self.p("top.png"), 1, 1, (0, 0, 255, 255))

    def p(self, name):
        return os.path.join(self.dir, name)

    def test_operations_accept_every_path_type_and_return_none(self):
        kinds = [str, os.fsencode, pathlib.Path]
        for kind in kinds:
            with self.subTest(kind=kind.__name__):
                out = self.p("out-%s.png" % kind.__name__)
                self.assertIsNone(quiltra.overlay(kind(self.base), kind(self.top), kind(out),
                                                  x=1, y=1, opacity=0.5))
                self.assertEqual(pixel(load(out), 1, 1), (100, 50, 153, 255))
                self.assertIsNone(quiltra.blend(kind(self.base), kind(self.top), kind(out), alpha=0.25))
                self.assertEqual(pixel(load(out), 0, 0), (150, 75, 101, 255))
                self.assertEqual(pixel(load(out), 1, 0), (150, 75, 38, 191))
                self.assertIsNone(quiltra.concat([kind(self.base), kind(self.top)], kind(out)))
                self.assertEqual(load(out)[:2], (3, 2))
                self.assertIsNone(quiltra.concat((kind(self.base), kind(self.top)), kind(out), vertical=True))
                self.assertEqual(load(out)[:2], (2, 3))
                self.assertIsNone(quiltra.grid(iter([kind(self.base)] * 3), kind(out), columns=2, cell=4))
                self.assertEqual(load(out)[:2], (8, 8))

    def test_version_is_the_headers(self):
        header = pathlib.Path(__file__).resolve().parents[3] / "include" / "quiltra.h"
        match = re.search(r'#define QUILTRA_VERSION_STRING "([^"]+)"', header.read_text())
        self.assertEqual(quiltra.__version__, match.group(1))

    def test_defaults(self):
        out = self.p("d.png")
        quiltra.overlay(self.base, self.top, out)  # x 0, y 0, opacity 1
        self.assertEqual(pixel(load(out), 0, 0), (0, 0, 255, 255))
        quiltra.blend(self.base, self.top, out)  # alpha 0.5
        self.assertEqual(pixel(load(out), 0, 0), (100, 50, 153, 255))
        quiltra.grid([self.top], out)  # 4 columns of 256
        self.assertEqual(load(out)[:2], (1024, 256))

    def test_paths_are_passed_byte_for_byte(self):
        raw = os.path.join(os.fsencode(self.dir), b"caf\xe9 \xff.png")  # not UTF-8
        quiltra.concat([self.base], raw)
        self.assertTrue(os.path.exists(raw))
        # The same bytes spelled as a str with the file-system encoding.
        quiltra.blend(os.fsdecode(raw), self.top, self.p("b.png"))
        missing = os.path.join(os.fsencode(self.dir), b"\xfe.png")
        with self.assertRaises(quiltra.Error) as cm:
            quiltra.overlay(missing, self.top, self.p("o.png"))
        self.assertEqual(os.fsencode(str(cm.exception)), b"cannot read " + missing)

    def test_library_failures_raise_error_with_its_text(self):
        missing, nodir = self.p("missing.png"), self.p("no/dir/out.png")
        cases = [
            (lambda: quiltra.overlay(missing, self.top, self.p("o.png")), "cannot read " + missing),
            (lambda: quiltra.blend(self.base, self.top, nodir), "blend: cannot write " + nodir),
            (lambda: quiltra.concat([], self.p("o.png")), "concat: count must be >= 1"),
            (lambda: quiltra.concat([self.base, missing], self.p("o.png")), "cannot read " + missing),
            (lambda: quiltra.grid([self.base], self.p("o.png"), columns=0), "grid: columns must be >= 1"),
            (lambda: quiltra.grid([self.base], self.p("o.png"), cell=-5), "grid: cell_size must be > 0"),
        ]
        for call, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(quiltra.Error) as cm:
                    call()
                self.assertEqual(str(cm.exception), text)
        self.assertFalse(os.path.exists(self.p("o.png")))

    def test_bad_arguments_raise_before_the_library_runs(self):
        out = self.p("o.png")
        cases = [
            (TypeError, lambda: quiltra.overlay(None, self.top, out)),
            (TypeError, lambda: quiltra.concat([self.base, None], out)),
            (TypeError, lambda: quiltra.concat(self.base, out)),  # one path, not a list
            (TypeError, lambda: quiltra.overlay(self.base, self.top, out, x=1.5)),
            (TypeError, lambda: quiltra.blend(self.base, self.top, out, alpha="0.5")),
            (ValueError, lambda: quiltra.overlay(self.base + "\0x", self.top, out)),
            (ValueError, lambda: quiltra.overlay(self.base, self.top, out, x=2**31)),
            (ValueError, lambda: quiltra.grid([self.base], out, cell=-(2**31) - 1)),
            (ValueError, lambda: quiltra.blend(self.base, self.top, out, alpha=float("nan"))),
            (ValueError, lambda: quiltra.overlay(self.base, self.top, out, opacity=float("inf"))),
        ]
        for error, call in cases:
            with self.subTest(error=error.__name__):
                self.assertRaises(error, call)
        self.assertFalse(os.path.exists(out))


class Loading(unittest.TestCase):
    """Run in child interpreters, each with its own search."""

    def child(self, code, env_updates, cwd=None):
        env = dict(os.environ)
        env.update(env_updates)
        for k, v in list(env.items()):
            if v is None:
                del env[k]
        return subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd,
                              capture_output=True, text=True)

    def test_explicit_path_and_beside_the_module(self):
        built = os.environ["QUILTRA_LIBRARY"]
        with tempfile.TemporaryDirectory(prefix="quiltra-py-") as d:
            pkg = os.path.join(d, "quiltra")
            shutil.copytree(os.path.dirname(quiltra.__file__), pkg,
                            ignore=shutil.ignore_patterns("__pycache__", "*.so*"))
            code = "import quiltra; print(quiltra.load()._name)"
            # Nothing beside the module, nothing in the environment: the
            # error lists every place it tried.
            r = self.child(code, {"PYTHONPATH": d, "QUILTRA_LIBRARY": "/nonexistent/libquiltra.so"}, d)
            if r.returncode == 0:
                self.skipTest("a libquiltra is installed on this system: " + r.stdout.strip())
            self.assertIn("quiltra.LibraryNotFound: cannot load the quiltra library; looked at:", r.stderr)
            for where in ("QUILTRA_LIBRARY: /nonexistent/libquiltra.so", "beside the module: " + pkg,
                          "system loader: libquiltra.so.0"):
                self.assertIn(where, r.stderr)
            # Beside the module.
            os.symlink(built, os.path.join(pkg, "libquiltra.so.0"))
            r = self.child(code, {"PYTHONPATH": d, "QUILTRA_LIBRARY": None}, d)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.strip(), os.path.join(pkg, "libquiltra.so.0"))
            # An explicit path wins over everything.
            r = self.child("import quiltra; print(quiltra.load(%r)._name)" % built,
                           {"PYTHONPATH": d, "QUILTRA_LIBRARY": "/nonexistent/libquiltra.so"}, d)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.strip(), built)

    def test_library_not_found_is_an_error_and_an_os_error(self):
        self.assertTrue(issubclass(quiltra.LibraryNotFound, quiltra.Error))
        self.assertTrue(issubclass(quiltra.LibraryNotFound, OSError))


if __name__ == "__main__":
    unittest.main()
