// Which fields an operation reads: each checks its own, before any input
// is read, and ignores the others whatever they hold.
#include "support.h"
#include "calls.h"

#include <functional>

namespace {

// Each operation checks the fields it reads, before any input is read, and
// ignores the others whatever they hold: then the missing input is reached.
TEST(OptionScope, EveryBadValueIsRefusedBeforeReadingByTheOperationsThatReadIt) {
    const unsigned O = QUILTRA_OP_OVERLAY, C = QUILTRA_OP_CONCAT, G = QUILTRA_OP_GRID, R = QUILTRA_OP_RESIZE;
    struct Case {
        std::function<void(quiltra_options &)> set;
        const char *message;  // after "OP: "
        unsigned readers;
    } cases[] = {
        {[](quiltra_options &o) { o.anchor = 10; }, "anchor must be 0..9", O | G | R},
        {[](quiltra_options &o) { o.anchor = -1; }, "anchor must be 0..9", O | G | R},
        {[](quiltra_options &o) { o.align = 3; }, "align must be 0..2", C},
        {[](quiltra_options &o) { o.filter = 3; }, "filter must be 0..2", G | R},
        {[](quiltra_options &o) { o.filter = -1; }, "filter must be 0..2", G | R},
        {[](quiltra_options &o) { o.gap = -1; }, "gap must be >= 0", C | G},
        {[](quiltra_options &o) { o.margin = -3; }, "margin must be >= 0", C | G},
        {[](quiltra_options &o) { o.cell_width = -1; }, "cell_width must be >= 0", G},
        {[](quiltra_options &o) { o.cell_height = -1; }, "cell_height must be >= 0", G},
    };
    // A path that does not exist: a message about it would mean it was read.
    const char *missing = "/nonexistent/quiltra.png";
    quiltra_image gone = {missing, NULL, 0, 0, 0, 0};
    quiltra_image two[2] = {gone, gone};
    quiltra_output out = {NULL, QUILTRA_FORMAT_PNG, NULL, 0, 0, 0};
    for (const Case &c : cases) {
        quiltra_options o = options();
        c.set(o);
        struct {
            unsigned bit;
            const char *name;
            std::function<int()> call;
        } ops[] = {
            {O, "overlay", [&] { return quiltra_overlay_ex(&gone, &gone, &out, 0, 0, 1.0f, &o); }},
            {C, "concat", [&] { return quiltra_concat_ex(two, 2, &out, 0, &o); }},
            {G, "grid", [&] { return quiltra_grid_ex(two, 2, &out, 2, 8, &o); }},
            {R, "resize", [&] { return quiltra_resize_ex(&gone, &out, 8, 8, &o); }},
        };
        for (auto &op : ops) {
            SCOPED_TRACE(std::string(op.name) + ": " + c.message);
            EXPECT_EQ(op.call(), 0);
            if (c.readers & op.bit) {
                EXPECT_EQ(last_error(), std::string(op.name) + ": " + c.message);
                EXPECT_EQ(quiltra_last_error_code(), QUILTRA_E_ARGUMENT);
            } else {
                EXPECT_EQ(last_error(), std::string("cannot read ") + missing);
            }
        }
    }
    // Cell sides: cell_size stands in for a side left 0.
    Image a = fill(2, 2, 0xFF0000FF);
    quiltra_image in = raw(a);
    quiltra_options o = options();
    o.cell_width = 5;
    EXPECT_EQ(quiltra_grid_ex(&in, 1, &out, 1, 0, &o), 0);
    EXPECT_EQ(last_error(), "grid: cell_size must be > 0");
    o.cell_height = 3;
    Image sheet = run([&](quiltra_output *m) { return quiltra_grid_ex(&in, 1, m, 1, 0, &o); });
    EXPECT_EQ(sheet.width, 5);
    EXPECT_EQ(sheet.height, 3);
    o.cell_height = 0;
    sheet = run([&](quiltra_output *m) { return quiltra_grid_ex(&in, 1, m, 1, 4, &o); });
    EXPECT_EQ(sheet.width, 5);
    EXPECT_EQ(sheet.height, 4);
}

}  // namespace
