"""The library's option table as the binding sees it: one row per field of
quiltra_options, in the library's check order. Written by
tools/make_options.py from the built library; do not edit."""

# (name, aliases, type, operations, offset, size, min, max, choices, group, summary)
OPTIONS = [
    ('jpeg_quality', ('quality',), 1, 127, 8, 4, 0, 100, (), 'output', 'JPEG quality 1..100 (0: 90)'),
    ('png_effort', (), 1, 127, 12, 4, 0, 2147483647, (), 'output', 'PNG compression effort, higher packs harder (0: the process-wide setting, 8 by default)'),
    ('background', (), 4, 127, 16, 4, 0, 0, (), 'output', 'colour of every pixel no image covers (0: transparent black)'),
    ('flatten', (), 2, 127, 20, 4, 0, 1, (), 'output', 'composite everything over the background made opaque'),
    ('durable', ('sync',), 2, 127, 24, 4, 0, 1, (), 'output', 'flush the output file to stable storage before returning'),
    ('anchor', (), 3, 25, 28, 4, 0, 9, (('top-left', 1), ('top', 2), ('top-right', 3), ('left', 4), ('centre', 5), ('center', 5), ('right', 6), ('bottom-left', 7), ('bottom', 8), ('bottom-right', 9)), 'layout', "overlay: the base's edge x and y count from; grid: where an image sits in its cell; resize: where a padded image sits (0: top-left for overlay, else centre)"),
    ('align', (), 3, 4, 44, 4, 0, 2, (('start', 0), ('centre', 1), ('center', 1), ('end', 2)), 'layout', 'where a shorter image sits across the strip (0: start)'),
    ('filter', (), 3, 24, 60, 4, 0, 2, (('nearest', 0), ('area', 1), ('lanczos3', 2)), 'scaling', 'how scaled images are sampled (0: nearest)'),
    ('gap', (), 1, 12, 36, 4, 0, 2147483647, (), 'layout', 'pixels of background between images'),
    ('margin', (), 1, 12, 40, 4, 0, 2147483647, (), 'layout', 'pixels of background around the whole'),
    ('cell_width', (), 1, 8, 48, 4, 0, 2147483647, (), 'layout', 'width of the cells (0: the cell side, cell_size)'),
    ('cell_height', (), 1, 8, 52, 4, 0, 2147483647, (), 'layout', 'height of the cells (0: the cell side, cell_size)'),
    ('clip', (), 2, 33, 32, 4, 0, 1, (), 'layout', "keep the canvas at the base's size, cutting what sticks out"),
    ('enlarge', (), 2, 24, 56, 4, 0, 1, (), 'scaling', 'scale smaller images up to fit as well'),
    ('orient', (), 2, 127, 64, 4, 0, 1, (), 'input', 'turn each input upright by its EXIF orientation'),
    ('pad', (), 2, 16, 68, 4, 0, 1, (), 'layout', 'make the result exactly width x height, background around the image'),
    ('skip_unreadable', (), 2, 12, 72, 4, 0, 1, (), 'input', 'leave out inputs that cannot be read or decoded'),
    ('layout', (), 5, 12, 80, 8, 0, 0, (), 'call', "the caller's records of where each input landed"),
    ('threads', (), 1, 127, 88, 4, -2147483648, 2147483647, (), 'call', 'threads for this call (0 or 1: the calling thread; negative: one per CPU it may use)'),
    ('progress', (), 5, 127, 96, 8, 0, 0, (), 'call', 'called after each input; non-zero cancels'),
    ('progress_context', (), 5, 127, 104, 8, 0, 0, (), 'call', 'passed to progress'),
    ('blend_mode', ('mode',), 3, 1, 112, 4, 0, 24, (('over', 0), ('clear', 1), ('source', 2), ('in', 3), ('out', 4), ('atop', 5), ('dest', 6), ('dest-over', 7), ('dest-in', 8), ('dest-out', 9), ('dest-atop', 10), ('xor', 11), ('add', 12), ('saturate', 13), ('multiply', 14), ('screen', 15), ('overlay', 16), ('darken', 17), ('lighten', 18), ('colour-dodge', 19), ('color-dodge', 19), ('colour-burn', 20), ('color-burn', 20), ('hard-light', 21), ('soft-light', 22), ('difference', 23), ('exclusion', 24)), 'layout', 'how the top is composited where it lies (0: over, the overlay rule)'),
    ('tile', (), 2, 1, 116, 4, 0, 1, (), 'layout', 'repeat the top across the canvas from where it lands'),
    ('fit', (), 3, 24, 120, 4, 0, 2, (('contain', 0), ('cover', 1), ('fill', 2)), 'scaling', 'contain (0: inside the box), cover (fill the box, crop at the anchor) or fill (stretch)'),
    ('extend_top', (), 1, 80, 124, 4, 0, 2147483647, (), 'layout', 'pixels of background added above the result'),
    ('extend_right', (), 1, 80, 128, 4, 0, 2147483647, (), 'layout', 'pixels of background added right of the result'),
    ('extend_bottom', (), 1, 80, 132, 4, 0, 2147483647, (), 'layout', 'pixels of background added below the result'),
    ('extend_left', (), 1, 80, 136, 4, 0, 2147483647, (), 'layout', 'pixels of background added left of the result'),
]
