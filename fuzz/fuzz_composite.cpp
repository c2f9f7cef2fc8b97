// Fuzz target: composite, crop, fit and the blend-mode and tiling options of
// overlay, on the input's pieces as encoded bytes in memory. Argument bytes
// from the end: the operation (composite, overlay, crop, resize), the
// layers' count, and per layer its offsets, anchor, mode, opacity and
// tiling (some out of range: anchor 10, mode 25, a record of the wrong
// size); the crop rectangle, the fit, the extension. Output: RGBA in
// memory, whose size is checked against the call's rule.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in;
    fuzz_begin(&in, data, size, FUZZ_LIMITED);
    quiltra_image images[MAX_PIECES];
    for (int i = 0; i < MAX_PIECES; i++) {
        int p = i % in.pieces;
        images[i] = quiltra_image{NULL, in.piece[p], in.piece_len[p], 0, 0, 0};
    }
    unsigned op = take_byte(&in) % 4, count = take_byte(&in) % 5, flags = take_byte(&in);
    quiltra_options o;
    memset(&o, 0, sizeof o);
    o.size = sizeof o;
    fuzz_limits(&in, &o);
    o.clip = flags & 1, o.tile = flags >> 1 & 1, o.threads = flags & 4 ? 3 : 1;
    o.background = flags & 8 ? 0x80402010u : 0;
    o.flatten = flags >> 4 & 1;
    o.anchor = (int)(take_byte(&in) % 11);
    o.blend_mode = (int)(take_byte(&in) % 26);
    o.fit = (int)(take_byte(&in) % 4);
    o.filter = (int)(take_byte(&in) % 3);
    unsigned edges = take_byte(&in);
    o.extend_top = (int)(edges & 3) * 3, o.extend_right = (int)(edges >> 2 & 3);
    o.extend_bottom = (int)(edges >> 4 & 3), o.extend_left = edges >> 6 == 3 ? -1 : (int)(edges >> 6);

    quiltra_layer layers[4];
    for (unsigned i = 0; i < count; i++) {
        quiltra_layer *l = &layers[i];
        memset(l, 0, sizeof *l);
        unsigned a = take_byte(&in), m = take_byte(&in);
        l->size = a == 0xFF ? sizeof *l - 4 : sizeof *l;
        l->image = images[(i + 1) % MAX_PIECES];
        l->x = take_offset(&in) % 96, l->y = take_offset(&in) % 96;
        l->anchor = (int)(a % 11), l->mode = (int)(m % 26), l->tile = m >> 7;
        l->opacity = take_weight(&in);
    }
    int x = (int)(take_byte(&in) % 24) - 2, y = (int)(take_byte(&in) % 24), w = (int)(take_byte(&in) % 40);
    int h = (int)(take_byte(&in) % 40);

    quiltra_output out = {NULL, QUILTRA_RGBA, NULL, 0, 0, 0};
    int ok = 0;
    const char *name = "composite";
    if (op == 0) {
        ok = quiltra_composite_ex(&images[0], layers, (int)count, &out, &o);
    } else if (op == 1) {
        name = "overlay";
        ok = quiltra_overlay_ex(&images[0], &images[1], &out, x, y, take_weight(&in), &o);
    } else if (op == 2) {
        name = "crop";
        ok = quiltra_crop_ex(&images[0], &out, x, y, w, h, &o);
    } else {
        name = "resize";
        ok = quiltra_resize_ex(&images[0], &out, w, h, &o);
    }

    if (check_rgba_result(ok, &out)) {
        int ew = o.extend_left + o.extend_right, eh = o.extend_top + o.extend_bottom;
        if (op == 2 && w && h) FUZZ_CHECK(out.width == w + ew && out.height == h + eh, "crop %d x %d gave %d x %d", w, h, out.width, out.height);
        if (op == 3 && o.fit) FUZZ_CHECK(out.width == w + ew && out.height == h + eh, "fit %d to %d x %d gave %d x %d", o.fit, w, h, out.width, out.height);
    }
    fuzz_end_memory(&in, name, ok, &out);
    return 0;
}
