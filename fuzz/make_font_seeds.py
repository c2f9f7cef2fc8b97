#!/usr/bin/env python3
"""Writes the kept seeds of fuzz_font (fuzz/seeds/fuzz_font/) from the
system's DejaVu and Liberation fonts with fontTools (Debian's
python3-fonttools): small subsets with GPOS kerning, with a kern table
only, with a format 12 character map beside format 4, an italic, and a
collection of two fonts. The seeds are committed; run this only to remake
them on purpose:

    /usr/bin/python3 fuzz/make_font_seeds.py

tiny-chain.ttf beside them is tests/tiny_font.h's font with a chain of two
composite glyphs (tiny_font::build(2)), written once by a throwaway program.
"""
import os
import sys

from fontTools import subset
from fontTools.ttLib import TTFont
from fontTools.ttLib.tables._c_m_a_p import cmap_format_12
from fontTools.ttLib.ttCollection import TTCollection

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds", "fuzz_font")
DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
LIBERATION = "/usr/share/fonts/truetype/liberation/LiberationSerif-Italic.ttf"
TEXT = "AVATAR Wa.\u2026\u00a9\u00e9|j\u2588 "


def make_subset(source, out, drop):
    options = subset.Options()
    options.hinting = False
    options.drop_tables += drop
    font = subset.load_font(source, options)
    s = subset.Subsetter(options)
    s.populate(text=TEXT)
    s.subset(font)
    subset.save_font(font, os.path.join(HERE, out), options)


def main():
    for f in (DEJAVU, LIBERATION):
        if not os.path.exists(f):
            sys.exit("missing " + f)
    os.makedirs(HERE, exist_ok=True)
    plain = ["FFTM", "name", "post", "OS/2", "GDEF", "GSUB", "MATH", "gasp"]
    make_subset(DEJAVU, "dejavu-gpos.ttf", plain)
    make_subset(DEJAVU, "dejavu-kern.ttf", plain + ["GPOS"])
    make_subset(LIBERATION, "liberation-italic.ttf", ["name", "post", "OS/2", "GDEF", "GSUB", "gasp"])
    c = TTCollection()
    c.fonts = [TTFont(os.path.join(HERE, "dejavu-kern.ttf")), TTFont(os.path.join(HERE, "liberation-italic.ttf"))]
    c.save(os.path.join(HERE, "collection.ttc"))
    f = TTFont(os.path.join(HERE, "dejavu-gpos.ttf"))
    sub = cmap_format_12(12)
    sub.platformID, sub.platEncID, sub.format, sub.reserved = 3, 10, 12, 0
    sub.length, sub.language, sub.nGroups = 0, 0, 0
    sub.cmap = dict(f.getBestCmap())
    sub.cmap[0x1F600] = f.getBestCmap()[ord("A")]
    f["cmap"].tables.append(sub)
    f.save(os.path.join(HERE, "dejavu-cmap12.ttf"))


if __name__ == "__main__":
    main()
