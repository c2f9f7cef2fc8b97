#!/usr/bin/env python3
"""Pillow's FreeType text beside bench/text.cpp: opening DejaVu Sans and
drawing the same caption (14 px) and watermark (48 px) into 8-bit masks
(ImageFont.getmask2, the step ImageDraw.text composites). Prints one line
per case: NAME MICROSECONDS-PER-CALL (best of five runs)."""
import time

from PIL import ImageFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
CASES = [("Caption14", "IMG_20270103_120000.jpg", 14), ("Watermark48", "\u00a9 2027 Name", 48)]


def best(fn, n):
    runs = []
    for _ in range(5):
        t = time.perf_counter()
        for _ in range(n):
            fn()
        runs.append((time.perf_counter() - t) / n)
    return min(runs) * 1e6


print("FontOpen", round(best(lambda: ImageFont.truetype(FONT, 14), 50), 1))
for name, text, size in CASES:
    font = ImageFont.truetype(FONT, size)
    print(name, round(best(lambda: font.getmask2(text, mode="L"), 500), 1))
