"""Makes the README's two pictures: the same contact sheet drawn with the
nearest filter and with the area filter. The inputs are a zone plate (fine
concentric rings, which alias when sampled without averaging) and the
bundled samples, each shrunk into 128-pixel cells.

    python3 docs/make_pictures.py   (from anywhere; the library is found as
                                     the binding finds it, e.g. QUILTRA_LIBRARY)

Writes docs/sheet_nearest.png and docs/sheet_area.png. Calls only the
Python binding."""

import math
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "bindings", "python"))
import quiltra  # noqa: E402


def zone_plate(side):
    """Rings whose frequency grows with the radius: cos(pi r^2 / side)."""
    rows = bytearray()
    k = math.pi / side
    c = side / 2
    for y in range(side):
        for x in range(side):
            r2 = (x - c) ** 2 + (y - c) ** 2
            v = int(127.5 + 127.5 * math.cos(k * r2))
            rows += bytes((v, v, v, 255))
    return quiltra.Data(bytes(rows), side, side)


def main():
    samples = os.path.join(here, "..", "samples")
    images = [zone_plate(512)] + [os.path.join(samples, n) for n in ("day.jpg", "tiles.bmp", "night.jpg")]
    for name in ("nearest", "area"):
        quiltra.grid(images, os.path.join(here, "sheet_%s.png" % name), columns=4, cell=128, gap=4, margin=4,
                     background="#222", filter=name, enlarge=True, png_effort=16)


if __name__ == "__main__":
    main()
