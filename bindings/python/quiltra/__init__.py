"""quiltra: compose images (overlay, blend, concatenation, contact sheet).

A pure-ctypes binding of the quiltra shared library, for Python 3.9 or newer,
with no other dependency (numpy arrays are understood when numpy is there).

    import quiltra
    quiltra.overlay("photo.jpg", "logo.png", "out.png", x=20, y=20, opacity=0.8)
    quiltra.grid(sorted(pathlib.Path("photos").glob("*.jpg")), "sheet.jpg", columns=8)

    # bytes in, bytes out: nothing touches the disk
    jpeg = quiltra.overlay(quiltra.Data(upload), "logo.png", format="jpeg", quality=85)

Inputs (every image argument) may be:
  - a path: str, bytes or os.PathLike, passed to the library byte for byte
    (os.fsencode); bare bytes are always a path;
  - encoded bytes in memory (JPEG, PNG, BMP, WebP, GIF, HEIC or AVIF): a
    binary file object (io.BytesIO,
    an open file; it is read() from its position to its end), or a bytes-like
    object wrapped in quiltra.Data;
  - raw 8-bit RGBA pixels: a numpy uint8 array of shape (h, w, 4), or
    (h, w, 3) which gets opaque alpha; or quiltra.Data(pixels, width, height).
The library's messages name a memory input "<memory #i>" where a path
would stand (i: its place in the call's input list).

Outputs: a path writes that file (whole or not at all) and the call returns
None; output=None returns the encoded file as bytes; a writable binary file
object receives those bytes and the call returns None. format= picks
"jpeg" (or "jpg"), "png", "bmp", "webp", or "rgba" for raw pixels (memory only),
returned as a numpy array (h, w, 4) when numpy can be imported, else as
(width, height, bytes). Without format= a path's extension decides, then
the input's format, as in the library; a path named as a format the
library cannot write (.gif, .tif, .avif, .heic, ...) raises ValueError
before any input is read, unless format= says what to write.

Options, by keyword on every operation: jpeg_quality (alias quality,
1..100, default 90), png_effort, background (0xRRGGBBAA, "#rrggbb",
"#rrggbbaa", "#rgb", "#rgba" or an (r, g, b[, a]) tuple; alpha defaults to
opaque in all but the first form), flatten, durable; and the layout ones:
anchor ("top-left", "top", "top-right", "left", "centre" or "center",
"right", "bottom-left", "bottom", "bottom-right"), clip, gap, margin, align
("start", "centre"/"center", "end"), cell_width, cell_height, enlarge,
filter ("nearest", "area", "lanczos3"), orient, pad, skip_unreadable. Each
applies where the header says (e.g. gap in concat and grid) and 0/None is
the default. See the library's header for each.

threads= lets one call use up to that many threads (0 or 1: the calling
thread only, the default; THREADS_AUTO or any negative number: one per
CPU the process may use); the result is the same bytes for every value. progress= is a
callable progress(done, total), called on the calling thread before the
first input is read and after each input is placed (the last time just
before encoding); a truthy return cancels the call, which then raises
CancelledError and writes nothing. An exception raised by progress also
cancels the call and is raised from it; Ctrl-C while a call with progress=
runs on the main thread is such an exception (KeyboardInterrupt).

Where each image landed: concat and grid take layout=True and then return
(result, placements), result being what they return otherwise and
placements a list of one Placement(x, y, width, height, error) per input:
the rectangle it was drawn at, error None; or, for an input skipped by
skip_unreadable, zeros and error the exception (a quiltra.Error subclass)
that reading it raised.

resize(src, output, width, height) makes a thumbnail (fit="cover" fills the
box and crops at the anchor); crop(src, output, x, y, width, height) cuts a
rectangle (extend_top=... adds a border); composite(base, layers, output)
draws several layers in one call, each a path (or any input) or a Layer /
dict with image, x, y, anchor, mode (a blend mode name), opacity and tile;
probe_info(src) adds the EXIF orientation and the upright size to probe's
answer.

Failures raise a subclass of quiltra.Error whose str() is the library's
text; see Error. Library calls release the GIL, and the library keeps its
error state per thread, so operations may run on several threads at once
(concurrent.futures.ThreadPoolExecutor for many small jobs).

The library is found, in this order: the path given to quiltra.load(), the
environment variable QUILTRA_LIBRARY, the library recorded at install time
(quiltra/_config.py, written by cmake --install), a libquiltra.so beside
this module, then the system's loader (ctypes.util.find_library,
libquiltra.so.0).
"""

import collections
import ctypes
import ctypes.util
import errno as _errno
import inspect
import math
import operator
import os
import sys
import threading

from ._options import OPTIONS as _OPTIONS

__version__ = "0.3.0"  # the header's QUILTRA_VERSION_STRING

__all__ = [
    "Error", "ArgumentError", "ReadError", "FormatError", "DecodeError", "OutOfMemory",
    "WriteError", "CancelledError", "LimitError", "LibraryNotFound", "THREADS_AUTO", "Data", "load", "library_version", "probe",
    "overlay", "blend", "concat", "grid", "resize", "text", "probe_info", "Placement", "ProbeInfo",
    "composite", "crop", "Layer",
]

_INT_MIN, _INT_MAX = -(2**31), 2**31 - 1

THREADS_AUTO = -1  # threads=: one per CPU the process may use (QUILTRA_THREADS_AUTO)


# --------------------------------------------------------------------------
# Exceptions: one class per library error code.

class Error(Exception):
    """An operation failed; str(error) is the library's text.

    The subclass tells the kind (the library's error code, also in .code):
    ArgumentError, ReadError, FormatError, DecodeError, OutOfMemory,
    WriteError, CancelledError. ReadError and WriteError are also OSError with .errno and
    .strerror set from the system error behind them, and the raised object
    is also an instance of the builtin subclass Python picks for that errno
    (FileNotFoundError for ENOENT, PermissionError for EACCES, ...), so
    `except FileNotFoundError` works. OutOfMemory is also MemoryError,
    ArgumentError also ValueError."""

    code = None

    def __reduce__(self):
        # Rebuilt by code and errno, so the errno-specific classes survive
        # pickling (multiprocessing hands exceptions back this way).
        return (_make_error, (self.code, str(self), getattr(self, "errno", None) or 0))


class ArgumentError(Error, ValueError):
    """The library refused an argument or option (QUILTRA_E_ARGUMENT)."""
    code = 1


class FormatError(Error):
    """An input is not JPEG, PNG or BMP (QUILTRA_E_FORMAT)."""
    code = 3


class DecodeError(Error):
    """An input could not be decoded (QUILTRA_E_DECODE)."""
    code = 4


class OutOfMemory(Error, MemoryError):
    """Out of memory, or a size beyond what can be held (QUILTRA_E_MEMORY)."""
    code = 5


class _SystemFailure(Error, OSError):
    # An OSError whose str() stays the library's text; errno and strerror
    # come from quiltra_last_errno().
    def __init__(self, message, errno=0):
        super().__init__(message)
        if errno:
            self.errno, self.strerror = errno, os.strerror(errno)

    def __str__(self):
        return self.args[0] if self.args else ""


class ReadError(_SystemFailure):
    """An input could not be read (QUILTRA_E_READ); an OSError."""
    code = 2


class WriteError(_SystemFailure):
    """The output could not be written (QUILTRA_E_WRITE); an OSError."""
    code = 6


class CancelledError(Error):
    """The progress callback asked to stop (QUILTRA_E_CANCELLED); nothing
    was written.

    Deliberately not a subclass of concurrent.futures.CancelledError:
    asyncio turns that class, raised by a function run in an executor, into
    its own CancelledError, which would look like the awaiting task being
    cancelled."""
    code = 7


class LimitError(Error):
    """An input or the canvas is beyond a limit of the call (QUILTRA_E_LIMIT):
    max_pixels or max_canvas_pixels. Refused from the declared size, before
    anything of it is allocated; a web service answers 413."""
    code = 8


class LibraryNotFound(Error, OSError):
    """The shared library could not be loaded; the message lists where."""

    def __reduce__(self):
        return (LibraryNotFound, self.args)


_BY_CODE = {cls.code: cls for cls in (ArgumentError, ReadError, FormatError, DecodeError,
                                      OutOfMemory, WriteError, CancelledError, LimitError)}
_errno_classes = {}


def _errno_class(base, err):
    """base combined with the builtin OSError subclass that Python itself
    picks for err (OSError(err, ...) does the mapping), made once."""
    builtin = type(OSError(err, ""))
    if builtin is OSError:
        return base
    key = (base, builtin)
    cls = _errno_classes.get(key)
    if cls is None:
        cls = type(base.__name__, (base, builtin),
                   {"__module__": __name__, "__qualname__": base.__qualname__,
                    "__doc__": "%s with errno mapped to %s." % (base.__name__, builtin.__name__)})
        cls = _errno_classes.setdefault(key, cls)
    return cls


def _make_error(code, message, err=0):
    cls = _BY_CODE.get(code, Error)
    if issubclass(cls, _SystemFailure):
        return _errno_class(cls, err)(message, err) if err else cls(message)
    return cls(message)


# --------------------------------------------------------------------------
# The C records. Fields are appended in later versions of the library, so
# each record is made from a list; options always go with size = sizeof.

class _Image(ctypes.Structure):
    _fields_ = [("path", ctypes.c_char_p), ("data", ctypes.c_void_p), ("size", ctypes.c_size_t),
                ("width", ctypes.c_int), ("height", ctypes.c_int), ("stride", ctypes.c_int)]


class _Layer(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("image", _Image), ("x", ctypes.c_int), ("y", ctypes.c_int),
                ("anchor", ctypes.c_int), ("opacity", ctypes.c_float), ("mode", ctypes.c_int),
                ("tile", ctypes.c_int)]


class _Output(ctypes.Structure):
    _fields_ = [("path", ctypes.c_char_p), ("format", ctypes.c_int), ("data", ctypes.c_void_p),
                ("size", ctypes.c_size_t), ("width", ctypes.c_int), ("height", ctypes.c_int)]


class _Placement(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("error", ctypes.c_int), ("message", ctypes.c_char * 512)]


Placement = collections.namedtuple("Placement", "x y width height error")
Placement.__doc__ = """Where one input of concat or grid landed: the rectangle
as drawn (after scaling and orientation), error None; or zeros and error
the quiltra.Error that reading the input raised, when skip_unreadable left
it out."""

ProbeInfo = collections.namedtuple("ProbeInfo", "width height format orientation upright_width upright_height")
ProbeInfo.__doc__ = """probe_info's answer: the stored size and format, the EXIF
orientation (1..8, 1 when there is none) and the size as displayed."""


# int progress(void *context, int done, int total)
_PROGRESS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.c_int)


def _progress_hook(opts, fn):
    """Sets opts.progress to call fn(done, total); returns the list that
    receives the exception fn raised, if it did. The C function object is
    kept alive by opts (ctypes keeps what a field holds) for the call."""
    if fn is None:
        return None
    if not callable(fn):
        raise TypeError("progress: expected a callable (done, total), not %s" % type(fn).__name__)
    raised = []

    def hook(context, done, total):
        if raised:
            return 1
        try:
            return 1 if fn(done, total) else 0
        except BaseException as e:  # KeyboardInterrupt too: it cancels the call
            raised.append(e)
            return 1

    # ctypes keeps the C function alive as long as the record refers to it.
    opts._progress_fn = _PROGRESS(hook)
    opts.progress = ctypes.cast(opts._progress_fn, ctypes.c_void_p)
    return raised


class _ProbeInfo(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t)] + [(n, ctypes.c_int) for n in ProbeInfo._fields]


# The library's option table (see the header's "Options as data"): which
# keywords each operation takes, their types, and the options record's
# layout. Values are set through quiltra_option_set, so they are read and
# refused as the tool reads and refuses them.
_TYPE_INT, _TYPE_FLAG, _TYPE_CHOICE, _TYPE_COLOUR, _TYPE_POINTER, _TYPE_UINT64, _TYPE_TEXT = 1, 2, 3, 4, 5, 6, 7
_OPERATIONS = {"overlay": 1, "blend": 2, "concat": 4, "grid": 8, "resize": 16, "text": 32, "composite": 64, "crop": 128}
_Row = collections.namedtuple("_Row", "name aliases type operations offset size min max choices group summary")
_ROWS = [_Row(*r) for r in _OPTIONS]
_BY_NAME = {r.name: r for r in _ROWS}
_ALIASES = {a: r.name for r in _ROWS for a in r.aliases}


# The constants of the choices, as in C: ANCHOR_BOTTOM_RIGHT, FILTER_AREA, ...
for _row in _ROWS:
    for _choice, _value in _row.choices:
        globals()["%s_%s" % (_row.name.upper(), _choice.upper().replace("-", "_"))] = _value
        __all__.append("%s_%s" % (_row.name.upper(), _choice.upper().replace("-", "_")))
del _row, _choice, _value


def _options_record():
    """The ctypes view of quiltra_options: every field at the table's offset,
    padding where the C compiler puts it."""
    fields, at = [("size", ctypes.c_size_t)], ctypes.sizeof(ctypes.c_size_t)
    for row in sorted(_ROWS, key=lambda r: r.offset):
        if row.offset > at:
            fields.append(("_pad%d" % at, ctypes.c_char * (row.offset - at)))
        ctype = {_TYPE_POINTER: ctypes.c_void_p, _TYPE_TEXT: ctypes.c_char_p, _TYPE_COLOUR: ctypes.c_uint32,
                 _TYPE_UINT64: ctypes.c_uint64}.get(row.type, ctypes.c_int)
        fields.append((row.name, ctype))
        at = row.offset + ctypes.sizeof(ctype)
    return type("_Options", (ctypes.Structure,), {"_fields_": fields, "__module__": __name__})


_Options = _options_record()


def _keywords(op):
    """The table's rows that op reads and a caller sets by keyword."""
    bit = _OPERATIONS[op]
    return [r for r in _ROWS if r.operations & bit and r.type != _TYPE_POINTER]


def _value_text(row, value, what):
    """The option value text (see the header) for a keyword's value."""
    if row.type == _TYPE_FLAG:
        return "1" if value else "0"
    if isinstance(value, str) and row.type in (_TYPE_CHOICE, _TYPE_COLOUR):
        return value
    if row.type == _TYPE_COLOUR:
        if isinstance(value, (tuple, list)):
            if len(value) not in (3, 4):
                raise ValueError("%s: expected (r, g, b) or (r, g, b, a), not %r" % (what, value))
            return ",".join(str(operator.index(c)) for c in value)
        v = operator.index(value)
        if not 0 <= v <= 0xFFFFFFFF:
            raise ValueError("%s: %d is not a 0xRRGGBBAA value" % (what, v))
        return "#%08x" % v
    if isinstance(value, (str, bytes, float)):
        raise TypeError("%s: expected an int, not %s" % (what, type(value).__name__))
    return str(operator.index(value))


# The binding's defaults where they differ from the library's zero: limits
# like Pillow's on every input and on the canvas, so that a small upload
# cannot make a service allocate gigabytes. 0 lifts either.
_DEFAULTS = {"max_pixels": 178956970, "max_canvas_pixels": 1 << 28}


class _FontData(ctypes.Structure):
    _fields_ = [("data", ctypes.c_char_p), ("size", ctypes.c_size_t)]


def _set_text(opts, name, value, what):
    """A text option: the record keeps the encoded bytes alive (ctypes holds
    what a c_char_p field was set to). font also takes the font's bytes,
    which go to font_data instead."""
    if name == "font" and isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
        record = _FontData(data, len(data))
        opts.font_data = ctypes.cast(ctypes.pointer(record), ctypes.c_void_p)
        opts._font_record = record  # kept with the options
        return
    if isinstance(value, (bytes, bytearray)):
        setattr(opts, name, bytes(value))
    elif name == "font" and isinstance(value, (str, os.PathLike)):
        setattr(opts, name, os.fsencode(value))  # a path, as the file system spells it
    elif isinstance(value, str):
        setattr(opts, name, value.encode("utf-8", "surrogateescape"))
    else:
        raise TypeError("%s: expected a str, not %s" % (what, type(value).__name__))


def _set_captions(opts, captions, count):
    """captions=[...]: one str (or None) per image, in an array the options
    point to and keep."""
    if captions is None:
        return
    captions = list(captions)
    if len(captions) != count:
        raise ValueError("captions: %d captions for %d images" % (len(captions), count))
    array = (ctypes.c_char_p * max(count, 1))()
    for i, c in enumerate(captions):
        if c is not None and not isinstance(c, (str, bytes)):
            raise TypeError("captions[%d]: expected a str or None, not %s" % (i, type(c).__name__))
        array[i] = c.encode("utf-8", "surrogateescape") if isinstance(c, str) else c
    opts.captions = ctypes.cast(array, ctypes.c_void_p)
    opts._captions_array = array


def _call_options(op, kwargs, lib):
    """The options record of one call of op from its keywords: a keyword
    the operation does not read is a TypeError, as in any Python call, and
    a value the library refuses an ArgumentError with its text."""
    opts = _Options(size=ctypes.sizeof(_Options))
    allowed = {r.name for r in _keywords(op)}
    given = set()
    kwargs = dict(kwargs)
    for name, value in _DEFAULTS.items():
        if name in allowed and kwargs.get(name) is None:
            kwargs[name] = value
    for key, value in kwargs.items():
        name = _ALIASES.get(key, key)
        if name not in allowed:
            raise TypeError("%s() got an unexpected keyword argument %r" % (op, key))
        if name in given:
            raise TypeError("%s(): %s given twice (as %r)" % (op, name, key))
        given.add(name)
        if value is None:
            continue
        if _BY_NAME[name].type == _TYPE_TEXT:
            _set_text(opts, name, value, key)
            continue
        text = _value_text(_BY_NAME[name], value, key)
        if not lib.quiltra_option_set(ctypes.byref(opts), name.encode(), os.fsencode(text)):
            _raise(lib)
    return opts


# Output formats by name; probe also reports the read-only input formats.
_FORMATS = {"jpeg": 1, "jpg": 1, "png": 2, "bmp": 3, "rgba": 4, "webp": 5}
_FORMAT_NAMES = {1: "jpeg", 2: "png", 3: "bmp", 4: "rgba", 5: "webp", 6: "gif", 7: "heic", 8: "avif"}
_RGBA = 4


# --------------------------------------------------------------------------
# Loading.

_lock = threading.Lock()
_lib = None


def _bind(lib):
    c_int, c_float, c_void_p = ctypes.c_int, ctypes.c_float, ctypes.c_void_p
    image, output, options = ctypes.POINTER(_Image), ctypes.POINTER(_Output), ctypes.POINTER(_Options)
    pint = ctypes.POINTER(c_int)
    for name, args, res in (
        ("quiltra_overlay_ex", [image, image, output, c_int, c_int, c_float, options], c_int),
        ("quiltra_blend_ex", [image, image, output, c_float, options], c_int),
        ("quiltra_concat_ex", [image, c_int, output, c_int, options], c_int),
        ("quiltra_grid_ex", [image, c_int, output, c_int, c_int, options], c_int),
        ("quiltra_probe", [image, pint, pint, pint], c_int),
        ("quiltra_resize_ex", [image, output, c_int, c_int, options], c_int),
        ("quiltra_text_ex", [image, ctypes.c_char_p, output, c_int, c_int, c_float, options], c_int),
        ("quiltra_probe_ex", [image, ctypes.POINTER(_ProbeInfo)], c_int),
        ("quiltra_composite_ex", [image, ctypes.POINTER(_Layer), c_int, output, options], c_int),
        ("quiltra_crop_ex", [image, output, c_int, c_int, c_int, c_int, options], c_int),
        ("quiltra_free", [c_void_p], None),
        ("quiltra_version", [], ctypes.c_char_p),
        ("quiltra_last_error", [], ctypes.c_char_p),
        ("quiltra_last_error_code", [], c_int),
        ("quiltra_last_errno", [], c_int),
        ("quiltra_init", [], c_int),
        ("quiltra_option_set", [options, ctypes.c_char_p, ctypes.c_char_p], c_int),
    ):
        fn = getattr(lib, name)
        fn.argtypes, fn.restype = args, res
    have = lib.quiltra_version().decode("ascii", "replace")
    if not _compatible(have):
        raise OSError("library version %s, this binding needs %s or a later %s.x"
                      % (have, __version__, __version__.split(".")[0]))
    lib.quiltra_init()
    return lib


def _compatible(have):
    """Same major version, and at least the binding's: newer minor versions
    only append (option fields, functions)."""
    try:
        h = tuple(int(p) for p in have.split(".")[:3])
    except ValueError:
        return False
    w = tuple(int(p) for p in __version__.split("."))
    return h[0] == w[0] and h >= w


def _candidates():
    """Yields (where, name) pairs in search order."""
    env = os.environ.get("QUILTRA_LIBRARY")
    if env:
        yield "QUILTRA_LIBRARY", env
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        from . import _config
    except ImportError:
        _config = None
    if _config is not None and getattr(_config, "LIBRARY", None):
        yield "recorded at install", os.path.normpath(os.path.join(here, _config.LIBRARY))
    for name in ("libquiltra.so", "libquiltra.so.0"):
        yield "beside the module", os.path.join(here, name)
    found = ctypes.util.find_library("quiltra")
    if found:
        yield "ctypes.util.find_library", found
    yield "system loader", "libquiltra.so.0"


def load(path=None):
    """Loads the library, from path if given, else by the search order in
    the module's documentation, and returns the ctypes handle. Calling it
    again with a path switches to that library. A library of another major
    version, or older than this binding, is passed over."""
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
                # CDLL, not PyDLL: ctypes releases the GIL around each call.
                _lib = _bind(ctypes.CDLL(name))
                return _lib
            except (OSError, AttributeError) as e:
                tried.append("  %s: %s (%s)" % (where, name, e))
        raise LibraryNotFound("cannot load the quiltra library; looked at:\n" + "\n".join(tried))


def library_version():
    """The loaded library's version text (quiltra_version()); it is at
    least __version__, with the same major number."""
    return load().quiltra_version().decode("ascii", "replace")


# --------------------------------------------------------------------------
# Arguments.

def _int(v, what):
    v = operator.index(v)
    if not _INT_MIN <= v <= _INT_MAX:
        raise ValueError("%s: %d does not fit a 32-bit int" % (what, v))
    return v


def _weight(v, what):
    """A weight from 0 to 1, checked as the tool checks it: finite values
    only (the library leaves NaN unsettled, and an infinite one is a
    typo), nothing outside the range (50 is far more likely meant as 50 %
    than as "clamp to 1")."""
    if isinstance(v, (str, bytes)):
        raise TypeError("%s: expected a number, not %s" % (what, type(v).__name__))
    try:
        f = float(v)
    except OverflowError:  # an int beyond every float
        f = math.inf
    if not math.isfinite(f):
        raise ValueError("%s: %r is not a finite number" % (what, v))
    if not 0.0 <= f <= 1.0:
        raise ValueError("%s: %r is outside 0..1 (a weight: 0.5 is half, not 50)" % (what, v))
    return f


def _path(p, what):
    b = os.fsencode(p)
    if b"\0" in b:
        hint = " (image bytes? wrap them in quiltra.Data)" if isinstance(p, bytes) else ""
        raise ValueError("%s: embedded null byte%s" % (what, hint))
    return b


class Data:
    """A bytes-like object (bytes, bytearray, memoryview, array, mmap, ...)
    taken as an image in memory: encoded JPEG, PNG or BMP bytes, or, when
    width and height are given, raw 8-bit straight RGBA pixels with rows
    stride bytes apart (0: 4 * width).

    Bare bytes stay a path, so image bytes say what they are this way.
    Nothing is copied for bytes and writable contiguous buffers (the
    library reads them in place during the call, which keeps them alive
    and, for a bytearray, unresizable); other read-only buffers are copied
    once per call."""

    __slots__ = ("data", "width", "height", "stride")

    def __init__(self, data, width=0, height=0, stride=0):
        memoryview(data).release()  # a TypeError now for what holds no buffer
        self.data = data
        self.width, self.height, self.stride = (_int(width, "width"), _int(height, "height"),
                                                _int(stride, "stride"))
        if self.width < 0:
            raise ValueError("width: %d is negative" % self.width)

    def __repr__(self):
        raw = ", %d, %d, %d" % (self.width, self.height, self.stride) if self.width else ""
        return "quiltra.Data(<%s of %d bytes>%s)" % (
            type(self.data).__name__, memoryview(self.data).nbytes, raw)


def _address(obj, keep):
    """(address, size) of a bytes-like object's bytes, kept alive in keep."""
    if isinstance(obj, bytes):
        keep.append(obj)
        return ctypes.cast(obj, ctypes.c_void_p).value, len(obj)
    view = memoryview(obj)
    if isinstance(view.obj, bytes) and view.nbytes == len(view.obj) and view.c_contiguous:
        keep.append(view.obj)
        return ctypes.cast(view.obj, ctypes.c_void_p).value, view.nbytes
    if not view.c_contiguous:
        view = memoryview(view.tobytes())
    view = view.cast("B") if view.format != "B" or view.ndim != 1 else view
    if view.readonly:
        copy = view.tobytes()
        keep.append(copy)
        return ctypes.cast(copy, ctypes.c_void_p).value, len(copy)
    array = (ctypes.c_char * view.nbytes).from_buffer(view)
    keep.append(array)
    return ctypes.addressof(array), view.nbytes


def _numpy_array(obj):
    # numpy is never imported just to look: an array exists only once it is.
    np = sys.modules.get("numpy")
    return np is not None and isinstance(obj, np.ndarray)


def _pixels(a, what, keep, record):
    np = sys.modules["numpy"]
    if a.dtype != np.uint8 or a.ndim != 3 or a.shape[2] not in (3, 4):
        raise TypeError("%s: expected a uint8 array of shape (h, w, 4) or (h, w, 3), not %s %s"
                        % (what, a.dtype, a.shape))
    h, w, channels = a.shape
    if h == 0 or w == 0:
        raise ValueError("%s: the array %s holds no pixels" % (what, a.shape))
    if channels == 3:
        rgba = np.empty((h, w, 4), np.uint8)
        rgba[..., :3] = a
        rgba[..., 3] = 255
        a = rgba
    elif not (a.strides[2] == 1 and a.strides[1] == 4 and 4 * w <= a.strides[0] <= _INT_MAX):
        a = np.ascontiguousarray(a)  # the library takes rows of packed pixels
    keep.append(a)
    record.data = a.ctypes.data
    record.width, record.height = _int(w, what + " width"), _int(h, what + " height")
    record.stride = _int(a.strides[0], what + " row stride")
    record.size = a.strides[0] * (h - 1) + 4 * w


def _is_socket_stream(f):
    """Whether f reads a socket (socket.makefile, http.server's rfile):
    read() would wait for an end that a keep-alive client never sends."""
    socket = sys.modules.get("socket")
    raw = getattr(f, "raw", f)
    return socket is not None and isinstance(raw, socket.SocketIO)


def _image(src, what, keep, record):
    """Fills record from one input argument."""
    if src is None:
        raise TypeError("%s: expected a path, a binary file object, quiltra.Data or an array, "
                        "not None" % what)
    if isinstance(src, (str, bytes, os.PathLike)):
        record.path = _path(src, what)
        keep.append(record.path)
        return
    if isinstance(src, Data):
        record.data, record.size = _address(src.data, keep)
        record.width, record.height, record.stride = src.width, src.height, src.stride
        return
    if _numpy_array(src):
        _pixels(src, what, keep, record)
        return
    if callable(getattr(src, "read", None)):
        if _is_socket_stream(src):
            raise TypeError("%s: a socket stream (an HTTP request body) has no end to read to while its "
                            "connection stays open; pass quiltra.Data(stream.read(length)) with the "
                            "body's Content-Length" % what)
        data = src.read()
        if isinstance(data, str):
            raise TypeError("%s: a text file object; open the image in binary mode ('rb')" % what)
        if data is None:
            raise TypeError("%s: the file object returned no data (non-blocking?)" % what)
        record.data, record.size = _address(data, keep)
        return
    if isinstance(src, (bytearray, memoryview)):
        raise TypeError("%s: image bytes must be wrapped: quiltra.Data(...)" % what)
    raise TypeError("%s: expected a path, a binary file object, quiltra.Data or an array, not %s"
                    % (what, type(src).__name__))


def _images(images, what, keep):
    if isinstance(images, (str, bytes, os.PathLike, Data)) or _numpy_array(images):
        raise TypeError("%s: expected a list of images, not a single image" % what)
    images = list(images)
    if len(images) > _INT_MAX:
        raise ValueError("%s: too many images" % what)
    # One spare record keeps the array non-empty, so an empty list reaches
    # the library as count 0 and gets its message.
    array = (_Image * (len(images) + 1))()
    for i, src in enumerate(images):
        _image(src, "%s[%d]" % (what, i), keep, array[i])
    return array, len(images)


def _format(fmt):
    if fmt is None:
        return 0
    if isinstance(fmt, str) and fmt.lower() in _FORMATS:
        return _FORMATS[fmt.lower()]
    raise ValueError("format: expected one of 'jpeg', 'jpg', 'png', 'bmp', 'webp', 'rgba', not %r" % (fmt,))


def _output(output, fmt, keep):
    record = _Output(format=_format(fmt))
    if output is None:
        return record, None
    if isinstance(output, (str, bytes, os.PathLike)):
        record.path = _path(output, "output")
        keep.append(record.path)
        return record, None
    if callable(getattr(output, "write", None)):
        return record, output
    raise TypeError("output: expected None, a path or a writable binary file object, not %s"
                    % type(output).__name__)


def _write_all(f, data):
    view = memoryview(data)
    while view:
        n = f.write(view)
        if n is None:  # a non-blocking raw file that could take nothing
            raise BlockingIOError(_errno.EAGAIN, "output: the file object took no bytes")
        view = view[n:]


def _raise(lib):
    message = os.fsdecode(lib.quiltra_last_error() or b"")
    raise _make_error(lib.quiltra_last_error_code(), message, lib.quiltra_last_errno())


def _run(lib, call, record, sink, raised=None):
    """Runs one library call writing record, raises its failure (or what the
    progress callback raised, into raised), and turns a memory result into
    the return value (or writes it to sink)."""
    ok = call()
    try:
        if raised:
            error = raised.pop()
            try:
                raise error
            finally:
                del error  # no cycle through this frame's traceback
        if not ok:
            _raise(lib)
        if record.path is not None:
            return None
        if record.format == _RGBA and sink is None:
            result = _rgba(record)
        else:
            result = ctypes.string_at(record.data, record.size) if record.size else b""
    finally:
        lib.quiltra_free(record.data)
        record.data = None
    if sink is None:
        return result
    _write_all(sink, result)
    return None


def _run_one(name, src, what, output, fmt, progress, options, call):
    """An operation on one input: its options, progress hook, input and
    output records, then call(lib, input, output, options) run by _run.
    The caller has checked its own arguments before."""
    keep = []
    lib = load()
    opts = _call_options(name, options, lib)
    raised = _progress_hook(opts, progress)
    record = _Image()
    _image(src, what, keep, record)
    out, sink = _output(output, fmt, keep)
    return _run(lib, lambda: call(lib, record, out, opts), out, sink, raised)


_numpy_module = None


def _import_numpy():
    global _numpy_module
    if _numpy_module is None:
        try:
            import numpy
            _numpy_module = numpy
        except ImportError:
            _numpy_module = False
    return _numpy_module or None


def _rgba(record):
    w, h = record.width, record.height
    if record.size != 4 * w * h:
        raise Error("raw output of %d bytes for %dx%d pixels" % (record.size, w, h))
    np = _import_numpy()
    if np is None:
        return w, h, ctypes.string_at(record.data, record.size)
    pixels = np.empty((h, w, 4), np.uint8)
    ctypes.memmove(pixels.ctypes.data, record.data, record.size)
    return pixels


# --------------------------------------------------------------------------
# The operations.

_CALL_DOC = """
    Images: paths, binary file objects, quiltra.Data or numpy arrays (see
    the module's documentation). output: a path (returns None), None
    (returns the encoded bytes, or pixels for format="rgba") or a writable
    binary file object (receives the bytes, returns None). format: "jpeg",
    "jpg", "png", "bmp" or "rgba"; None lets the output path's extension,
    then the input's format decide (a memory output of overlay takes the
    base's format).

    progress: a callable (done, total) called on the calling thread before
    the first input is read, after each input is placed and last just
    before encoding (total: 2 for overlay and blend, 1 for resize, the
    number of images for concat and grid); a truthy return cancels the call
    (CancelledError, nothing written), and an exception it raises cancels
    the call and is raised from it.

    Options, keyword only, None or absent for the library's default (the
    library's header tells every rule); a name or value the operation does
    not take raises TypeError or ArgumentError (a ValueError) before
    anything is read:
"""


def _option_doc(row):
    line = "    %s: %s" % (row.name, row.summary)
    if row.aliases:
        line += " (also %s)" % ", ".join(row.aliases)
    if row.choices:
        line += "; one of %s" % ", ".join(repr(n) for n, _ in row.choices)
    if row.type == _TYPE_COLOUR:
        line += "; 0xRRGGBBAA, '#rrggbb[aa]', '#rgb[a]', a CSS name or (r, g, b[, a])"
    if row.name == "threads":
        line += "; THREADS_AUTO: one per CPU the process may use"
    return line


def _operation(op):
    """Gives the function of operation op its real signature (its own
    parameters, then every option op reads, keyword only) and the options'
    lines in its documentation, both from the library's option table."""
    def decorate(fn):
        sig = inspect.signature(fn)
        params = [p for p in sig.parameters.values() if p.kind != p.VAR_KEYWORD]
        rows = _keywords(op)
        params += [inspect.Parameter(r.name, inspect.Parameter.KEYWORD_ONLY, default=_DEFAULTS.get(r.name))
                   for r in rows]
        fn.__signature__ = sig.replace(parameters=params)
        fn.__doc__ += _CALL_DOC + "\n".join(_option_doc(r) for r in rows) + "\n"
        return fn
    return decorate


@_operation("overlay")
def overlay(base, top, output=None, x=0, y=0, opacity=1.0, *, format=None, progress=None, **options):
    """Composites top over base with top's top-left pixel at column x, row y
    (either may be negative), its alpha scaled by opacity (clamped to 0..1).
    The canvas grows right and down to hold all of top; background fills
    what neither covers. Output format fallback: top's format."""
    keep = []
    args = (_int(x, "x"), _int(y, "y"), _weight(opacity, "opacity"))
    lib = load()
    opts = _call_options("overlay", options, lib)
    raised = _progress_hook(opts, progress)
    a, b = _Image(), _Image()
    _image(base, "base", keep, a)
    _image(top, "top", keep, b)
    out, sink = _output(output, format, keep)
    return _run(lib, lambda: lib.quiltra_overlay_ex(a, b, out, *args, opts), out, sink, raised)


@_operation("blend")
def blend(a, b, output=None, alpha=0.5, *, format=None, progress=None, **options):
    """Cross-fades a and b, every channel including alpha, with b weighted
    alpha (clamped to 0..1), on a canvas as large as the larger of both;
    where an image does not reach it counts as the background. Output
    format fallback: b's format."""
    keep = []
    weight = _weight(alpha, "alpha")
    lib = load()
    opts = _call_options("blend", options, lib)
    raised = _progress_hook(opts, progress)
    ia, ib = _Image(), _Image()
    _image(a, "a", keep, ia)
    _image(b, "b", keep, ib)
    out, sink = _output(output, format, keep)
    return _run(lib, lambda: lib.quiltra_blend_ex(ia, ib, out, weight, opts), out, sink, raised)


def _with_layout(opts, count, wanted):
    """The caller's layout array when layout=True (else None), set in opts."""
    if not wanted:
        return None
    places = (_Placement * max(count, 1))()
    opts.layout = ctypes.cast(places, ctypes.c_void_p)
    return places


def _placements(places, count):
    out = []
    for p in places[:count]:
        error = None
        if p.error:
            error = _make_error(p.error, os.fsdecode(p.message))
        out.append(Placement(p.x, p.y, p.width, p.height, error))
    return out


@_operation("concat")
def concat(images, output=None, vertical=False, *, format=None, layout=False, captions=None, progress=None,
           **options):
    """Joins images in list order, side by side (top aligned) or, when
    vertical, stacked (left aligned); gap, margin and align place them.
    Output format fallback: the last image's format. With layout=True
    returns (result, placements)."""
    keep = []
    lib = load()
    opts = _call_options("concat", options, lib)
    raised = _progress_hook(opts, progress)
    array, count = _images(images, "images", keep)
    out, sink = _output(output, format, keep)
    direction = 1 if vertical else 0
    _set_captions(opts, captions, count)
    places = _with_layout(opts, count, layout)
    result = _run(lib, lambda: lib.quiltra_concat_ex(array, count, out, direction, opts), out, sink, raised)
    return (result, _placements(places, count)) if layout else result


@_operation("grid")
def grid(images, output=None, columns=4, cell=256, *, format=None, layout=False, captions=None, progress=None,
         **options):
    """Lays images out row by row, columns to a row, in cells of cell
    pixels (an int, or a (width, height) pair); larger images are shrunk to
    fit (never enlarged unless enlarge) and centred (or placed by anchor).
    Output format fallback: the last image's format. With layout=True
    returns (result, placements)."""
    keep = []
    if isinstance(cell, (tuple, list)):
        if len(cell) != 2:
            raise ValueError("cell: expected an int or (width, height), not %r" % (cell,))
        if "cell_width" in options or "cell_height" in options:
            raise TypeError("grid(): cell=(width, height) and cell_width/cell_height given together")
        options = dict(options, cell_width=cell[0], cell_height=cell[1])
        cell = 0
    args = (_int(columns, "columns"), _int(cell, "cell"))
    lib = load()
    opts = _call_options("grid", options, lib)
    raised = _progress_hook(opts, progress)
    array, count = _images(images, "images", keep)
    out, sink = _output(output, format, keep)
    _set_captions(opts, captions, count)
    places = _with_layout(opts, count, layout)
    result = _run(lib, lambda: lib.quiltra_grid_ex(array, count, out, *args, opts), out, sink, raised)
    return (result, _placements(places, count)) if layout else result


@_operation("resize")
def resize(src, output=None, width=0, height=0, *, format=None, progress=None, **options):
    """Scales src to fit inside width x height keeping its aspect ratio (0
    for a side: free), never enlarging unless enlarge; with pad (or a
    background) the result is exactly width x height with the image at the
    anchor (default centre). filter picks the sampling. Output format
    fallback: src's format."""
    args = (_int(width, "width"), _int(height, "height"))
    return _run_one("resize", src, "src", output, format, progress, options,
                    lambda lib, record, out, opts: lib.quiltra_resize_ex(record, out, *args, opts))


@_operation("text")
def text(base, output=None, text="", x=0, y=0, opacity=1.0, *, format=None, progress=None, **options):
    """Draws text (UTF-8, a str) over base: a watermark. Its box is placed
    as overlay places its top (x, y measured inward from anchor's edge,
    default top-left) and its alpha scaled by opacity (clamped to 0..1); the
    canvas stays base's size. font is a font file's path or its bytes (None:
    DejaVu Sans), font_size the em in pixels (0: 32), caption_colour the
    text's colour (0: opaque black). Output format fallback: base's."""
    if not isinstance(text, str):
        raise TypeError("text: expected a str, not %s" % type(text).__name__)
    words = text.encode("utf-8", "surrogateescape")
    args = (_int(x, "x"), _int(y, "y"), _weight(opacity, "opacity"))
    return _run_one("text", base, "base", output, format, progress, options,
                    lambda lib, record, out, opts: lib.quiltra_text_ex(record, words, out, *args, opts))


Layer = collections.namedtuple("Layer", "image x y anchor mode opacity tile")
Layer.__new__.__defaults__ = (0, 0, None, None, 1.0, False)
Layer.__doc__ = """One layer of composite(): an image (any input an operation takes),
its offsets x, y inward from the anchored edge (anchor: a name or number,
default top-left), its blend mode (a name such as "multiply", or a number;
default "over"), opacity 0..1 and tile (repeat it across the canvas)."""


def _choice(row_name, value, what):
    """The number of a choice given by name (any case) or number."""
    if value is None:
        return 0
    if isinstance(value, str):
        for name, number in _BY_NAME[row_name].choices:
            if name == value.lower():
                return number
        raise ValueError("%s: %r is not one of %s" % (what, value, ", ".join(n for n, _ in _BY_NAME[row_name].choices)))
    return _int(value, what)


def _layers(layers, keep):
    """The layers as an array of quiltra_layer records."""
    items = list(layers)
    array = (_Layer * max(len(items), 1))()
    for i, item in enumerate(items):
        what = "layers[%d]" % i
        if isinstance(item, dict):
            unknown = set(item) - set(Layer._fields)
            if unknown:
                raise TypeError("%s: unknown key %r" % (what, sorted(unknown)[0]))
            if "image" not in item:
                raise TypeError("%s: no image" % what)
            item = Layer(**item)
        elif not isinstance(item, Layer):
            item = Layer(item)
        rec = array[i]
        rec.size = ctypes.sizeof(_Layer)
        _image(item.image, what, keep, rec.image)
        rec.x, rec.y = _int(item.x, what + ".x"), _int(item.y, what + ".y")
        rec.anchor = _choice("anchor", item.anchor, what + ".anchor")
        rec.mode = _choice("blend_mode", item.mode, what + ".mode")
        rec.opacity = _weight(item.opacity, what + ".opacity")
        rec.tile = 1 if item.tile else 0
    return array, len(items)


@_operation("composite")
def composite(base, layers, output=None, *, format=None, progress=None, **options):
    """Draws layers in order over base on one canvas, each by its offsets,
    anchor, blend mode, opacity and tiling, the canvas growing right and
    down as overlay's does (unless clip): the bytes of the chain of
    overlays. A layer is any input (drawn at 0, 0, over, opacity 1), a
    Layer or a dict of Layer's fields. Output format fallback, as
    overlay's: a file takes the last layer's format, bytes base's."""
    keep = []
    lib = load()
    opts = _call_options("composite", options, lib)
    raised = _progress_hook(opts, progress)
    record = _Image()
    _image(base, "base", keep, record)
    array, count = _layers(layers, keep)
    out, sink = _output(output, format, keep)
    return _run(lib, lambda: lib.quiltra_composite_ex(record, array, count, out, opts), out, sink, raised)


@_operation("crop")
def crop(src, output=None, x=0, y=0, width=0, height=0, *, format=None, progress=None, **options):
    """Cuts the width x height rectangle whose top-left is at x, y out of
    src (0 for a side: to the image's edge; the rectangle must lie inside
    it, else ArgumentError), then adds extend_top/right/bottom/left pixels
    of background at the edges. Output format fallback: src's format."""
    args = (_int(x, "x"), _int(y, "y"), _int(width, "width"), _int(height, "height"))
    return _run_one("crop", src, "src", output, format, progress, options,
                    lambda lib, record, out, opts: lib.quiltra_crop_ex(record, out, *args, opts))


def probe(src):
    """(width, height, format) of one image from its header, without
    decoding its pixels where the format allows; format is "jpeg", "png" or
    "bmp" ("rgba" for raw pixels). src is any input an operation takes; a
    file object is read to its end. Raises like the operations."""
    keep = []
    record = _Image()
    _image(src, "src", keep, record)
    w, h, f = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
    lib = load()
    if not lib.quiltra_probe(record, ctypes.byref(w), ctypes.byref(h), ctypes.byref(f)):
        _raise(lib)
    return w.value, h.value, _FORMAT_NAMES.get(f.value, str(f.value))


def probe_info(src):
    """probe with the EXIF orientation: a ProbeInfo(width, height, format,
    orientation, upright_width, upright_height). A damaged EXIF block
    reads as orientation 1. Raises like probe."""
    keep = []
    record = _Image()
    _image(src, "src", keep, record)
    info = _ProbeInfo(size=ctypes.sizeof(_ProbeInfo))
    lib = load()
    if not lib.quiltra_probe_ex(record, ctypes.byref(info)):
        _raise(lib)
    return ProbeInfo(info.width, info.height, _FORMAT_NAMES.get(info.format, str(info.format)),
                     info.orientation, info.upright_width, info.upright_height)
