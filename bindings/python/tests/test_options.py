"""One option table behind C, the tool and Python: the library's table
against the public header's struct, the binding's copy of it and its ctypes
view, every operation's keywords and the tool's flags of each command.

Run by CTest with the binding's environment (PYTHONPATH, QUILTRA_LIBRARY)
and QUILTRA_HEADER, QUILTRA_TOOL naming the header and the built tool."""

import ctypes
import inspect
import os
import re
import subprocess
import sys
import unittest

import quiltra
from quiltra import _options

HEADER = os.environ.get("QUILTRA_HEADER", "")
TOOL = os.environ.get("QUILTRA_TOOL", "")
MAKE_OPTIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tools", "make_options.py")

OPERATIONS = {"overlay": 1, "blend": 2, "concat": 4, "grid": 8, "resize": 16, "text": 32}
POINTER = 5


def header_fields():
    """The fields of quiltra_options in the header, in order (size first)."""
    with open(HEADER) as f:
        text = f.read()
    body = re.search(r"typedef struct quiltra_options \{(.*?)\} quiltra_options;", text, re.S).group(1)
    body = re.sub(r"/\*.*?\*/", "", body, flags=re.S)
    names = []
    for decl in body.split(";"):
        decl = decl.strip()
        if not decl:
            continue
        m = re.search(r"\(\*(\w+)\)\s*\(", decl)  # a function pointer
        if m:
            names.append(m.group(1))
            continue
        head, _, rest = decl.rpartition(" ")
        for name in (decl.split(None, 1)[1] if "," in decl else rest).split(","):
            names.append(name.strip().lstrip("*"))
    return names


@unittest.skipUnless(HEADER and TOOL, "QUILTRA_HEADER and QUILTRA_TOOL are set by CTest")
class OneTable(unittest.TestCase):
    def test_the_binding_carries_the_librarys_table(self):
        library = os.environ["QUILTRA_LIBRARY"]
        p = subprocess.run([sys.executable, MAKE_OPTIONS, "--check", library], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)

    def test_every_header_field_has_a_row_in_field_order(self):
        fields = header_fields()
        self.assertEqual(fields[0], "size")
        by_offset = [r[0] for r in sorted(_options.OPTIONS, key=lambda r: r[4])]
        self.assertEqual(fields[1:], by_offset)

    def test_the_ctypes_record_has_the_tables_offsets(self):
        record = quiltra._Options
        for row in _options.OPTIONS:
            name, offset, size = row[0], row[4], row[5]
            self.assertEqual(getattr(record, name).offset, offset, name)
            self.assertEqual(getattr(record, name).size, size, name)
        last = max(_options.OPTIONS, key=lambda r: r[4])
        self.assertGreaterEqual(ctypes.sizeof(record), last[4] + last[5])
        self.assertLess(ctypes.sizeof(record), last[4] + last[5] + 8)

    def test_each_operation_takes_exactly_its_rows_as_keywords(self):
        for op, bit in OPERATIONS.items():
            want = {r[0] for r in _options.OPTIONS if r[3] & bit and r[2] != POINTER}
            params = inspect.signature(getattr(quiltra, op)).parameters
            keywords = {n for n, p in params.items() if p.kind == p.KEYWORD_ONLY}
            extras = {"format", "progress"} | ({"layout", "captions"} if op in ("concat", "grid") else set())
            self.assertEqual(keywords - extras, want, op)
            self.assertFalse(any(p.kind == p.VAR_KEYWORD for p in params.values()), op)
            for row in _options.OPTIONS:
                if not row[3] & bit and row[2] != POINTER:
                    with self.assertRaisesRegex(TypeError, "unexpected keyword argument %r" % row[0]):
                        getattr(quiltra, op)(*(["x"] if op in ("resize", "text") else [["x"]] if op in ("concat", "grid")
                                               else ["x", "y"]), **{row[0]: 1})

    def test_the_tool_offers_each_command_its_rows_under_their_names(self):
        for op, bit in OPERATIONS.items():
            help_text = subprocess.run([TOOL, op, "--help"], capture_output=True, text=True).stdout
            flags = set(re.findall(r"(?m)^  (?:-\w, )?(--[a-z0-9-]+)", help_text))
            for row in _options.OPTIONS:
                flag = "--" + row[0].replace("_", "-")
                if row[2] == POINTER or row[0] == "threads":
                    continue
                self.assertEqual(flag in flags, bool(row[3] & bit), "%s %s" % (op, flag))
                for alias in row[1]:
                    self.assertEqual("--" + alias.replace("_", "-") in help_text, bool(row[3] & bit),
                                     "%s alias %s" % (op, alias))


class Values(unittest.TestCase):
    """Values go through the library's own reading of option texts."""

    def setUp(self):
        self.png = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, os.pardir,
                                "samples", "badge.png")

    def test_weights_are_checked_as_the_tool_checks_them(self):
        for bad in (50, -0.01, 1.0001):
            with self.assertRaisesRegex(ValueError, r"is outside 0\.\.1 \(a weight: 0\.5 is half, not 50\)"):
                quiltra.overlay(self.png, self.png, opacity=bad, format="png")
        for bad in (10**400, float("nan"), float("-inf")):
            with self.assertRaisesRegex(ValueError, "is not a finite number"):
                quiltra.overlay(self.png, self.png, opacity=bad, format="png")
        with self.assertRaisesRegex(ValueError, "alpha: 2 is outside 0..1"):
            quiltra.blend(self.png, self.png, alpha=2, format="png")

    def test_colours_by_css_name_and_every_spelling(self):
        want = quiltra.grid([self.png], columns=2, cell=8, background=0xFFFFFFFF, format="rgba")
        for spelling in ("white", "White", "#fff", "#ffffffff", (255, 255, 255), "255,255,255,255"):
            got = quiltra.grid([self.png], columns=2, cell=8, background=spelling, format="rgba")
            self.assertEqual(bytes(got), bytes(want), spelling)
        with self.assertRaisesRegex(quiltra.ArgumentError, "background: 'whiteish' is not a colour"):
            quiltra.grid([self.png], background="whiteish")

    def test_names_and_numbers_of_choices(self):
        a = quiltra.grid([self.png], cell=8, filter="area", anchor="bottom-right", format="png")
        b = quiltra.grid([self.png], cell=8, filter=quiltra.FILTER_AREA, anchor=9, format="png")
        self.assertEqual(a, b)
        with self.assertRaisesRegex(quiltra.ArgumentError, "filter: 'bicubic' is not one of nearest, area, lanczos3"):
            quiltra.grid([self.png], filter="bicubic")
        with self.assertRaisesRegex(quiltra.ArgumentError, "gap: '-1' is not an integer from 0 to 2147483647"):
            quiltra.grid([self.png], gap=-1)
        with self.assertRaises(TypeError):
            quiltra.grid([self.png], gap="3")


class Limits(unittest.TestCase):
    """The binding's default limits, like the tool's: a 16384 x 16384
    one-bit PNG of 33 KB is refused from its header as a LimitError (413 for
    a web service), not decoded into 1 GiB; max_pixels=0 lifts it."""

    def test_a_decompression_bomb_is_a_limit_error(self):
        import struct
        import zlib
        side = 16384
        raw = zlib.compress(bytes((1 + side // 8) * side), 9)
        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
        bomb = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 1, 0, 0, 0, 0)) +
                chunk(b"IDAT", raw) + chunk(b"IEND", b""))
        self.assertLess(len(bomb), 70000)
        with self.assertRaises(quiltra.LimitError) as e:
            quiltra.resize(quiltra.Data(bomb), None, 100, 100, format="png")
        self.assertEqual(str(e.exception),
                         "resize: <memory #0> is 268435456 pixels, above max_pixels (178956970)")
        self.assertEqual(e.exception.code, 8)
        self.assertEqual(inspect.signature(quiltra.resize).parameters["max_pixels"].default, 178956970)
        with self.assertRaisesRegex(quiltra.LimitError, "above max_canvas_pixels"):
            quiltra.grid([quiltra.Data(bytes(4), 1, 1)], columns=20000, cell=1000, format="rgba")


class Streams(unittest.TestCase):
    def test_a_socket_stream_is_refused_at_once_not_waited_on(self):
        import socket
        a, b = socket.socketpair()
        try:
            a.sendall(b"\x89PNG\r\n\x1a\n")  # a request body whose connection stays open
            with b.makefile("rb") as stream:
                with self.assertRaisesRegex(TypeError, r"quiltra.Data\(stream.read\(length\)\)"):
                    quiltra.probe(stream)
        finally:
            a.close(), b.close()


if __name__ == "__main__":
    unittest.main()
