// Where each input of concat and grid landed (the layout records) and
// skip_unreadable: rectangles against the pixels, the failing input in
// every position, nothing left.
#include "support.h"
#include "calls.h"

#include <errno.h>

namespace {

using Bytes = std::string;

// The expected sheet is rebuilt from the layout records alone and compared with the real pixels,
// so a rectangle that is shifted, too large or too small shows up as a mismatch.
TEST(Placements, RectanglesMatchThePixels) {
    // Solid images of several sizes, area-filtered into a sheet: every
    // rectangle holds its image's colour and everything else is background.
    const uint32_t bg = 0x202020FF;
    // Each image is one flat opaque colour, so averaging while scaling cannot create new shades
    // and an exact comparison works at any scale.
    const uint32_t colours[] = {0xFF0000FF, 0x00FF00FF, 0x0000FFFF, 0xFFFF00FF, 0x00FFFFFF};
    const int sides[][2] = {{30, 10}, {5, 17}, {9, 9}, {2, 40}, {12, 3}};
    std::vector<Image> ims;
    std::vector<quiltra_image> in;
    for (int i = 0; i < 5; i++) ims.push_back(fill(sides[i][0], sides[i][1], colours[i]));
    for (const Image &im : ims) in.push_back(raw(im));
    for (bool concat : {false, true}) {
        quiltra_placement where[5];
        quiltra_options o = options();
        o.filter = QUILTRA_AREA, o.gap = 3, o.margin = 2, o.background = bg, o.layout = where;
        o.align = QUILTRA_ALIGN_CENTRE, o.anchor = QUILTRA_BOTTOM_RIGHT, o.cell_width = 12, o.cell_height = 8;
        Image got = run([&](quiltra_output *out) {
            return concat ? quiltra_concat_ex(in.data(), 5, out, 1, &o) : quiltra_grid_ex(in.data(), 5, out, 3, 0, &o);
        });
        // The canvas takes its size from the result, so this comparison cannot catch a wrong sheet
        // size; for the grid the size is checked separately below.
        Image want = fill(got.width, got.height, bg);
        for (int i = 0; i < 5; i++) {
            ASSERT_EQ(where[i].error, QUILTRA_OK);
            // These bounds are asserted before pasting, so a rectangle outside the sheet ends the
            // test instead of reaching paste.
            ASSERT_GE(where[i].x, 0);
            ASSERT_GE(where[i].y, 0);
            ASSERT_LE(where[i].x + where[i].width, got.width);
            ASSERT_LE(where[i].y + where[i].height, got.height);
            paste(want, fill(where[i].width, where[i].height, colours[i]), where[i].x, where[i].y);
        }
        EXPECT_TRUE(same_image(got, want)) << (concat ? "concat" : "grid");
        if (!concat) {
            // Margins, three cells and two gaps: 4 + 36 + 6 = 46 wide; two rows give 4 + 16 + 3 =
            // 23 high.
            EXPECT_EQ(got.width, 2 * 2 + 3 * 12 + 2 * 3);
            EXPECT_EQ(got.height, 2 * 2 + 2 * 8 + 3);
            EXPECT_EQ(where[0].width, 12);  // 30 x 10 in 12 x 8
            EXPECT_EQ(where[0].height, 4);
            // Index 4 in three columns is row 1, column 1, counted from 0. The image fills the
            // cell's width and leaves 8 - 3 = 5 rows above it, so it lands at (17, 18).
            EXPECT_EQ(where[4].x, 2 + 12 + 3 + 0);  // a bottom-right 12 x 3 in the second cell of row 2
            EXPECT_EQ(where[4].y, 2 + 8 + 3 + 5);
        }
    }
}

class SkipUnreadable : public Scratch {};

TEST_F(SkipUnreadable, TheFailingInputInEveryPosition) {
    // Three good images and one bad one (missing, not an image, cut) at
    // each place of four; concat leaves no space, grid an empty cell.
    Image good[3] = {fill(2, 3, 0xFF0000FF), fill(4, 2, 0x00FF00FF), fill(3, 3, 0x0000FFFF)};
    // The cut file needs its explicit length because it contains zero bytes: 8 of signature, 4 of
    // chunk length and 4 of chunk type. The whole signature makes it fail as a broken PNG, not as
    // an unknown format.
    std::string bad[3] = {path("missing.png"), write_bytes("text.png", "no image here"),
                          write_bytes("cut.png", Bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16))};
    const int codes[3] = {QUILTRA_E_READ, QUILTRA_E_FORMAT, QUILTRA_E_DECODE};
    // Parallel to bad and codes. The last text stops at the bracket because the reason after it is
    // not pinned down, so messages are compared as prefixes.
    const char *messages[3] = {"cannot read %s", "unsupported image format: %s", "cannot decode %s ("};
    for (int k = 0; k < 4; k++) {
        // Four positions share three kinds: the missing file comes at 0 and 3, the text at 1, the
        // cut file at 2.
        int kind = k % 3;
        SCOPED_TRACE("bad input at " + std::to_string(k) + ": " + bad[kind]);
        std::vector<quiltra_image> in;
        std::vector<const Image *> order;
        // i counts inputs and g the good images used so far; a null entry in order marks the bad
        // slot.
        for (int i = 0, g = 0; i < 4; i++) {
            if (i == k) in.push_back(from_path(bad[kind])), order.push_back(nullptr);
            else in.push_back(raw(good[g])), order.push_back(&good[g]), g++;
        }
        char want_message[600];
        snprintf(want_message, sizeof want_message, messages[kind], bad[kind].c_str());
        for (bool concat : {true, false}) {
            quiltra_placement where[4];
            quiltra_options o = options();
            o.skip_unreadable = 1, o.gap = 1, o.layout = where, o.background = 0x000000FF;
            o.anchor = QUILTRA_TOP_LEFT;
            Image got = run([&](quiltra_output *out) {
                return concat ? quiltra_concat_ex(in.data(), 4, out, 0, &o) : quiltra_grid_ex(in.data(), 4, out, 2, 4, &o);
            });
            // Concat has three widths and only two gaps, 2 + 4 + 3 + 2 = 11, so the skipped input
            // adds no gap. The grid stays two 4-pixel cells and a gap, 9 each way.
            Image want = fill(concat ? 2 + 4 + 3 + 2 : 9, concat ? 3 : 9, 0x000000FF);
            int x = 0;
            for (int i = 0; i < 4; i++) {
                if (!order[i]) {
                    EXPECT_EQ(where[i].error, codes[kind]);
                    EXPECT_EQ(std::string(where[i].message).rfind(want_message, 0), 0u) << where[i].message;
                    EXPECT_EQ(where[i].width, 0);
                    EXPECT_EQ(where[i].x, 0);
                    continue;
                }
                // Grid places follow the input index with a pitch of 4 + 1, while x advances only
                // past good images. With the bad input at 1, concat puts the others at 0, 3 and 8.
                int px = concat ? x : i % 2 * 5, py = concat ? 0 : i / 2 * 5;
                paste(want, *order[i], px, py);
                EXPECT_EQ(where[i].error, QUILTRA_OK);
                EXPECT_EQ(where[i].x, px);
                EXPECT_EQ(where[i].y, py);
                x += order[i]->width + 1;
            }
            EXPECT_TRUE(same_image(got, want)) << (concat ? "concat" : "grid");
        }
        // Without the option the bad input fails the call, as before.
        quiltra_output out = {NULL, QUILTRA_PNG, NULL, 0, 0, 0};
        EXPECT_EQ(quiltra_grid_ex(in.data(), 4, &out, 2, 4, NULL), 0);
        EXPECT_EQ(last_error().rfind(want_message, 0), 0u);
    }
}
TEST_F(SkipUnreadable, NothingLeftFailsWithTheLastFailure) {
    std::string missing = path("missing.png"), text = write_bytes("text.png", "no image here");
    quiltra_image in[2] = {from_path(missing), from_path(text)};
    quiltra_options o = options();
    o.skip_unreadable = 1;
    quiltra_output out = {NULL, QUILTRA_PNG, NULL, 0, 0, 0};
    EXPECT_EQ(quiltra_concat_ex(in, 2, &out, 0, &o), 0);
    EXPECT_EQ(last_error(), "unsupported image format: " + text);
    EXPECT_EQ(quiltra_last_error_code(), QUILTRA_E_FORMAT);
    // Swapping the inputs shows that the reported error follows input order, not the kind of
    // failure.
    std::swap(in[0], in[1]);
    EXPECT_EQ(quiltra_grid_ex(in, 2, &out, 2, 4, &o), 0);
    EXPECT_EQ(last_error(), "cannot read " + missing);
    EXPECT_EQ(quiltra_last_errno(), ENOENT);
    EXPECT_EQ(out.data, nullptr);
    // Argument failures are never skipped.
    Image px = fill(2, 2, 0);
    quiltra_image bad_raw = raw(px);
    // A 2-pixel row needs 8 bytes, so 3 is refused. The other input is good, so this failure
    // cannot come from having nothing left.
    bad_raw.stride = 3;
    quiltra_image mixed[2] = {raw(px), bad_raw};
    EXPECT_EQ(quiltra_concat_ex(mixed, 2, &out, 0, &o), 0);
    EXPECT_EQ(last_error(), "concat: <memory #1>: raw stride must be 0 or >= 4 * width");
    mixed[1] = quiltra_image{NULL, NULL, 0, 0, 0, 0};
    EXPECT_EQ(quiltra_grid_ex(mixed, 2, &out, 2, 4, &o), 0);
    EXPECT_EQ(last_error(), "grid: images[1] is NULL");
}

}  // namespace
