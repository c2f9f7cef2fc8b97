"""The map of the source: which of the library's files may call which.
Reads the symbols of every object file of the library with nm, and fails
on any call from one file to another that the table below does not allow,
and on any circle. Each file's first lines say the same in words; keep
both in step (HACKING.md has the layers).

    check_layers.py OBJECT...    (CTest passes the library's objects)"""

import collections
import os
import subprocess
import sys

# file -> the files it may call. Leaves call nothing of the library.
ALLOWED = {
    # operations
    "quiltra": {"blend_modes", "call", "captions", "error", "geometry", "kernels", "load", "options", "pool", "recycle", "write"},
    # the operations' text: fonts, captions, watermarks
    "captions": {"error", "font", "geometry", "text"},
    "text": {"kernels", "truetype"},
    "font": {"truetype"},
    # the call machinery and the options
    "call": {"blend_modes", "codec", "error", "exif", "geometry", "kernels", "load", "metadata", "options", "pages",
             "pool", "recycle", "resample", "write"},
    "options": {"error", "pool", "values", "write"},
    # loader and writer
    "load": {"codec", "colour", "error", "exif", "geometry", "guard", "heif", "jpeg_decode", "metadata", "pages", "png_decode", "pool", "webp"},
    "write": {"codec", "jpeg_encode", "metadata", "pages", "png_filter", "pool", "webp"},
    # guards and the codec
    "guard": {"gif_guard"},
    "codec": {"pages", "recycle"},
    "png_decode": {"png_inflate"},
    # EXIF finds its block in a file through the metadata readers.
    "exif": {"metadata"},
    # the formats over system libraries
    "heif": {"heif_boxes", "heif_codecs"},
    # leaves
    "blend_modes": set(), "colour": set(), "error": set(), "geometry": set(), "jpeg_decode": set(), "jpeg_encode": set(), "kernels": set(),
    "metadata": set(), "pages": set(), "png_filter": set(), "png_inflate": set(), "pool": set(), "recycle": set(),
    "resample": set(), "truetype": set(), "values": set(),
    "webp": set(), "gif_guard": set(), "heif_boxes": set(), "heif_codecs": set(),
}


def module(path):
    return os.path.basename(path).split(".")[0]


def symbols(path, *flags):
    out = subprocess.run(["nm", *flags, path], capture_output=True, text=True, check=True).stdout
    return [line.split() for line in out.splitlines()]


def edges(objects):
    defined = collections.defaultdict(set)
    for o in objects:
        for parts in symbols(o, "-g", "--defined-only"):
            # Weak symbols (inline functions, templates) live in every file
            # that uses them: they say nothing about who calls whom.
            if len(parts) == 3 and parts[1] not in "VWvw":
                defined[parts[2]].add(module(o))
    found = collections.defaultdict(set)
    for o in objects:
        for parts in symbols(o, "-u"):
            for target in defined.get(parts[-1], ()):
                if target != module(o):
                    found[module(o)].add(target)
    return found


def circle(graph):
    """A circle in graph as a list of files, or None."""
    state = {}

    def visit(n, path):
        state[n] = 1
        for m in sorted(graph.get(n, ())):
            if state.get(m) == 1:
                return path[path.index(m):] + [m] if m in path else [n, m]
            if m not in state:
                found = visit(m, path + [m])
                if found:
                    return found
        state[n] = 2
        return None

    for n in sorted(graph):
        if n not in state:
            found = visit(n, [n])
            if found:
                return found
    return None


def main(objects):
    failures = []
    found = edges(objects)
    for m in sorted({module(o) for o in objects}):
        if m not in ALLOWED:
            failures.append("%s is not in the map (tests/check_layers.py)" % m)
            continue
        for target in sorted(found.get(m, set()) - ALLOWED[m]):
            failures.append("%s calls %s, which the map does not allow" % (m, target))
    for graph, what in ((ALLOWED, "the map"), (found, "the calls")):
        c = circle(graph)
        if c:
            failures.append("a circle in %s: %s" % (what, " -> ".join(c)))
    for f in failures:
        print(f)
    print("%d files, %d calls between them: %s" % (len(objects), sum(len(v) for v in found.values()),
                                                  "ok" if not failures else "%d faults" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    # CTest hands the object lists over joined by ';'.
    sys.exit(main([p for a in sys.argv[1:] for p in a.split(";") if p]))
