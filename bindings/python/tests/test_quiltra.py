"""The Python binding against the built library (QUILTRA_LIBRARY names it).

Fixtures are written, and outputs read back, through the codec functions
that the library exports under their own names."""

import ctypes
import errno
import io
import os
import pathlib
import pickle
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

import quiltra

try:
    import numpy
except ImportError:
    numpy = None
NO_NUMPY = "numpy is not installed for this interpreter (Debian: python3-numpy)"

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
            (TypeError, lambda: quiltra.concat(quiltra.Data(b"x"), out)),
            (TypeError, lambda: quiltra.overlay(bytearray(b"x"), self.top, out)),  # unwrapped
            (TypeError, lambda: quiltra.overlay(io.StringIO("x"), self.top, out)),
            (TypeError, lambda: quiltra.overlay(self.base, self.top, 3)),
            (TypeError, lambda: quiltra.overlay(self.base, self.top, out, shade=1)),
            (TypeError, lambda: quiltra.overlay(self.base, self.top, out, quality=5, jpeg_quality=5)),
            (TypeError, lambda: quiltra.Data(5)),
            (ValueError, lambda: quiltra.overlay(self.base, self.top, out, format="gif")),
            (ValueError, lambda: quiltra.overlay(self.base, self.top, out, background="#12345")),
            (ValueError, lambda: quiltra.overlay(self.base, self.top, out, background=(256, 0, 0))),
            (ValueError, lambda: quiltra.overlay(self.base, self.top, out, background=2**32)),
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


def raw(result):
    """(width, height, bytes) of a format="rgba" result, either form."""
    if isinstance(result, tuple):
        return result
    h, w, _ = result.shape
    return w, h, result.tobytes()


class Memory(unittest.TestCase):
    """Images from and to memory against the same jobs on files."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quiltra-py-")
        self.addCleanup(shutil.rmtree, self.dir)
        png = write_png(self.p("f.png"), 3, 2, (10, 200, 30, 255))
        quiltra.concat([png], self.p("f.jpg"))
        quiltra.concat([png], self.p("f.bmp"))
        self.files = {"png": png, "jpeg": self.p("f.jpg"), "bmp": self.p("f.bmp")}
        self.top = write_png(self.p("top.png"), 2, 2, (0, 0, 255, 128))

    def p(self, name):
        return os.path.join(self.dir, name)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_memory_inputs_equal_file_inputs(self):
        def opened(path):
            f = open(path, "rb")
            self.addCleanup(f.close)
            return f
        kinds = {
            "Data(bytes)": lambda p: quiltra.Data(self.read(p)),
            "Data(bytearray)": lambda p: quiltra.Data(bytearray(self.read(p))),
            "Data(memoryview slice)": lambda p: quiltra.Data(memoryview(b"xx" + self.read(p))[2:]),
            "Data(strided memoryview)": lambda p: quiltra.Data(memoryview(bytes(
                b for c in self.read(p) for b in (c, 0)))[::2]),
            "BytesIO": lambda p: io.BytesIO(self.read(p)),
            "open file": opened,
        }
        for fmt, path in self.files.items():
            expected = quiltra.blend(path, self.top, format="png", alpha=0.3)
            for kind, make in kinds.items():
                with self.subTest(format=fmt, kind=kind):
                    self.assertEqual(quiltra.blend(make(path), make(self.top), format="png",
                                                   alpha=0.3), expected)
        # A file object is read from where it stands.
        f = io.BytesIO(b"junk" + self.read(self.files["png"]))
        f.seek(4)
        self.assertEqual(quiltra.probe(f), (3, 2, "png"))

    def test_memory_inputs_in_messages(self):
        with self.assertRaises(quiltra.FormatError) as cm:
            quiltra.concat([self.files["png"], quiltra.Data(b"not an image")])
        self.assertEqual(str(cm.exception), "unsupported image format: <memory #1>")
        # Image bytes passed bare are a path; the error says what to do.
        with self.assertRaisesRegex(ValueError, r"embedded null byte \(image bytes\? wrap them in quiltra\.Data\)"):
            quiltra.probe(self.read(self.files["png"]))

    def test_bytes_out_equal_the_written_file(self):
        for fmt, ext in (("jpeg", "jpg"), ("jpg", "jpeg"), ("png", "png"), ("bmp", "bmp"),
                         (None, "jpg")):  # no format: the photo's, the base of overlay
            with self.subTest(format=fmt):
                path = self.p("out." + ext)
                self.assertIsNone(quiltra.overlay(self.files["jpeg"], self.top, path, x=2, y=1))
                written = self.read(path)
                self.assertEqual(quiltra.overlay(self.files["jpeg"], self.top, x=2, y=1, format=fmt),
                                 written)
                sink = io.BytesIO()
                self.assertIsNone(quiltra.overlay(self.files["jpeg"], self.top, sink, x=2, y=1,
                                                  format=fmt))
                self.assertEqual(sink.getvalue(), written)
                with open(self.p("sink"), "wb", buffering=0) as f:  # a raw file: writes may be short
                    quiltra.overlay(self.files["jpeg"], self.top, f, x=2, y=1, format=fmt)
                self.assertEqual(self.read(self.p("sink")), written)
        # format= also overrides a path's extension.
        quiltra.concat([self.top], self.p("named.png"), format="bmp")
        self.assertEqual(self.read(self.p("named.png"))[:2], b"BM")

    def test_raw_pixels_round_trip(self):
        quiltra.blend(self.files["png"], self.top, self.p("b.png"), alpha=0.3)
        expected = load(self.p("b.png"))
        for numpy_there in (True, False):
            with self.subTest(numpy=numpy_there):
                saved = quiltra._numpy_module
                if not numpy_there:
                    quiltra._numpy_module = False  # as if numpy could not be imported
                try:
                    result = quiltra.blend(self.files["png"], self.top, format="rgba", alpha=0.3)
                finally:
                    quiltra._numpy_module = saved
                if numpy_there and numpy is not None:
                    self.assertIsInstance(result, numpy.ndarray)
                else:
                    self.assertIsInstance(result, tuple)
                self.assertEqual(raw(result), expected)
        w, h, pixels = expected
        padded = b"".join(pixels[y * 4 * w:(y + 1) * 4 * w] + b"\xee" * 8 for y in range(h))
        for data in (quiltra.Data(pixels, w, h), quiltra.Data(bytearray(padded), w, h, 4 * w + 8)):
            with self.subTest(data=data):
                self.assertEqual(raw(quiltra.concat([data], format="rgba")), expected)
                self.assertEqual(quiltra.concat([data], format="png"),
                                 quiltra.concat([self.p("b.png")], format="png"))
        sink = io.BytesIO()
        quiltra.concat([quiltra.Data(pixels, w, h)], sink, format="rgba")
        self.assertEqual(sink.getvalue(), pixels)
        with self.assertRaises(quiltra.ArgumentError):
            quiltra.concat([quiltra.Data(pixels[:-1], w, h)], format="png")  # one byte short
        with self.assertRaises(quiltra.ArgumentError):
            quiltra.concat([self.top], self.p("raw.rgba"), format="rgba")  # memory only

    @unittest.skipIf(numpy is None, NO_NUMPY)
    def test_numpy_arrays(self):
        h, w = 3, 5
        rgba = numpy.arange(h * w * 4, dtype=numpy.uint8).reshape(h, w, 4)
        as_data = quiltra.Data(rgba.tobytes(), w, h)
        expected = quiltra.concat([as_data], format="png")
        self.assertEqual(quiltra.concat([rgba], format="png"), expected)
        out = quiltra.concat([rgba], format="rgba")
        self.assertEqual((out.shape, out.dtype, out.flags.writeable), ((h, w, 4), numpy.uint8, True))
        self.assertTrue((out == rgba).all())
        # (h, w, 3) gains opaque alpha.
        opaque = rgba.copy()
        opaque[..., 3] = 255
        self.assertTrue((quiltra.concat([numpy.ascontiguousarray(rgba[..., :3])], format="rgba")
                         == opaque).all())
        # Views: padded rows are taken as they are, other layouts copied.
        wide = numpy.zeros((h, w + 3, 4), numpy.uint8)
        wide[:, 1:w + 1] = rgba
        for name, view, want in (("row stride", wide[:, 1:w + 1], rgba),
                                 ("columns reversed", rgba[:, ::-1], rgba[:, ::-1]),
                                 ("Fortran order", numpy.asfortranarray(rgba), rgba),
                                 ("rgb view", rgba[..., :3], opaque)):
            with self.subTest(view=name):
                self.assertTrue((quiltra.concat([view], format="rgba") == want).all())
        self.assertEqual(quiltra.probe(rgba), (w, h, "rgba"))
        for bad, error in ((rgba.astype(numpy.uint16), TypeError), (rgba[..., 0], TypeError),
                           (rgba[:, :, :2], TypeError), (rgba[:0], ValueError)):
            with self.subTest(bad=bad.shape):
                self.assertRaises(error, quiltra.concat, [bad])


class Errors(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quiltra-py-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.png = write_png(self.p("a.png"), 2, 2, (1, 2, 3, 255))

    def p(self, name):
        return os.path.join(self.dir, name)

    def test_every_error_class(self):
        text = self.p("text.png")
        with open(text, "w") as f:
            f.write("hello, not an image\n")
        cut = self.p("cut.png")
        with open(self.png, "rb") as f, open(cut, "wb") as g:
            g.write(f.read()[:60])
        missing, nodir = self.p("missing.png"), self.p("no/dir/out.png")
        # (call, class, also, errno, message or its start)
        cases = [
            (lambda: quiltra.probe(missing), quiltra.ReadError, FileNotFoundError, errno.ENOENT,
             "cannot read " + missing),
            (lambda: quiltra.concat([self.dir]), quiltra.ReadError, IsADirectoryError, errno.EISDIR,
             "cannot read " + self.dir),
            (lambda: quiltra.blend(self.png, self.png, nodir), quiltra.WriteError, FileNotFoundError,
             errno.ENOENT, "blend: cannot write " + nodir),
            (lambda: quiltra.concat([text]), quiltra.FormatError, None, None,
             "unsupported image format: " + text),
            (lambda: quiltra.concat([cut]), quiltra.DecodeError, None, None, "cannot decode " + cut + " ("),
            (lambda: quiltra.concat([]), quiltra.ArgumentError, ValueError, None,
             "concat: count must be >= 1"),
            (lambda: quiltra.concat([self.png], quality=101), quiltra.ArgumentError, ValueError, None, ""),
            (lambda: quiltra.grid([self.png], columns=4, cell=2**30), quiltra.OutOfMemory, MemoryError,
             None, "grid: out of memory"),
        ]
        if os.geteuid() != 0:  # root reads everything
            locked = self.p("locked.png")
            shutil.copy(self.png, locked)
            os.chmod(locked, 0)
            cases.append((lambda: quiltra.probe(locked), quiltra.ReadError, PermissionError,
                          errno.EACCES, "cannot read " + locked))
        for call, cls, also, err, message in cases:
            with self.subTest(cls=cls.__name__, message=message):
                with self.assertRaises(cls) as cm:
                    call()
                e = cm.exception
                self.assertIsInstance(e, quiltra.Error)
                self.assertEqual(e.code, cls.code)
                if also is not None:
                    self.assertIsInstance(e, also)
                self.assertTrue(str(e).startswith(message), str(e))
                if issubclass(cls, OSError):
                    self.assertEqual((e.errno, e.strerror), (err, os.strerror(err)))
                copy = pickle.loads(pickle.dumps(e))
                self.assertEqual((type(copy), str(copy), getattr(copy, "errno", None)),
                                 (type(e), str(e), getattr(e, "errno", None)))
        self.assertTrue(issubclass(quiltra.ReadError, OSError) and issubclass(quiltra.WriteError, OSError))

    def test_errors_are_per_thread(self):
        failures = []

        def failing():
            for _ in range(50):
                try:
                    quiltra.probe(self.p("missing.png"))
                except FileNotFoundError as e:
                    if str(e) != "cannot read " + self.p("missing.png"):
                        failures.append(str(e))

        def working():
            for _ in range(50):
                if quiltra.probe(self.png) != (2, 2, "png"):
                    failures.append("probe")
                quiltra.concat([self.png], format="bmp")

        threads = [threading.Thread(target=f) for f in (failing, working, failing, working)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])


class Options(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quiltra-py-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.photo = quiltra.Data(bytes(((x * 7 + y * 13) % 256 for y in range(32) for x in range(32 * 4))),
                                  32, 32)
        self.small = write_png(os.path.join(self.dir, "s.png"), 1, 1, (0, 0, 255, 128))
        self.big = write_png(os.path.join(self.dir, "b.png"), 2, 2, (9, 9, 9, 255))

    def test_jpeg_quality_and_png_effort(self):
        q = {n: quiltra.concat([self.photo], format="jpeg", quality=n) for n in (10, 50, 95)}
        self.assertLess(len(q[10]), len(q[95]))
        self.assertEqual(quiltra.concat([self.photo], format="jpeg", jpeg_quality=50), q[50])
        self.assertEqual(quiltra.concat([self.photo], format="jpeg", quality=0),
                         quiltra.concat([self.photo], format="jpeg"))  # 0: the default 90
        pngs = [quiltra.concat([self.photo], format="png", png_effort=e) for e in (1, 16)]
        decoded = [raw(quiltra.concat([quiltra.Data(p)], format="rgba")) for p in pngs]
        self.assertEqual(decoded[0], decoded[1])

    def test_background_and_flatten(self):
        forms = (0xFF000080, "#ff000080", "#FF000080", (255, 0, 0, 128))
        for bg in forms:
            with self.subTest(background=bg):
                w, h, px = raw(quiltra.concat([self.big, self.small], format="rgba", background=bg))
                self.assertEqual((w, h), (3, 2))
                self.assertEqual(px[(1 * w + 2) * 4:(1 * w + 3) * 4], bytes((255, 0, 0, 128)))
        for bg in ("#ff0000", (255, 0, 0)):  # alpha defaults to opaque
            w, _, px = raw(quiltra.concat([self.big, self.small], format="rgba", background=bg))
            self.assertEqual(px[(1 * w + 2) * 4:(1 * w + 3) * 4], bytes((255, 0, 0, 255)))
        # (0, 0, 255, 128) over opaque white: 255 * 127/255 = 127 exactly.
        _, _, px = raw(quiltra.concat([self.small], format="rgba", background="#ffffff", flatten=True))
        self.assertEqual(px, bytes((127, 127, 255, 255)))

    def test_metadata_and_colour(self):
        # A JPEG with an EXIF block (orientation 6, a copyright) after SOI.
        tiff = (b"MM\0\x2a\0\0\0\x08\0\x02" + b"\x01\x12\0\x03\0\0\0\x01\0\x06\0\0"
                + b"\x82\x98\0\x02\0\0\0\x08\0\0\0\x26" + b"\0\0\0\0" + b"(c) Ada\0")
        jpeg = quiltra.concat([self.photo], format="jpeg")
        photo = quiltra.Data(jpeg[:2] + b"\xff\xe1" + (len(tiff) + 8).to_bytes(2, "big") + b"Exif\0\0" + tiff
                             + jpeg[2:])
        plain = quiltra.resize(photo, width=16, format="jpeg")
        kept = quiltra.resize(photo, width=16, format="jpeg", metadata="keep")
        self.assertNotIn(b"(c) Ada", plain)
        self.assertIn(b"(c) Ada", kept)
        self.assertEqual(quiltra.resize(photo, width=16, format="jpeg", metadata=quiltra.METADATA_KEEP), kept)
        for colour in ("ignore", "keep", "srgb", "auto", quiltra.COLOUR_SRGB):
            with self.subTest(colour=colour):
                # No profile in the photo: the same bytes whatever the rule.
                self.assertEqual(quiltra.resize(photo, width=16, format="jpeg", colour=colour), plain)
        self.assertEqual(quiltra.resize(photo, width=16, format="jpeg", color="srgb"), plain)
        with self.assertRaisesRegex(quiltra.ArgumentError, "colour: 'p3' is not one of ignore, keep, srgb, auto"):
            quiltra.resize(photo, width=16, colour="p3")

    def test_durable(self):
        out = os.path.join(self.dir, "d.png")
        quiltra.concat([self.big], out, durable=True)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), quiltra.concat([self.big], format="png"))

    def test_probe_every_format(self):
        png = write_png(os.path.join(self.dir, "p.png"), 5, 3, (1, 2, 3, 4))
        for fmt, ext in (("jpeg", "jpg"), ("png", "png"), ("bmp", "bmp")):
            path = os.path.join(self.dir, "p2." + ext)
            quiltra.concat([png], path)
            with open(path, "rb") as f:
                data = f.read()
            for src in (path, pathlib.Path(path), quiltra.Data(data), io.BytesIO(data)):
                with self.subTest(format=fmt, src=type(src).__name__):
                    self.assertEqual(quiltra.probe(src), (5, 3, fmt))
        self.assertEqual(quiltra.probe(quiltra.Data(bytes(24), 3, 2)), (3, 2, "rgba"))
        for hostile in (b"", b"\x89PNG\r\n\x1a\n", b"BM" + bytes(40), b"\xff\xd8\xff" + bytes(10)):
            with self.subTest(hostile=hostile):
                with self.assertRaises(quiltra.Error):
                    quiltra.probe(quiltra.Data(hostile))

    def test_webp_out_and_new_formats_in(self):
        # WebP by format= and by extension; lossless gives the pixels back,
        # and probe names every input format.
        png = write_png(os.path.join(self.dir, "w.png"), 6, 4, (10, 200, 30, 128))
        raw = quiltra.concat([png], format="rgba")
        lossless = quiltra.concat([png], format="webp", webp_lossless=True)
        self.assertEqual(lossless[:4] + lossless[8:12], b"RIFFWEBP")
        self.assertEqual(quiltra.probe(quiltra.Data(lossless)), (6, 4, "webp"))
        back = quiltra.concat([quiltra.Data(lossless)], format="rgba")
        if numpy is not None:
            self.assertTrue((back == raw).all())
        else:
            self.assertEqual(back, raw)
        path = os.path.join(self.dir, "w.webp")
        quiltra.concat([png], path, webp_quality=50)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), quiltra.concat([png], format="webp", webp_quality=50))
        with self.assertRaises(quiltra.ArgumentError):
            quiltra.concat([png], format="webp", webp_quality=101)
        try:
            from PIL import Image
        except ImportError:
            return
        Image.open(path).load()  # Pillow opens what the library wrote
        gif = os.path.join(self.dir, "p.gif")
        Image.new("RGB", (5, 3), (250, 0, 0)).save(gif)
        self.assertEqual(quiltra.probe(gif), (5, 3, "gif"))
        first = quiltra.concat([gif], format="rgba")
        if numpy is not None:
            self.assertEqual(tuple(first[1, 2]), (250, 0, 0, 255))

    def test_unwritable_names_are_refused_before_reading(self):
        missing = os.path.join(self.dir, "missing.png")
        for ext in ("tif", "TIFF", "gif", "avif", "heic", "heif", "jxl", "jp2"):
            out = os.path.join(self.dir, "o." + ext)
            with self.subTest(ext=ext):
                with self.assertRaises(quiltra.ArgumentError) as caught:
                    quiltra.concat([missing], out)
                self.assertEqual(str(caught.exception), "concat: cannot write .%s files: %s" % (ext, out))
                self.assertFalse(os.path.exists(out))
        png = write_png(os.path.join(self.dir, "ok.png"), 2, 2, (1, 2, 3, 255))
        out = os.path.join(self.dir, "named.gif")
        quiltra.concat([png], out, format="png")
        with open(out, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_versions(self):
        self.assertEqual(quiltra.library_version(), quiltra.__version__)
        self.assertNotIsInstance(quiltra.load(), ctypes.PyDLL)  # CDLL calls release the GIL



class Layout(unittest.TestCase):
    """The layout, scaling and orientation keywords, resize, probe_info and
    the placements, against positions worked out by hand."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quiltra-py-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.red = write_png(os.path.join(self.dir, "red.png"), 3, 2, (255, 0, 0, 255))
        self.blue = write_png(os.path.join(self.dir, "blue.png"), 2, 4, (0, 0, 255, 255))

    def test_concat_gap_align_and_placements(self):
        pixels, places = quiltra.concat([self.red, self.blue], format="rgba", gap=2, margin=1,
                                        align="centre", background="#222", layout=True)
        w, h, _ = image = raw(pixels)
        self.assertEqual((w, h), (1 + 3 + 2 + 2 + 1, 1 + 4 + 1))
        self.assertEqual(places, [quiltra.Placement(1, 2, 3, 2, None), quiltra.Placement(6, 1, 2, 4, None)])
        self.assertEqual(pixel(image, 1, 2), (255, 0, 0, 255))
        self.assertEqual(pixel(image, 1, 1), (0x22, 0x22, 0x22, 255))
        self.assertEqual(pixel(image, 6, 1), (0, 0, 255, 255))

    def test_grid_cells_anchor_filter_and_skipping(self):
        missing = os.path.join(self.dir, "missing.png")
        out = os.path.join(self.dir, "sheet.png")
        result, places = quiltra.grid([self.red, missing, self.blue], out, columns=3, cell=(4, 6),
                                      anchor="bottom-right", filter="area", skip_unreadable=True, layout=True)
        self.assertIsNone(result)
        self.assertEqual(load(out)[:2], (12, 6))
        self.assertEqual(places[0], quiltra.Placement(1, 4, 3, 2, None))
        self.assertEqual(places[2], quiltra.Placement(10, 2, 2, 4, None))
        skipped = places[1]
        self.assertEqual(skipped[:4], (0, 0, 0, 0))
        self.assertIsInstance(skipped.error, quiltra.ReadError)
        self.assertEqual(str(skipped.error), "cannot read " + missing)
        with self.assertRaises(FileNotFoundError):
            quiltra.grid([self.red, missing], out)
        with self.assertRaises(quiltra.ArgumentError):
            quiltra.grid([self.red], out, filter=7)
        with self.assertRaisesRegex(ValueError, "filter"):
            quiltra.grid([self.red], out, filter="bicubic")

    def test_overlay_anchor_and_clip(self):
        image = raw(quiltra.overlay(self.blue, self.red, format="rgba", x=1, y=0, anchor="bottom-right", clip=True))
        self.assertEqual(image[:2], (2, 4))
        # red's right edge 1 px left of blue's: only its column 0 lands, at x = 0
        self.assertEqual(pixel(image, 0, 3), (255, 0, 0, 255))
        self.assertEqual(pixel(image, 1, 3), (0, 0, 255, 255))
        self.assertEqual(pixel(image, 0, 1), (0, 0, 255, 255))

    def test_resize(self):
        photo = quiltra.Data(bytes(i % 251 for i in range(40 * 20 * 4)), 40, 20)
        self.assertEqual(raw(quiltra.resize(photo, None, 10, 10, format="rgba"))[:2], (10, 5))
        self.assertEqual(raw(quiltra.resize(photo, None, height=4, format="rgba"))[:2], (8, 4))
        padded = raw(quiltra.resize(photo, None, 10, 10, pad=True, anchor="top", format="rgba"))
        self.assertEqual(padded[:2], (10, 10))
        self.assertEqual(pixel(padded, 0, 9), (0, 0, 0, 0))
        self.assertEqual(raw(quiltra.resize(photo, None, 100, 100, enlarge=True, filter="lanczos3", format="rgba"))[:2],
                         (100, 50))
        self.assertEqual(quiltra.resize(photo, None, 8, 8, format="png")[:4], b"\x89PNG")
        with self.assertRaisesRegex(quiltra.ArgumentError, "width or height must be > 0"):
            quiltra.resize(photo, None, 0, 0)

    def test_composite_and_crop(self):
        base = quiltra.Data(bytes(i % 251 for i in range(40 * 20 * 4)), 40, 20)
        mark = quiltra.Data(bytes((i * 7) % 256 for i in range(6 * 4 * 4)), 6, 4)
        # A composite is the chain of overlays: the same bytes either way.
        layers = [mark, quiltra.Layer(mark, 2, 3, "bottom-right", "multiply", 0.5),
                  {"image": mark, "x": 1, "mode": quiltra.BLEND_MODE_SCREEN, "tile": True}]
        got = raw(quiltra.composite(base, layers, format="rgba"))
        step = quiltra.overlay(base, mark, format="rgba")
        step = quiltra.overlay(quiltra.Data(raw(step)[2], 40, 20), mark, None, 2, 3, 0.5, anchor="bottom-right",
                               blend_mode="multiply", format="rgba")
        step = quiltra.overlay(quiltra.Data(raw(step)[2], 40, 20), mark, None, 1, 0, blend_mode="screen", tile=True,
                               format="rgba")
        self.assertEqual(got, raw(step))
        cut = raw(quiltra.crop(base, None, 3, 2, 5, 0, extend_left=1, background=(9, 9, 9), format="rgba"))
        self.assertEqual(cut[:2], (6, 18))
        self.assertEqual(pixel(cut, 0, 0), (9, 9, 9, 255))
        self.assertEqual(pixel(cut, 1, 0), pixel(raw(quiltra.crop(base, None, format="rgba")), 3, 2))
        self.assertEqual(raw(quiltra.resize(base, None, 10, 10, fit="cover", format="rgba"))[:2], (10, 10))
        with self.assertRaisesRegex(quiltra.ArgumentError, "outside the 40x20 image"):
            quiltra.crop(base, None, 39, 0, 2, 1)
        with self.assertRaisesRegex(ValueError, "layers\\[0\\].mode"):
            quiltra.composite(base, [quiltra.Layer(mark, mode="blur")])
        with self.assertRaises(TypeError):
            quiltra.composite(base, [{"image": mark, "zoom": 2}])
        with self.assertRaises(TypeError):
            quiltra.crop(base, None, tile=True)

    def test_probe_info_reads_the_orientation(self):
        png = pathlib.Path(self.red).read_bytes()
        tiff = b"MM\x00\x2a\x00\x00\x00\x08\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00\x00\x00\x00\x00"
        import zlib
        chunk = len(tiff).to_bytes(4, "big") + b"eXIf" + tiff + zlib.crc32(b"eXIf" + tiff).to_bytes(4, "big")
        at = png.index(b"IDAT") - 4
        turned = quiltra.Data(png[:at] + chunk + png[at:])
        self.assertEqual(quiltra.probe_info(turned), quiltra.ProbeInfo(3, 2, "png", 6, 2, 3))
        self.assertEqual(quiltra.probe(turned), (3, 2, "png"))
        self.assertEqual(raw(quiltra.concat([turned], format="rgba", orient=True))[:2], (2, 3))
        self.assertEqual(quiltra.probe_info(self.red).orientation, 1)


class ThreadsAndProgress(unittest.TestCase):
    """threads= and progress= on every operation, cancelling, and calls on
    several Python threads at once."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quiltra-py-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.images = [write_png(os.path.join(self.dir, "i%02d.png" % i), 3 + i % 5, 2 + i % 3,
                                 (i * 19 % 256, 40, 200 - i, 255 - i * 9))
                       for i in range(12)]
        self.photo = quiltra.Data(bytes((x * 7 + y * 13) % 256 for y in range(30) for x in range(40 * 4)),
                                  40, 30)
        self.fixtures = sorted(os.listdir(self.dir))

    def p(self, name):
        return os.path.join(self.dir, name)

    def jobs(self):
        """(name, call(output, **keywords), inputs)"""
        photo, images = self.photo, self.images
        return [
            ("overlay", lambda out, **kw: quiltra.overlay(photo, images[0], out, x=3, y=-1, opacity=0.7, **kw), 2),
            ("blend", lambda out, **kw: quiltra.blend(photo, images[1], out, alpha=0.3, **kw), 2),
            ("concat", lambda out, **kw: quiltra.concat(images, out, vertical=True, align="end", **kw), 12),
            ("grid", lambda out, **kw: quiltra.grid(images, out, columns=5, cell=(4, 3), filter="area", **kw), 12),
            ("resize", lambda out, **kw: quiltra.resize(photo, out, 17, 9, filter="lanczos3", **kw), 1),
        ]

    def test_threads_give_the_same_bytes(self):
        for name, call, _ in self.jobs():
            want = call(None, format="png")
            for threads in (1, 2, 3, 8, quiltra.THREADS_AUTO, -5):
                with self.subTest(name, threads=threads):
                    self.assertEqual(call(None, format="png", threads=threads), want)
        with self.assertRaises(TypeError):
            quiltra.concat(self.images, threads="2")
        with self.assertRaises(ValueError):
            quiltra.concat(self.images, threads=2**31)

    def test_progress_is_called_on_the_calling_thread(self):
        for name, call, inputs in self.jobs():
            for threads in (1, 4):
                with self.subTest(name, threads=threads):
                    calls = []
                    self.assertIsNone(call(self.p(name + ".png"), threads=threads,
                                           progress=lambda d, t: calls.append((d, t, threading.get_ident()))))
                    me = threading.get_ident()
                    self.assertEqual(calls, [(i, inputs, me) for i in range(inputs + 1)])
        with self.assertRaisesRegex(TypeError, "progress: expected a callable"):
            quiltra.concat(self.images, progress=5)

    def test_cancel_at_every_call_writes_nothing(self):
        for name, call, inputs in self.jobs():
            for at in range(inputs + 1):
                for output in (self.p(name + ".png"), None):
                    with self.subTest(name, at=at, output=output):
                        seen = []

                        def stop(done, total):
                            seen.append(done)
                            return "stop" if done == at else None  # any truthy value cancels
                        with self.assertRaises(quiltra.CancelledError) as cm:
                            call(output, format="png", threads=2, progress=stop)
                        e = cm.exception
                        self.assertIsInstance(e, quiltra.Error)
                        self.assertEqual((str(e), e.code), (name + ": cancelled", 7))
                        self.assertEqual(seen, list(range(at + 1)))
                        self.assertEqual(sorted(os.listdir(self.dir)), self.fixtures)  # no file, no temporary
        copy = pickle.loads(pickle.dumps(e))
        self.assertEqual((type(copy), str(copy)), (quiltra.CancelledError, str(e)))

    def test_an_exception_in_progress_cancels_and_is_raised(self):
        for name, call, inputs in self.jobs():
            for error in (ValueError("from the callback"), KeyboardInterrupt()):
                with self.subTest(name, error=type(error).__name__):
                    seen = []

                    def fail(done, total):
                        seen.append(done)
                        if done == inputs:  # the last call, just before encoding
                            raise error
                    with self.assertRaises(type(error)) as cm:
                        call(self.p(name + ".png"), progress=fail, threads=3)
                    self.assertIs(cm.exception, error)
                    self.assertEqual(seen, list(range(inputs + 1)))
                    self.assertEqual(sorted(os.listdir(self.dir)), self.fixtures)

    def watchdog(self, seconds=60):
        # A C thread that ends the process with every thread's traceback if
        # the test hangs; it needs no GIL to do so.
        import faulthandler
        faulthandler.dump_traceback_later(seconds, exit=True)
        self.addCleanup(faulthandler.cancel_dump_traceback_later)

    def test_calls_release_the_gil(self):
        # The output is a FIFO: the call blocks inside the library, opening
        # it, until this thread, in Python, opens its other end. That can
        # happen only while the call does not hold the GIL.
        self.watchdog()
        for name, call, _ in self.jobs():
            with self.subTest(name):
                fifo = self.p(name + "-fifo.png")
                os.mkfifo(fifo)
                failed = []

                def run():
                    try:
                        call(fifo, format="png", threads=2)
                    except BaseException as e:
                        failed.append(e)
                        os.close(os.open(fifo, os.O_WRONLY))  # lets the reader below go on
                worker = threading.Thread(target=run)
                worker.start()
                with open(fifo, "rb") as f:
                    written = f.read()
                worker.join()
                self.assertEqual(failed, [])
                self.assertEqual(written, call(None, format="png"))

    def test_two_calls_run_at_once(self):
        # Each call's first progress call waits for the other's: both are
        # reached only when the two calls run at the same time.
        self.watchdog()
        started = {"a": threading.Event(), "b": threading.Event()}
        met, results = {}, {}

        def job(me, other):
            def progress(done, total):
                if done == 0:
                    started[me].set()
                    met[me] = started[other].wait(30)
            results[me] = quiltra.grid(self.images, None, columns=4, cell=8, format="png", progress=progress)
        threads = [threading.Thread(target=job, args=pair) for pair in (("a", "b"), ("b", "a"))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(met, {"a": True, "b": True})
        self.assertEqual(results["a"], results["b"])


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


DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


@unittest.skipUnless(os.path.exists(DEJAVU), "fonts-dejavu-core is not installed")
class Text(unittest.TestCase):
    """text() and the caption keywords: a font by path or by bytes draws
    the same, captions=[...] as the template does, and refusals."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quiltra-py-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.photo = write_png(os.path.join(self.dir, "photo.png"), 60, 40, (30, 90, 150, 255))

    def test_watermark_by_path_and_by_bytes(self):
        with open(DEJAVU, "rb") as f:
            font = f.read()
        by_path = quiltra.text(self.photo, None, "\u00a9 2027", x=4, y=2, opacity=0.5, anchor="bottom-right",
                               font=DEJAVU, font_size=14, caption_colour="white", format="rgba")
        by_bytes = quiltra.text(self.photo, None, "\u00a9 2027", x=4, y=2, opacity=0.5, anchor="bottom-right",
                                font=font, font_size=14, caption_colour="white", format="rgba")
        w, h, data = raw(by_path)
        self.assertEqual((w, h), (60, 40))
        self.assertEqual(raw(by_bytes), (w, h, data))
        self.assertNotEqual(data, raw(quiltra.resize(self.photo, None, 60, 40, format="rgba"))[2])

    def test_captions_list_and_template(self):
        names = [self.photo, self.photo]
        listed = quiltra.grid(names, None, columns=2, cell=48, captions=["photo.png", "photo.png"], format="rgba")
        templated = quiltra.grid(names, None, columns=2, cell=48, caption="%f", format="rgba")
        self.assertEqual(raw(listed), raw(templated))
        w, h, _ = raw(templated)
        self.assertGreater(h, 48)  # the band under the cells
        with self.assertRaisesRegex(ValueError, "captions: 1 captions for 2 images"):
            quiltra.grid(names, None, captions=["one"])
        with self.assertRaisesRegex(TypeError, "unexpected keyword argument 'caption'"):
            quiltra.text(self.photo, None, "x", caption="%f")
        with self.assertRaises(quiltra.ReadError) as e:
            quiltra.text(self.photo, None, "x", font=os.path.join(self.dir, "none.ttf"))
        self.assertIn("text: cannot read font", str(e.exception))
        with self.assertRaises(quiltra.DecodeError):
            quiltra.text(self.photo, None, "x", font=b"not a font")
