"""The library's option table as the binding sees it: one row per field of
quiltra_options, in the library's check order. Written by
tools/make_options.py from the built library; do not edit."""

# (name, aliases, type, operations, offset, size, min, max, choices, group, summary)
OPTIONS = [
    ('jpeg_quality', ('quality',), 1, 63, 8, 4, 0, 100, (), 'output', 'JPEG quality 1..100 (0: 90)'),
    ('png_effort', (), 1, 63, 12, 4, 0, 2147483647, (), 'output', 'PNG compression effort, higher packs harder (0: the process-wide setting, 8 by default)'),
    ('background', (), 4, 63, 16, 4, 0, 0, (), 'output', 'colour of every pixel no image covers (0: transparent black)'),
    ('flatten', (), 2, 63, 20, 4, 0, 1, (), 'output', 'composite everything over the background made opaque'),
    ('durable', ('sync',), 2, 63, 24, 4, 0, 1, (), 'output', 'flush the output file to stable storage before returning'),
    ('anchor', (), 3, 57, 28, 4, 0, 9, (('top-left', 1), ('top', 2), ('top-right', 3), ('left', 4), ('centre', 5), ('center', 5), ('right', 6), ('bottom-left', 7), ('bottom', 8), ('bottom-right', 9)), 'layout', "overlay, text: the base's edge x and y count from; grid: where an image sits in its cell; resize: where a padded image sits (0: top-left for overlay and text, else centre)"),
    ('align', (), 3, 4, 44, 4, 0, 2, (('start', 0), ('centre', 1), ('center', 1), ('end', 2)), 'layout', 'where a shorter image sits across the strip (0: start)'),
    ('filter', (), 3, 24, 60, 4, 0, 2, (('nearest', 0), ('area', 1), ('lanczos3', 2)), 'scaling', 'how scaled images are sampled (0: nearest)'),
    ('gap', (), 1, 12, 36, 4, 0, 2147483647, (), 'layout', 'pixels of background between images'),
    ('margin', (), 1, 12, 40, 4, 0, 2147483647, (), 'layout', 'pixels of background around the whole'),
    ('cell_width', (), 1, 8, 48, 4, 0, 2147483647, (), 'layout', 'width of the cells (0: the cell side, cell_size)'),
    ('cell_height', (), 1, 8, 52, 4, 0, 2147483647, (), 'layout', 'height of the cells (0: the cell side, cell_size)'),
    ('clip', (), 2, 1, 32, 4, 0, 1, (), 'layout', "keep the canvas at the base's size, cutting what sticks out"),
    ('enlarge', (), 2, 24, 56, 4, 0, 1, (), 'scaling', 'scale smaller images up to fit as well'),
    ('orient', (), 2, 63, 64, 4, 0, 1, (), 'input', 'turn each input upright by its EXIF orientation'),
    ('pad', (), 2, 16, 68, 4, 0, 1, (), 'layout', 'make the result exactly width x height, background around the image'),
    ('skip_unreadable', (), 2, 12, 72, 4, 0, 1, (), 'input', 'leave out inputs that cannot be read or decoded'),
    ('layout', (), 5, 12, 80, 8, 0, 0, (), 'call', "the caller's records of where each input landed"),
    ('threads', (), 1, 63, 88, 4, -2147483648, 2147483647, (), 'call', 'threads for this call (0 or 1: the calling thread; negative: one per CPU it may use)'),
    ('progress', (), 5, 63, 96, 8, 0, 0, (), 'call', 'called after each input; non-zero cancels'),
    ('progress_context', (), 5, 63, 104, 8, 0, 0, (), 'call', 'passed to progress'),
    ('max_pixels', (), 6, 63, 112, 8, 0, 9223372036854775807, (), 'input', 'refuse an input that declares more pixels, before decoding it (0: no limit)'),
    ('max_canvas_pixels', (), 6, 63, 120, 8, 0, 9223372036854775807, (), 'output', 'refuse a canvas of more pixels, before making it (0: no limit)'),
    ('cancel', (), 5, 63, 128, 8, 0, 0, (), 'call', 'a flag that cancels the call when set, up to the moment the output is in place'),
    ('caption', (), 7, 12, 136, 8, 0, 0, (), 'text', 'a caption under each image from this template: %f its file name, %n its index, %w and %h its size, %% a %'),
    ('captions', (), 5, 12, 144, 8, 0, 0, (), 'text', 'one UTF-8 caption per image, instead of the template'),
    ('font', (), 7, 44, 152, 8, 0, 0, (), 'text', 'TrueType or OpenType font file of the text (default: DejaVu Sans)'),
    ('font_data', (), 5, 44, 160, 8, 0, 0, (), 'text', "the font's bytes, when no font file is named"),
    ('font_size', (), 1, 44, 168, 4, 0, 1024, (), 'text', "the text's size in pixels per em (0: 14 for captions, 32 for text)"),
    ('caption_colour', ('caption_color', 'text_colour', 'text_color'), 4, 44, 172, 4, 0, 0, (), 'text', 'colour of the captions and the text (0: opaque black)'),
    ('caption_layout', (), 5, 12, 176, 8, 0, 0, (), 'call', "the caller's records of where each caption was drawn"),
    ('shrink_on_load', (), 2, 24, 184, 4, 0, 1, (), 'scaling', 'decode a JPEG drawn at half its size or less at 1/2, 1/4 or 1/8 of it (not with nearest)'),
]
