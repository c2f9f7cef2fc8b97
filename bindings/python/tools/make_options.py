"""Writes quiltra/_options.py, the binding's copy of the library's option
table, from a built library:

    python3 bindings/python/tools/make_options.py build/libquiltra.so

With --check it writes nothing and exits 1 when the committed file differs
from what the library says (the test suite runs it that way), so the
binding's keywords and its view of the options record cannot drift from
the header."""

import ctypes
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TARGET = os.path.join(HERE, os.pardir, "quiltra", "_options.py")


class Choice(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("value", ctypes.c_int)]


class Info(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("name", ctypes.c_char_p), ("aliases", ctypes.c_char_p),
                ("type", ctypes.c_int), ("operations", ctypes.c_uint), ("offset", ctypes.c_size_t),
                ("field_size", ctypes.c_size_t), ("min", ctypes.c_int64), ("max", ctypes.c_int64),
                ("choices", ctypes.POINTER(Choice)), ("group", ctypes.c_char_p), ("summary", ctypes.c_char_p)]


def table(library):
    lib = ctypes.CDLL(library)
    lib.quiltra_option_at.argtypes = [ctypes.c_int]
    lib.quiltra_option_at.restype = ctypes.POINTER(Info)
    rows, i = [], 0
    while True:
        p = lib.quiltra_option_at(i)
        if not p:
            return rows
        o = p.contents
        choices = []
        k = 0
        while o.choices and o.choices[k].name:
            choices.append((o.choices[k].name.decode(), o.choices[k].value))
            k += 1
        rows.append((o.name.decode(), tuple(o.aliases.decode().split()), o.type, o.operations, o.offset,
                     o.field_size, o.min, o.max, tuple(choices), o.group.decode(), o.summary.decode()))
        i += 1


def text(rows):
    out = ['"""The library\'s option table as the binding sees it: one row per field of',
           'quiltra_options, in the library\'s check order. Written by',
           'tools/make_options.py from the built library; do not edit."""', "",
           "# (name, aliases, type, operations, offset, size, min, max, choices, group, summary)",
           "OPTIONS = ["]
    for r in rows:
        out.append("    %r," % (r,))
    out.append("]")
    return "\n".join(out) + "\n"


def main(argv):
    check = "--check" in argv
    args = [a for a in argv if a != "--check"]
    if len(args) != 1:
        sys.exit("usage: make_options.py [--check] LIBRARY")
    want = text(table(args[0]))
    if check:
        with open(TARGET) as f:
            have = f.read()
        if have != want:
            sys.stderr.write("quiltra/_options.py differs from the library's table; run\n"
                             "  python3 bindings/python/tools/make_options.py %s\n" % args[0])
            return 1
        return 0
    with open(TARGET, "w") as f:
        f.write(want)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
