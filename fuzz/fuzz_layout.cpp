// Fuzz target: the layout, scaling and orientation options. Images: the
// input's pieces as encoded bytes in memory (a piece starting "!" stands for
// a missing file, for skip_unreadable). Argument bytes from the end:
// operation (overlay, concat, grid, resize), count, the options (anchor,
// flags, gap, margin, align, cells, filter) and the sizes. Output: RGBA in
// memory; the layout records are checked against the canvas. The last
// argument byte adds captions in the tests' tiny font, whose rectangles
// must lie inside the canvas too.
#include "harness.h"
#include "tiny_font.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in;
    fuzz_begin(&in, data, size, FUZZ_LIMITED);
    char missing[PATH_LEN];
    scratch_path(missing, "missing.png");
    quiltra_image images[MAX_PIECES];
    for (int i = 0; i < MAX_PIECES; i++) {
        int p = i % in.pieces;
        if (in.piece_len[p] >= 1 && in.piece[p][0] == '!') images[i] = quiltra_image{missing, NULL, 0, 0, 0, 0};
        else images[i] = quiltra_image{NULL, in.piece[p], in.piece_len[p], 0, 0, 0};
    }
    unsigned op = take_byte(&in) % 4, count = 1 + take_byte(&in) % 8;
    unsigned anchor = take_byte(&in), flags = take_byte(&in), spacing = take_byte(&in);
    unsigned cells = take_byte(&in), sizes = take_byte(&in);
    // Mostly valid values, sometimes refused ones (anchor 10, align 3,
    // filter 3, a negative gap or cell side).
    quiltra_options o;
    memset(&o, 0, sizeof o);
    o.size = sizeof o;
    fuzz_limits(&in, &o);
    o.anchor = (int)(anchor % 11);
    o.clip = flags & 1, o.enlarge = flags >> 1 & 1, o.orient = flags >> 2 & 1, o.pad = flags >> 3 & 1;
    o.skip_unreadable = flags >> 4 & 1;
    o.filter = (int)(flags >> 5 & 3);
    o.background = flags & 0x80 ? 0x203040FFu : 0;
    o.gap = spacing == 0xFF ? -1 : (int)(spacing & 15);
    o.margin = (int)(spacing >> 4 & 7);
    o.align = (int)(anchor >> 4 & 3);
    o.cell_width = cells == 0xFF ? -1 : (int)(cells & 15) * 4;
    o.cell_height = (int)(cells >> 4) * 4;
    quiltra_placement layout[MAX_PIECES];
    memset(layout, 0x5A, sizeof layout);
    o.layout = layout;
    // Captions (concat, grid) in the tests' tiny font: from a template, or
    // given, some missing and some too wide for any cell.
    unsigned text = take_byte(&in);
    static const std::vector<uint8_t> font = tiny_font::build(1);
    const quiltra_font_data font_data = {font.data(), font.size()};
    static const char *const given[MAX_PIECES] = {"A", NULL, "AAAAAAAAAAAA", "", "A.B C", "\xe2\x80\xa6" "A",
                                                   "\xff" "AB", "A\nA"};
    quiltra_rect captions[MAX_PIECES];
    memset(captions, 0x5A, sizeof captions);
    if (text & 1) {
        o.font_data = &font_data, o.font_size = 1 + (int)(text >> 3 & 15) * 2, o.caption_layout = captions;
        if (text & 2) o.captions = given;
        else o.caption = text & 4 ? "%f %wx%h" : "%n:%n%%";
    }
    int box_w = (int)(sizes & 15) * 8, box_h = (int)(sizes >> 4) * 8;
    // A free side enlarged could be any size: both sides are bounded then.
    if (o.enlarge && (!box_w || !box_h)) box_w = box_w ? box_w : 8, box_h = box_h ? box_h : 8;

    quiltra_output out = {NULL, QUILTRA_RGBA, NULL, 0, 0, 0};
    int ok = 0;
    const char *name = "overlay";
    if (op == 0) {
        ok = quiltra_overlay_ex(&images[0], &images[1], &out, take_offset(&in) % 64, take_offset(&in) % 64, 1.0f, &o);
    } else if (op == 1) {
        name = "concat";
        ok = quiltra_concat_ex(images, (int)count, &out, (int)(sizes & 1), &o);
    } else if (op == 2) {
        name = "grid";
        ok = quiltra_grid_ex(images, (int)count, &out, 1 + (int)(sizes & 3), 1 + (int)(sizes >> 2 & 31), &o);
    } else {
        name = "resize";
        ok = quiltra_resize_ex(&images[0], &out, box_w, box_h, &o);
    }

    if (check_rgba_result(ok, &out)) {
        if (op == 3 && !o.pad && !o.background) {
            FUZZ_CHECK((!box_w || out.width <= box_w || !o.enlarge) && (!box_h || out.height <= box_h || !o.enlarge),
                       "resize to %d x %d gave %d x %d", box_w, box_h, out.width, out.height);
        }
        if (op == 1 || op == 2) {
            int placed = 0;
            for (unsigned i = 0; i < count; i++) {
                const quiltra_placement *p = &layout[i];
                if (p->error == QUILTRA_OK) {
                    placed++;
                    FUZZ_CHECK(p->message[0] == 0, "placed input %u with a message", i);
                    FUZZ_CHECK(p->x >= 0 && p->y >= 0 && p->width >= 0 && p->height >= 0 &&
                                   (int64_t)p->x + p->width <= out.width && (int64_t)p->y + p->height <= out.height,
                               "input %u at %d, %d, %d x %d on %d x %d", i, p->x, p->y, p->width, p->height, out.width,
                               out.height);
                } else {
                    FUZZ_CHECK(o.skip_unreadable, "input %u skipped without the option", i);
                    FUZZ_CHECK(p->error == QUILTRA_E_READ || p->error == QUILTRA_E_FORMAT || p->error == QUILTRA_E_DECODE,
                               "input %u skipped with code %d", i, p->error);
                    FUZZ_CHECK(memchr(p->message, 0, sizeof p->message) && p->message[0], "input %u: no message", i);
                    FUZZ_CHECK(!p->x && !p->y && !p->width && !p->height, "skipped input %u has a rectangle", i);
                }
            }
            FUZZ_CHECK(placed >= 1, "success with nothing placed");
            for (unsigned i = 0; i < count && o.caption_layout; i++) {
                const quiltra_rect *r = &captions[i];
                FUZZ_CHECK(r->x >= 0 && r->y >= 0 && r->width >= 0 && r->height >= 0 &&
                               (int64_t)r->x + r->width <= out.width && (int64_t)r->y + r->height <= out.height,
                           "caption %u at %d, %d, %d x %d on %d x %d", i, r->x, r->y, r->width, r->height, out.width,
                           out.height);
                if (layout[i].error != QUILTRA_OK) FUZZ_CHECK(!r->width && !r->height, "skipped input %u has a caption", i);
            }
        }
    }
    fuzz_end_memory(&in, name, ok, &out);
    return 0;
}
