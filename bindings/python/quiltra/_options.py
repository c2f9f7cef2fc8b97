"""The library's option table as the binding sees it: one row per field of
quiltra_options, in the library's check order. Written by
tools/make_options.py from the built library; do not edit."""

# (name, aliases, type, operations, offset, size, min, max, choices, group, summary)
OPTIONS = [
    ('jpeg_quality', ('quality',), 1, 31, 8, 4, 0, 100, (), 'output', 'JPEG quality 1..100 (0: 90)'),
    ('png_effort', (), 1, 31, 12, 4, 0, 2147483647, (), 'output', 'PNG compression effort, higher packs harder (0: the process-wide setting, 8 by default)'),
    ('background', (), 4, 31, 16, 4, 0, 0, (), 'output', 'colour of every pixel no image covers (0: transparent black)'),
    ('flatten', (), 2, 31, 20, 4, 0, 1, (), 'output', 'composite everything over the background made opaque'),
    ('durable', ('sync',), 2, 31, 24, 4, 0, 1, (), 'output', 'flush the output file to stable storage before returning'),
    ('anchor', (), 3, 25, 28, 4, 0, 9, (('top-left', 1), ('top', 2), ('top-right', 3), ('left', 4), ('centre', 5), ('center', 5), ('right', 6), ('bottom-left', 7), ('bottom', 8), ('bottom-right', 9)), 'layout', "overlay: the base's edge x and y count from; grid: where an image sits in its cell; resize: where a padded image sits (0: top-left for overlay, else centre)"),
    ('align', (), 3, 4, 44, 4, 0, 2, (('start', 0), ('centre', 1), ('center', 1), ('end', 2)), 'layout', 'where a shorter image sits across the strip (0: start)'),
    ('filter', (), 3, 24, 60, 4, 0, 2, (('nearest', 0), ('area', 1), ('lanczos3', 2)), 'scaling', 'how scaled images are sampled (0: nearest)'),
    ('gap', (), 1, 12, 36, 4, 0, 2147483647, (), 'layout', 'pixels of background between images'),
    ('margin', (), 1, 12, 40, 4, 0, 2147483647, (), 'layout', 'pixels of background around the whole'),
    ('cell_width', (), 1, 8, 48, 4, 0, 2147483647, (), 'layout', 'width of the cells (0: the cell side, cell_size)'),
    ('cell_height', (), 1, 8, 52, 4, 0, 2147483647, (), 'layout', 'height of the cells (0: the cell side, cell_size)'),
    ('clip', (), 2, 1, 32, 4, 0, 1, (), 'layout', "keep the canvas at the base's size, cutting what sticks out"),
    ('enlarge', (), 2, 24, 56, 4, 0, 1, (), 'scaling', 'scale smaller images up to fit as well'),
    ('orient', (), 2, 31, 64, 4, 0, 1, (), 'input', 'turn each input upright by its EXIF orientation'),
    ('pad', (), 2, 16, 68, 4, 0, 1, (), 'layout', 'make the result exactly width x height, background around the image'),
    ('skip_unreadable', (), 2, 12, 72, 4, 0, 1, (), 'input', 'leave out inputs that cannot be read or decoded'),
    ('layout', (), 5, 12, 80, 8, 0, 0, (), 'call', "the caller's records of where each input landed"),
    ('threads', (), 1, 31, 88, 4, -2147483648, 2147483647, (), 'call', 'threads for this call (0 or 1: the calling thread; negative: one per CPU it may use)'),
    ('progress', (), 5, 31, 96, 8, 0, 0, (), 'call', 'called after each input; non-zero cancels'),
    ('progress_context', (), 5, 31, 104, 8, 0, 0, (), 'call', 'passed to progress'),
    ('shrink_on_load', (), 2, 24, 112, 4, 0, 1, (), 'scaling', 'decode a JPEG drawn at half its size or less at 1/2, 1/4 or 1/8 of it (not with nearest)'),
]
