// Captions under grid cells and concat images, and text watermarks, through
// the public API: the bands and what they hold against the pictures drawn
// without captions, the compositing rule against an overlay of a plain
// image, the messages, thread independence, and a golden image drawn with
// DejaVu Sans.
//
// The golden image is tests/golden/text.png. It is remade only on purpose:
//     QUILTRA_WRITE_GOLDEN=1 build/tests/test_captions --gtest_filter='Golden.*'
// then look at it before committing it.
#include <errno.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support.h"
#include "tiny_font.h"

namespace {

// The function-local static is built on first use and then kept unchanged, so pointers into it
// stay valid for the whole run, including while kTiny below is being initialised.
const std::vector<uint8_t> &tiny() {
    static const std::vector<uint8_t> f = tiny_font::build();
    return f;
}
// Holds only a pointer and a size into the vector from tiny(). Tests pass its address in
// font_data, so no font file is needed.
const quiltra_font_data kTiny = {tiny().data(), tiny().size()};

// Borrows the pixels: the Image must outlive each call that uses the result, and its pixel vector
// must not be resized meanwhile. The NULL path marks the input as one in memory, which is why "%f"
// has no name to show for it.
quiltra_image raw(const Image &im) { return {NULL, im.pixels.data(), im.pixels.size(), im.width, im.height, 0}; }

// Every field starts at zero, which the tests use as the default, and size is then set to the
// struct's own size. Start from this function rather than from an uninitialised struct.
quiltra_options options() {
    quiltra_options o;
    memset(&o, 0, sizeof o);
    o.size = sizeof o;
    return o;
}

// A call's RGBA output as an image; width 0 on failure.
Image take(int ok, quiltra_output &out) {
    Image im;
    if (!ok) return im;
    im.width = out.width, im.height = out.height;
    // Copy first, then free: the Image owns its bytes and the library's buffer is gone, so
    // out.data must not be read after take() has succeeded.
    im.pixels.assign((uint8_t *)out.data, (uint8_t *)out.data + out.size);
    quiltra_free(out.data);
    return im;
}

// Draws the images with quiltra_grid_ex into RGBA memory. A failed call comes back as width 0, so
// callers assert on the width and print last_error().
Image grid(const std::vector<Image> &ims, int columns, int cell, const quiltra_options &o) {
    std::vector<quiltra_image> in;
    for (const Image &im : ims) in.push_back(raw(im));
    quiltra_output out = {NULL, QUILTRA_FORMAT_RGBA, NULL, 0, 0, 0};
    return take(quiltra_grid_ex(in.data(), (int)in.size(), &out, columns, cell, &o), out);
}

// The counterpart of grid() for quiltra_concat_ex; direction 0 sets the images side by side, 1
// stacks them.
Image concat(const std::vector<Image> &ims, int direction, const quiltra_options &o) {
    std::vector<quiltra_image> in;
    for (const Image &im : ims) in.push_back(raw(im));
    quiltra_output out = {NULL, QUILTRA_FORMAT_RGBA, NULL, 0, 0, 0};
    return take(quiltra_concat_ex(in.data(), (int)in.size(), &out, direction, &o), out);
}

// Copies row by row because the two images have different row lengths. Nothing is clipped: the
// rectangle must lie wholly inside im.
Image crop(const Image &im, int x, int y, int w, int h) {
    Image c{w, h, Pixels((size_t)w * h * 4)};
    for (int r = 0; r < h; r++) memcpy(c.at(0, r), im.at(x, y + r), (size_t)w * 4);
    return c;
}

// Overwrites the pixels, alpha included, without blending. The colour is packed as 0xRRGGBBAA, and
// the rectangle must lie inside the image.
void fill(Image &im, int x, int y, int w, int h, uint32_t rgba) {
    for (int r = y; r < y + h; r++)
        for (int c = x; c < x + w; c++) {
            uint8_t *p = im.at(c, r);
            p[0] = (uint8_t)(rgba >> 24), p[1] = (uint8_t)(rgba >> 16), p[2] = (uint8_t)(rgba >> 8), p[3] = (uint8_t)rgba;
        }
}

bool same_rect(const quiltra_rect &a, const quiltra_rect &b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// With the tiny font at 16 pixels a caption band is 16 rows, "A" a 16 x 16
// block from the band's top, and "..." three 4 x 4 squares 8 columns apart
// from column 2, rows 8..11.
TEST(Captions, GridCellsGrowByABandThatHoldsTheCaption) {
    std::vector<Image> ims = {pattern(20, 10), pattern(12, 24), pattern(24, 5)};
    quiltra_options plain = options();
    plain.gap = 2, plain.margin = 3, plain.background = 0x102030FF;
    Image without = grid(ims, 2, 24, plain);
    // These checks are fatal because the crops below read from this picture without bounds checks.
    // The width is 3 + 24 + 2 + 24 + 3 = 56, and three images in two columns make two rows.
    ASSERT_EQ(without.width, 56);
    ASSERT_EQ(without.height, 3 + 24 + 2 + 24 + 3);

    // The NULL leaves cell 1 without a caption, yet its row keeps the full band: cell 0 beside it
    // has one. Its entry in caption_layout is expected to be all zeros.
    const char *captions[] = {"A", NULL, "AA"};
    quiltra_rect where[3];
    quiltra_options o = plain;
    o.captions = captions, o.font_data = &kTiny, o.font_size = 16, o.caption_layout = where;
    Image with = grid(ims, 2, 24, o);
    ASSERT_EQ(with.width, 56) << last_error();
    ASSERT_EQ(with.height, 3 + 40 + 2 + 40 + 3);

    // Every cell's picture as drawn without captions, each row of cells 16
    // pixels lower per row above it; the bands are background but for the
    // captions, drawn opaque black (caption_colour 0).
    Image want = solid(56, 88, 0x10, 0x20, 0x30, 0xFF);
    for (int i = 0; i < 3; i++) {
        // Cells repeat every 26 pixels, 24 of cell and 2 of gap. Image 2 is in column 0 of row 1,
        // so it is cropped from (3, 29) and pasted at y 29 + 16 = 45, one band lower.
        int x = 3 + i % 2 * 26, y = 3 + i / 2 * 26;
        paste(want, crop(without, x, y, 24, 24), x, y + i / 2 * 16);
    }
    fill(want, 3 + 4, 3 + 24, 16, 16, 0x000000FF);                       // "A" centred in cell 0
    // "AA" needs 32 columns and the cell has 24, so only the dots are drawn. Their squares start
    // at columns 5, 13 and 21, on row 69 + 8 = 77.
    for (int d = 0; d < 3; d++) fill(want, 3 + 2 + 8 * d, 3 + 40 + 2 + 24 + 8, 4, 4, 0x000000FF);  // "AA" cut to "..."
    EXPECT_TRUE(same_image(with, want));
    // The rectangles are in canvas coordinates. For "A", x is 3 + (24 - 16) / 2 = 7 and y is 3 +
    // 24 = 27, the top of the band. The cut caption reports the 24 columns of the dots, not the 32
    // of the full text.
    EXPECT_TRUE(same_rect(where[0], quiltra_rect{7, 27, 16, 16}));
    EXPECT_TRUE(same_rect(where[1], quiltra_rect{0, 0, 0, 0}));
    EXPECT_TRUE(same_rect(where[2], quiltra_rect{3, 69, 24, 16}));
}

// Builds the expected canvas from the strip drawn without captions, for both directions. The
// single template "A" applies to both images.
TEST(Captions, ConcatBandsLieUnderEachImage) {
    std::vector<Image> ims = {pattern(16, 10), pattern(40, 6)};
    quiltra_options o = options();
    o.caption = "A", o.font_data = &kTiny, o.font_size = 16, o.gap = 1;
    quiltra_rect where[2];
    o.caption_layout = where;
    for (int direction : {0, 1}) {
        quiltra_options plain = options();
        plain.gap = 1;
        Image without = concat(ims, direction, plain), with = concat(ims, direction, o);
        ASSERT_GT(with.width, 0) << last_error();
        // Side by side, the size is 16 + 1 + 40 = 57 by 10 + 16 = 26, as one band runs below the
        // taller image. Stacked, each image has its own band, giving 49 rows.
        Image want = solid(direction == 0 ? 57 : 40, direction == 0 ? 26 : 10 + 16 + 1 + 6 + 16, 0, 0, 0, 0);
        if (direction == 0) {
            paste(want, without, 0, 0);
            // Both captions start at row 10, although the second image is only 6 rows high. That
            // image starts at column 17 and its caption is centred in its 40 columns: 17 + (40 -
            // 16) / 2 = 29.
            fill(want, 0, 10, 16, 16, 0x000000FF), fill(want, 17 + 12, 10, 16, 16, 0x000000FF);
            EXPECT_TRUE(same_rect(where[1], quiltra_rect{29, 10, 16, 16}));
        } else {
            paste(want, crop(without, 0, 0, 40, 10), 0, 0);
            // Row 10 of the plain strip is the gap, so the second image is cropped from row 11. It
            // moves to row 10 + 16 + 1 = 27, and its caption follows at 27 + 6 = 33.
            paste(want, crop(without, 0, 11, 40, 6), 0, 27);
            fill(want, 0, 10, 16, 16, 0x000000FF), fill(want, 12, 33, 16, 16, 0x000000FF);
            EXPECT_TRUE(same_rect(where[1], quiltra_rect{12, 33, 16, 16}));
        }
        EXPECT_TRUE(same_image(with, want)) << "direction " << direction;
        // The same in both directions: the first caption is centred on its own 16 columns, not on
        // the 40 of the stacked canvas, so its x stays 0.
        EXPECT_TRUE(same_rect(where[0], quiltra_rect{0, 10, 16, 16}));
    }
}

TEST(Captions, TemplatesNameTheirInput) {
    // 'A' is drawn, other characters map to the tiny font's missing glyph
    // (a 6 x 10 block): the caption's width tells its length.
    std::vector<Image> ims = {pattern(9, 7), pattern(30, 4)};
    // Each missing glyph advances 10 columns, so a width of 20 means two characters. "%%" gives
    // one percent sign, and the unknown "%q" is kept as two characters: "7%q" is 30 wide. The
    // cells are 64 wide, so none of these captions is cut.
    const struct {
        const char *tmpl;
        int widths[2];
    } cases[] = {{"%w", {10, 20}},        // "9", "30"
                 {"%n%%", {20, 20}},     // "0%", "1%"
                 {"%h%q", {30, 30}},     // "7%q", "4%q"
                 {"%f", {0, 0}}};        // inputs in memory have no name
    for (auto &c : cases) {
        quiltra_rect where[2];
        quiltra_options o = options();
        o.caption = c.tmpl, o.font_data = &kTiny, o.font_size = 16, o.caption_layout = where;
        ASSERT_GT(grid(ims, 2, 64, o).width, 0) << last_error();
        for (int i = 0; i < 2; i++) EXPECT_EQ(where[i].width, c.widths[i]) << c.tmpl << " " << i;
    }
}

// The rule: a glyph that covers its box whole composites as an overlay of
// a plain image of the colour does, at every opacity.
TEST(TextWatermark, FullCoverageIsTheOverlayOfAPlainImage) {
    Image base = pattern(40, 30);
    // The third colour is black at alpha 1, not 0, because a caption_colour of 0 is drawn as
    // opaque black and would not match a transparent plain image.
    for (uint32_t colour : {0x336699C0u, 0xFFFFFFFFu, 0x00000001u})
        for (float opacity : {1.0f, 0.6f, 0.0f})
            for (int anchor : {0, QUILTRA_ANCHOR_BOTTOM_RIGHT}) {
                quiltra_options o = options();
                o.font_data = &kTiny, o.font_size = 16, o.caption_colour = colour, o.anchor = anchor;
                quiltra_image b = raw(base);
                quiltra_output out = {NULL, QUILTRA_FORMAT_RGBA, NULL, 0, 0, 0};
                Image text = take(quiltra_text_ex(&b, "A", &out, 5, 7, opacity, &o), out);
                ASSERT_EQ(text.width, 40) << last_error();
                // At 16 pixels "A" fills its 16 x 16 box, so a solid image of that size, placed
                // with the same offset, anchor and opacity, must give identical pixels.
                Image plain = solid(16, 16, (uint8_t)(colour >> 24), (uint8_t)(colour >> 16), (uint8_t)(colour >> 8),
                                    (uint8_t)colour);
                quiltra_image p = raw(plain);
                quiltra_options ov = options();
                ov.anchor = anchor, ov.clip = 1;
                Image over = take(quiltra_overlay_ex(&b, &p, &out, 5, 7, opacity, &ov), out);
                EXPECT_TRUE(same_image(text, over)) << std::hex << colour << " " << opacity << " " << anchor;
            }
}

// The canvas keeps the base's 20 x 12 pixels: text neither enlarges it nor makes the call fail
// when it runs over the edges.
TEST(TextWatermark, TextBeyondTheBaseIsCutOff) {
    Image base = pattern(20, 12);
    quiltra_options o = options();
    o.font_data = &kTiny, o.font_size = 16;
    quiltra_image b = raw(base);
    quiltra_output out = {NULL, QUILTRA_FORMAT_RGBA, NULL, 0, 0, 0};
    Image text = take(quiltra_text_ex(&b, "AA\nA", &out, -4, 6, 1.0f, &o), out);
    ASSERT_EQ(text.width, 20);
    ASSERT_EQ(text.height, 12);
    Image want = base;
    // The first line spans columns -4 to 27 and rows 6 to 21, so within the base it covers columns
    // 0 to 19 and rows 6 to 11. The second line falls below the base.
    fill(want, 0, 6, 20, 6, 0x000000FF);
    EXPECT_TRUE(same_image(text, want));
}

TEST(Captions, Messages) {
    std::string big(100, 'A');  // 102400 pixels wide at 1024
    // Only the four-byte tag at the start changes, to the one that marks CFF outlines. The rest is
    // still the tiny font, so the refusal must come from the tag.
    const std::vector<uint8_t> cff = [] {
        std::vector<uint8_t> f = tiny_font::build();
        memcpy(f.data(), "OTTO", 4);
        return f;
    }();
    const quiltra_font_data garbage = {"not a font at all", 17}, otto = {cff.data(), cff.size()};
    const char *missing_input = "/nonexistent/in.png";
    const struct {
        const char *name;
        const char *font;
        const quiltra_font_data *data;
        int size;
        const char *text;
        const char *grid_message, *text_message;
        int code;
    } cases[] = {
        {"missing font", "/nonexistent/f.ttf", NULL, 0, "A", "grid: cannot read font /nonexistent/f.ttf",
         "text: cannot read font /nonexistent/f.ttf", QUILTRA_E_READ},
        {"not a font", NULL, &garbage, 0, "A", "grid: bad font <font data> (not a TrueType or OpenType font)",
         "text: bad font <font data> (not a TrueType or OpenType font)", QUILTRA_E_DECODE},
        {"CFF", NULL, &otto, 0, "A", "grid: bad font <font data> (CFF outlines are not supported)",
         "text: bad font <font data> (CFF outlines are not supported)", QUILTRA_E_DECODE},
        {"size", NULL, &kTiny, 1025, "A", "grid: font_size must be 0..1024", "text: font_size must be 0..1024",
         QUILTRA_E_ARGUMENT},
    };
    Image base = pattern(4, 4);
    quiltra_image b = raw(base);
    // Each row runs through both entry points, which must report the same fault under their own
    // prefix, "grid:" or "text:".
    for (auto &c : cases) {
        quiltra_options o = options();
        o.caption = "%f", o.font = c.font, o.font_data = c.data, o.font_size = c.size;
        // The font is the grid's first failure, before any input is read.
        quiltra_image in = {missing_input, NULL, 0, 0, 0, 0};
        quiltra_output out = {NULL, QUILTRA_FORMAT_RGBA, NULL, 0, 0, 0};
        EXPECT_EQ(quiltra_grid_ex(&in, 1, &out, 1, 8, &o), 0);
        EXPECT_EQ(last_error(), c.grid_message) << c.name;
        // Read before quiltra_text_ex runs, since the code belongs to the most recent call.
        EXPECT_EQ(quiltra_last_error_code(), c.code) << c.name;
        EXPECT_EQ(quiltra_text_ex(&b, c.text, &out, 0, 0, 1.0f, &o), 0);
        EXPECT_EQ(last_error(), c.text_message) << c.name;
        EXPECT_EQ(out.data, nullptr);
    }
    quiltra_options o = options();
    o.font = "/nonexistent/f.ttf";
    quiltra_output out = {NULL, QUILTRA_FORMAT_RGBA, NULL, 0, 0, 0};
    EXPECT_EQ(quiltra_text_ex(&b, "A", &out, 0, 0, 1.0f, &o), 0);
    EXPECT_EQ(quiltra_last_errno(), ENOENT);
    o.font = NULL, o.font_data = &kTiny;
    EXPECT_EQ(quiltra_text_ex(NULL, "A", &out, 0, 0, 1.0f, &o), 0);
    EXPECT_EQ(last_error(), "text: NULL input/output");
    EXPECT_EQ(quiltra_text_ex(&b, NULL, &out, 0, 0, 1.0f, &o), 0);
    EXPECT_EQ(last_error(), "text: NULL input/output");
    // One byte above the limit of 4096 named in the message.
    std::string long_text(4097, 'A');
    EXPECT_EQ(quiltra_text_ex(&b, long_text.c_str(), &out, 0, 0, 1.0f, &o), 0);
    EXPECT_EQ(last_error(), "text: text longer than 4096 bytes");
    EXPECT_EQ(quiltra_last_error_code(), QUILTRA_E_ARGUMENT);
    // 1024 is the largest size accepted and 100 bytes is well within the text limit, so both
    // argument checks pass and the failure comes from the size of the drawing.
    o.font_size = 1024;
    EXPECT_EQ(quiltra_text_ex(&b, big.c_str(), &out, 0, 0, 1.0f, &o), 0);
    EXPECT_EQ(last_error(), "text: text too large to draw");
    EXPECT_EQ(quiltra_last_error_code(), QUILTRA_E_MEMORY);
    EXPECT_EQ(out.data, nullptr);

    // A canvas beyond the limit, refused once the font is open: the font
    // is closed on that path too (the leak checker of the sanitizer build
    // sees it).
    o = options();
    o.caption = "%n", o.font_data = &kTiny, o.max_canvas_pixels = 10;
    EXPECT_EQ(quiltra_grid_ex(&b, 1, &out, 1, 8, &o), 0);
    // The band counts towards the limit. With font_size 0 it is 14 rows here, so the grid is 8 x
    // (8 + 14) = 176 pixels and the concat below 4 x (4 + 14) = 72.
    EXPECT_EQ(last_error(), "grid: the canvas would be 176 pixels, above max_canvas_pixels (10)");
    EXPECT_EQ(quiltra_concat_ex(&b, 1, &out, 0, &o), 0);
    EXPECT_EQ(last_error(), "concat: the canvas would be 72 pixels, above max_canvas_pixels (10)");
    EXPECT_EQ(quiltra_last_error_code(), QUILTRA_E_LIMIT);
}

// Font options without a caption change nothing: the same bytes as the
// call without them, over the samples and the corpus.
class NoCaption : public ListScratch {};
TEST_F(NoCaption, FontOptionsAloneKeepTheBytes) {
    std::vector<std::string> paths;
    for (const char *s : {"day.jpg", "night.jpg", "badge.png", "tiles.bmp"})
        paths.push_back(std::string(QUILTRA_SAMPLES_DIR) + "/" + s);
    std::string corpus = corpus_dir();
    if (corpus.empty()) printf("no corpus at %s: the samples only\n", corpus_root().c_str());
    else
        for (const std::string &f : files_under(corpus))
            if (paths.size() < 40 && (f.size() > 4 && (f.substr(f.size() - 4) == ".png" || f.substr(f.size() - 4) == ".jpg")))
                paths.push_back(f);
    // Filled only once paths is complete: the inputs point into its strings, and a later push_back
    // could move them.
    std::vector<quiltra_image> in;
    for (const std::string &p : paths) in.push_back({p.c_str(), NULL, 0, 0, 0, 0});
    quiltra_options plain = options(), fonts = options();
    plain.skip_unreadable = fonts.skip_unreadable = 1;
    // The font path cannot be opened, so a call that tried to load it without a caption to draw
    // would fail instead of returning 1.
    fonts.font = "/nonexistent/f.ttf", fonts.font_size = 30, fonts.caption_colour = 0xFF0000FF;
    for (int op = 0; op < 2; op++) {
        quiltra_output a = {NULL, QUILTRA_FORMAT_PNG, NULL, 0, 0, 0}, b = a;
        int ra = op ? quiltra_grid_ex(in.data(), (int)in.size(), &a, 6, 48, &plain)
                    : quiltra_concat_ex(in.data(), (int)in.size(), &a, 0, &plain);
        int rb = op ? quiltra_grid_ex(in.data(), (int)in.size(), &b, 6, 48, &fonts)
                    : quiltra_concat_ex(in.data(), (int)in.size(), &b, 0, &fonts);
        ASSERT_EQ(ra, 1) << last_error();
        ASSERT_EQ(rb, 1) << last_error();
        EXPECT_EQ(a.size, b.size);
        // The sizes are compared first so that memcmp cannot read past the shorter buffer.
        EXPECT_TRUE(a.size == b.size && memcmp(a.data, b.data, a.size) == 0) << (op ? "grid" : "concat");
        quiltra_free(a.data), quiltra_free(b.data);
    }
}

TEST(Captions, TheSameBytesOnEveryThreadCount) {
    std::vector<Image> ims;
    for (int i = 0; i < 9; i++) ims.push_back(pattern(30 + 7 * i, 20 + 3 * i));
    quiltra_options o = options();
    // "%n" makes each cell's text different. At 12 pixels the caption comes to about 49 columns
    // against a cell of 40, so the cutting to "..." is exercised too.
    o.caption = "A%nA.A", o.font_data = &kTiny, o.font_size = 12, o.filter = QUILTRA_FILTER_AREA;
    Image one = grid(ims, 4, 40, o);
    ASSERT_GT(one.width, 0) << last_error();
    // The reference above was drawn with threads at 0; 16 is more threads than there are images.
    for (int threads : {2, 4, 16}) {
        o.threads = threads;
        EXPECT_TRUE(same_image(grid(ims, 4, 40, o), one)) << threads;
    }
}

// DejaVu Sans: a sheet of two captioned cells with a watermark over it,
// against the committed golden image.
TEST(Golden, CaptionAndWatermarkWithDejaVu) {
    // The path serves only this check and the skip message. Neither call below sets font or
    // font_data, so the drawing depends on the library picking this font itself.
    const char *font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    if (access(font, R_OK) != 0) GTEST_SKIP() << "fonts-dejavu-core is not installed (" << font << ")";
    std::vector<Image> ims = {pattern(70, 44), solid(40, 60, 200, 120, 40, 255)};
    // The bytes after "Caf" are UTF-8 for an accented e. The space after them also ends the hex
    // escape, which would otherwise take in a following hex digit.
    const char *captions[] = {"IMG_0042.jpg", "Caf\xc3\xa9 AVATAR long name.png"};
    quiltra_options o = options();
    o.captions = captions, o.font_size = 13, o.gap = 4, o.margin = 4, o.background = 0xF4F4F4FF;
    Image sheet = grid(ims, 2, 72, o);
    ASSERT_GT(sheet.width, 0) << last_error();
    quiltra_options w = options();
    w.anchor = QUILTRA_ANCHOR_BOTTOM_RIGHT, w.font_size = 18, w.caption_colour = 0x2050C0FF;
    quiltra_image b = raw(sheet);
    quiltra_output out = {NULL, QUILTRA_FORMAT_RGBA, NULL, 0, 0, 0};
    Image got = take(quiltra_text_ex(&b, "\xc2\xa9 2027 quiltra", &out, 6, 4, 0.6f, &w), out);
    ASSERT_GT(got.width, 0) << last_error();
    std::string golden = std::string(QUILTRA_GOLDEN_DIR) + "/text.png";
    // Writing does not end the test: the new file is read back and compared like any other, which
    // also checks that it was written properly.
    if (getenv("QUILTRA_WRITE_GOLDEN")) {
        ASSERT_TRUE(stbi_write_png(golden.c_str(), got.width, got.height, 4, got.pixels.data(), got.width * 4));
        printf("wrote %s\n", golden.c_str());
    }
    Image want;
    int n = 0;
    // The last argument asks for four channels whatever the file holds, so the buffer is width *
    // height * 4 bytes, as the copy below assumes. n receives the file's own channel count and is
    // not used.
    unsigned char *px = stbi_load(golden.c_str(), &want.width, &want.height, &n, 4);
    ASSERT_NE(px, nullptr) << "cannot read " << golden;
    want.pixels.assign(px, px + (size_t)want.width * want.height * 4);
    stbi_image_free(px);
    EXPECT_TRUE(same_image(got, want));
}

}  // namespace
