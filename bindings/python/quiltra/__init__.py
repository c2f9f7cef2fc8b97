"""quiltra: compose image files (overlay, blend, concatenation, contact sheet).

A pure-ctypes binding of the quiltra shared library, for Python 3.9 or newer.
Every function reads its input files, writes one output file and returns
None; on failure it raises quiltra.Error with the library's one-line text.

    import quiltra
    quiltra.overlay("photo.jpg", "logo.png", "out.png", x=20, y=20, opacity=0.8)
    quiltra.grid(sorted(pathlib.Path("photos").glob("*.jpg")), "sheet.jpg", columns=8)

Paths may be str, bytes or os.PathLike; they reach the library encoded with
the file-system encoding (os.fsencode), byte for byte.

The library is found, in this order: the path given to quiltra.load(), the
environment variable QUILTRA_LIBRARY, a libquiltra.so beside this module,
then the system's loader (ctypes.util.find_library, libquiltra.so.0).
"""

import ctypes
import ctypes.util
import math
import operator
import os
import threading

__version__ = "0.1.0"  # the header's QUILTRA_VERSION_STRING

__all__ = ["Error", "LibraryNotFound", "load", "overlay", "blend", "concat", "grid"]

_INT_MIN, _INT_MAX = -(2**31), 2**31 - 1


class Error(Exception):
    """An operation failed; str(error) is the library's text."""


class LibraryNotFound(Error, OSError):
    """The shared library could not be loaded; the message lists where."""


_lock = threading.Lock()
_lib = None


def _bind(lib):
    c_int, c_float, c_char_p = ctypes.c_int, ctypes.c_float, ctypes.c_char_p
    paths = ctypes.POINTER(c_char_p)
    for name, args in (
        ("quiltra_overlay", [c_char_p, c_char_p, c_char_p, c_int, c_int, c_float]),
        ("quiltra_blend", [c_char_p, c_char_p, c_char_p, c_float]),
        ("quiltra_concat", [paths, c_int, c_char_p, c_int]),
        ("quiltra_grid", [paths, c_int, c_char_p, c_int, c_int]),
    ):
        fn = getattr(lib, name)
        fn.argtypes, fn.restype = args, c_int
    lib.quiltra_last_error.argtypes, lib.quiltra_last_error.restype = [], c_char_p
    lib.quiltra_init.argtypes, lib.quiltra_init.restype = [], c_int
    lib.quiltra_init()
    return lib


def _candidates():
    """Yields (where, name) pairs in search order."""
    env = os.environ.get("QUILTRA_LIBRARY")
    if env:
        yield "QUILTRA_LIBRARY", env
    here = os.path.dirname(os.path.abspath(__file__))
    for name in ("libquiltra.so", "libquiltra.so.0"):
        yield "beside the module", os.path.join(here, name)
    found = ctypes.util.find_library("quiltra")
    if found:
        yield "ctypes.util.find_library", found
    yield "system loader", "libquiltra.so.0"


def load(path=None):
    """Loads the library, from path if given, else by the search order in
    the module's documentation, and returns the ctypes handle. Calling it
    again with a path switches to that library."""
    global _lib
    with _lock:
        if path is None and _lib is not None:
            return _lib
        tried = []
        if path is not None:
            candidates = [("quiltra.load()", os.fsdecode(os.fspath(path)))]
        else:
            candidates = _candidates()
        for where, name in candidates:
            try:
                _lib = _bind(ctypes.CDLL(name))
                return _lib
            except (OSError, AttributeError) as e:
                tried.append("  %s: %s (%s)" % (where, name, e))
        raise LibraryNotFound("cannot load the quiltra library; looked at:\n" + "\n".join(tried))


def _path(p, what):
    if p is None:
        raise TypeError("%s: expected str, bytes or os.PathLike, not None" % what)
    b = os.fsencode(p)
    if b"\0" in b:
        raise ValueError("%s: embedded null byte" % what)
    return b


def _int(v, what):
    v = operator.index(v)
    if not _INT_MIN <= v <= _INT_MAX:
        raise ValueError("%s: %d does not fit a 32-bit int" % (what, v))
    return v


def _float(v, what):
    # Finite values only, as in the tool: the library leaves NaN unsettled.
    if isinstance(v, (str, bytes)):
        raise TypeError("%s: expected a number, not %s" % (what, type(v).__name__))
    v = float(v)
    if not math.isfinite(v):
        raise ValueError("%s: %r is not a finite number" % (what, v))
    return v


def _paths(images):
    if isinstance(images, (str, bytes, os.PathLike)):
        raise TypeError("images: expected a list of paths, not a single path")
    encoded = [_path(p, "images[%d]" % i) for i, p in enumerate(images)]
    if len(encoded) > _INT_MAX:
        raise ValueError("images: too many paths")
    # One spare slot keeps the array non-empty, so an empty list reaches the
    # library as count 0 and gets its message.
    array = (ctypes.c_char_p * (len(encoded) + 1))(*encoded)
    return array, len(encoded)


def _check(lib, ok):
    if not ok:
        raise Error(os.fsdecode(lib.quiltra_last_error() or b""))


def overlay(base, top, output, x=0, y=0, opacity=1.0):
    """Composites top over base with top's top-left pixel at column x, row y
    (either may be negative), its alpha scaled by opacity (clamped to 0..1),
    and writes output. The canvas grows right and down to hold all of top."""
    args = (_path(base, "base"), _path(top, "top"), _path(output, "output"),
            _int(x, "x"), _int(y, "y"), _float(opacity, "opacity"))
    lib = load()
    _check(lib, lib.quiltra_overlay(*args))


def blend(a, b, output, alpha=0.5):
    """Cross-fades a and b, every channel including alpha, with b weighted
    alpha (clamped to 0..1), on a canvas as large as the larger of both."""
    args = (_path(a, "a"), _path(b, "b"), _path(output, "output"), _float(alpha, "alpha"))
    lib = load()
    _check(lib, lib.quiltra_blend(*args))


def concat(images, output, vertical=False):
    """Joins images in list order, side by side (top aligned) or, when
    vertical, stacked (left aligned), and writes output."""
    array, count = _paths(images)
    out = _path(output, "output")
    lib = load()
    _check(lib, lib.quiltra_concat(array, count, out, 1 if vertical else 0))


def grid(images, output, columns=4, cell=256):
    """Lays images out row by row, columns to a row, in square cells of
    cell pixels; larger images are shrunk to fit (never enlarged) and
    centred. Writes output."""
    array, count = _paths(images)
    out = _path(output, "output")
    args = (array, count, out, _int(columns, "columns"), _int(cell, "cell"))
    lib = load()
    _check(lib, lib.quiltra_grid(*args))
