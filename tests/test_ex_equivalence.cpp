// The plain functions against their _ex forms: with path inputs and a path
// output, NULL options, zeroed options of the full size, and options of an
// older, smaller size (whose later fields hold values that must be ignored:
// the encoder-only size and the size before the layout fields) give the
// same file bytes, messages, codes and errno, over the corpus and
// random cases, failures included. Encoded bytes from memory give the same
// again, with the input named "<memory #i>" where its path stood.
#include "support.h"

#include <errno.h>
#include <ftw.h>
#include <limits.h>

#include <random>

namespace {

enum Op { OVERLAY, BLEND, CONCAT, GRID };

// One call: the operation, its input files and arguments, its output path.
struct Call {
    Op op;
    std::vector<std::string> inputs;
    std::string output;
    int i1 = 0, i2 = 0;  // x, y; direction; columns, cell_size
    float w = 1.0f;       // opacity or alpha
};

struct Outcome {
    int ok = -1;
    std::string message;
    int code = -1, err = -1;
    std::vector<uint8_t> bytes;  // the output file, when the call succeeded
    bool left_file = false;      // a failure left an output file
};

std::string describe(const Outcome &o) {
    return "ok " + std::to_string(o.ok) + ", \"" + o.message + "\", code " + std::to_string(o.code) +
           ", errno " + std::to_string(o.err) + ", " + std::to_string(o.bytes.size()) + " bytes";
}

bool same(const Outcome &a, const Outcome &b) {
    return a.ok == b.ok && a.message == b.message && a.code == b.code && a.err == b.err &&
           a.bytes == b.bytes && a.left_file == b.left_file;
}


bool file_exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

Outcome observe(int ok, const std::string &output, bool existed) {
    Outcome o;
    o.ok = ok;
    o.message = quiltra_last_error();
    o.code = quiltra_last_error_code();
    o.err = quiltra_last_errno();
    if (ok) o.bytes = read_bytes(output);
    else o.left_file = !existed && file_exists(output);
    if (!existed) unlink(output.c_str());
    return o;
}

Outcome run_plain(const Call &c) {
    std::vector<const char *> list;
    for (const std::string &s : c.inputs) list.push_back(s.c_str());
    bool existed = file_exists(c.output);
    int ok = 0;
    switch (c.op) {
        case OVERLAY: ok = quiltra_overlay(list[0], list[1], c.output.c_str(), c.i1, c.i2, c.w); break;
        case BLEND: ok = quiltra_blend(list[0], list[1], c.output.c_str(), c.w); break;
        case CONCAT: ok = quiltra_concat(list.data(), (int)list.size(), c.output.c_str(), c.i1); break;
        case GRID: ok = quiltra_grid(list.data(), (int)list.size(), c.output.c_str(), c.i1, c.i2); break;
    }
    return observe(ok, c.output, existed);
}

// The same call through the _ex form. memory: encoded inputs are passed as
// bytes read from their files (a file that cannot be read, or an empty one,
// stays a path, so its message is the file's).
Outcome run_ex(const Call &c, const quiltra_options *options, bool memory = false) {
    std::vector<std::vector<uint8_t>> held(c.inputs.size());
    std::vector<quiltra_image> images(c.inputs.size());
    for (size_t i = 0; i < c.inputs.size(); i++) {
        images[i] = quiltra_image{c.inputs[i].c_str(), NULL, 0, 0, 0, 0};
        if (memory) {
            held[i] = read_bytes(c.inputs[i]);
            if (!held[i].empty()) images[i] = quiltra_image{NULL, held[i].data(), held[i].size(), 0, 0, 0};
        }
    }
    quiltra_output out = {c.output.c_str(), 0, (void *)1, 7, 7, 7};
    bool existed = file_exists(c.output);
    int ok = 0;
    switch (c.op) {
        case OVERLAY: ok = quiltra_overlay_ex(&images[0], &images[1], &out, c.i1, c.i2, c.w, options); break;
        case BLEND: ok = quiltra_blend_ex(&images[0], &images[1], &out, c.w, options); break;
        case CONCAT: ok = quiltra_concat_ex(images.data(), (int)images.size(), &out, c.i1, options); break;
        case GRID: ok = quiltra_grid_ex(images.data(), (int)images.size(), &out, c.i1, c.i2, options); break;
    }
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(out.size, 0u);
    if (!ok) {
        EXPECT_TRUE(out.width == 0 && out.height == 0);
    }
    return observe(ok, c.output, existed);
}

// The message with the files held in memory named as the library names them.
std::string as_memory(std::string msg, const Call &c) {
    for (size_t i = 0; i < c.inputs.size(); i++) {
        const std::string &p = c.inputs[i];
        if (read_bytes(p).empty()) continue;
        std::string name = "<memory #" + std::to_string(i) + ">";
        for (size_t at; (at = msg.find(p)) != std::string::npos;) msg.replace(at, p.size(), name);
    }
    return msg;
}

class Equivalence : public Scratch {
protected:
    quiltra_options zero_full{}, older{}, before_layout{};
    void SetUp() override {
        Scratch::SetUp();
        zero_full.size = sizeof zero_full;
        // An older caller knew only the two encoder fields; what follows
        // them in its memory is not options and must be ignored.
        older.size = offsetof(quiltra_options, background);
        older.background = 0xFF00FFFFu;
        older.flatten = 1;
        older.durable = 1;
        // A caller of the options before the layout fields: what follows
        // durable in its memory holds values that would move, scale, turn
        // or skip, and a layout pointer that must never be written.
        before_layout.size = offsetof(quiltra_options, anchor);
        before_layout.anchor = QUILTRA_BOTTOM_RIGHT;
        before_layout.clip = 1;
        before_layout.gap = 3, before_layout.margin = 2;
        before_layout.align = QUILTRA_ALIGN_END;
        before_layout.cell_width = 5, before_layout.cell_height = 7;
        before_layout.enlarge = 1;
        before_layout.filter = QUILTRA_LANCZOS3;
        before_layout.orient = 1;
        before_layout.pad = 1;
        before_layout.skip_unreadable = 1;
        before_layout.layout = (quiltra_placement *)(uintptr_t)1;
    }
    // Every form of the call gives the plain function's outcome.
    int successes = 0, failures = 0;
    void check(const Call &c, bool memory_too = true) {
        Outcome want = run_plain(c);
        (want.ok ? successes : failures)++;
        struct Variant {
            const char *name;
            const quiltra_options *o;
        } variants[] = {{"NULL options", nullptr},
                        {"zeroed options", &zero_full},
                        {"older options", &older},
                        {"options before the layout fields", &before_layout}};
        for (const Variant &v : variants) {
            Outcome got = run_ex(c, v.o);
            EXPECT_TRUE(same(got, want)) << v.name << ": " << describe(got) << "\nplain: " << describe(want);
        }
        if (!memory_too) return;
        Outcome mem = run_ex(c, nullptr, true);
        Outcome want_mem = want;
        want_mem.message = as_memory(want.message, c);
        EXPECT_TRUE(same(mem, want_mem)) << "memory inputs: " << describe(mem) << "\nplain: " << describe(want);
    }
};

TEST_F(Equivalence, EveryCorpusFile) {
    SKIP_WITHOUT_CORPUS("the corpus equivalence");
    std::vector<std::string> s_files = files_under(corpus_dir());
    std::string small = write_png("small.png", pattern(5, 4));
    int n = 0;
    for (const std::string &f : s_files) {
        SCOPED_TRACE(f);
        // The output format falls back to the corpus file's, so every
        // encoder sees corpus pixels.
        check(Call{OVERLAY, {small, f}, path("out"), 2, 1, 0.6f});
        if (n % 3 == 0) check(Call{CONCAT, {f, small}, path("out.png"), 1});
        if (++n % 8 == 0) check(Call{GRID, {small, f, f}, path("out.bmp"), 2, 24});
    }
}

// Random small cases over every operation, format and failure the
// arguments can reach.
TEST_F(Equivalence, RandomCases) {
    std::mt19937 rng(15);
    auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
    std::vector<std::string> pool;
    for (int i = 0; i < 6; i++) {
        Image im = pattern(1 + pick(9), 1 + pick(9));
        for (auto &v : im.pixels) v = (uint8_t)(v ^ pick(256));
        std::string name = "in" + std::to_string(i);
        if (i % 3 == 0) pool.push_back(write_png(name + ".png", im));
        if (i % 3 == 1) pool.push_back(write_bmp(name + ".bmp", im));
        if (i % 3 == 2) pool.push_back(write_jpg(name + ".jpg", im, 80));
    }
    pool.push_back(path("missing.png"));
    pool.push_back(write_bytes("text.png", "not an image at all"));
    pool.push_back(write_bytes("cut.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)));
    const char *outs[] = {"o.png", "o.bmp", "o.jpg", "o", "o.gif", "none/o.png", ""};
    const float weights[] = {0.0f, 0.25f, 0.5f, 1.0f, -1.0f, 2.0f, 0.3f, NAN};
    for (int round = 0; round < 300; round++) {
        Call c;
        c.op = (Op)pick(4);
        int count = c.op <= BLEND ? 2 : 1 + pick(4);
        for (int i = 0; i < count; i++) c.inputs.push_back(pool[pick(pick(4) ? 6 : (int)pool.size())]);
        std::string o = outs[pick(7)];
        c.output = o.empty() ? o : path(o);
        c.w = weights[pick(8)];
        if (c.op == OVERLAY) c.i1 = pick(21) - 10, c.i2 = pick(21) - 10;
        if (c.op == CONCAT) c.i1 = pick(5) ? pick(2) : 2;
        if (c.op == GRID) c.i1 = pick(4), c.i2 = pick(12) - 1;
        SCOPED_TRACE("round " + std::to_string(round));
        check(c);
    }
    EXPECT_GT(successes, 100);
    EXPECT_GT(failures, 50);
}

// The argument checks before any input is read, and the NULL forms.
TEST_F(Equivalence, ArgumentFailures) {
    std::string a = write_png("a.png", pattern(3, 3));
    for (const Call &c : std::vector<Call>{Call{CONCAT, {a}, path("o.png"), 5}, Call{GRID, {a, a}, path("o.png"), 0, 4},
                          Call{GRID, {a}, path("o.png"), 1, 0}, Call{OVERLAY, {a, a}, path("o.png"), INT_MAX, INT_MAX},
                          Call{BLEND, {a, a}, "", 0, 0, 0.5f}})
        check(c);
    // NULLs, which the plain and the _ex form spell differently.
    EXPECT_EQ(quiltra_concat(nullptr, 1, "o.png", 0), 0);
    std::string plain = last_error();
    quiltra_output out = {"o.png", 0, NULL, 0, 0, 0};
    EXPECT_EQ(quiltra_concat_ex(nullptr, 1, &out, 0, nullptr), 0);
    EXPECT_EQ(last_error(), plain);
    const char *list[] = {a.c_str(), nullptr};
    EXPECT_EQ(quiltra_grid(list, 2, path("o.png").c_str(), 2, 4), 0);
    plain = last_error();
    quiltra_image images[2] = {{a.c_str(), NULL, 0, 0, 0, 0}, {NULL, NULL, 0, 0, 0, 0}};
    EXPECT_EQ(quiltra_grid_ex(images, 2, &out, 2, 4, nullptr), 0);
    EXPECT_EQ(last_error(), plain);
    EXPECT_EQ(plain, "grid: images[1] is NULL");
    EXPECT_EQ(quiltra_last_error_code(), QUILTRA_E_ARGUMENT);
    EXPECT_EQ(quiltra_overlay(a.c_str(), a.c_str(), nullptr, 0, 0, 1.0f), 0);
    plain = last_error();
    EXPECT_EQ(quiltra_overlay_ex(&images[0], &images[0], nullptr, 0, 0, 1.0f, nullptr), 0);
    EXPECT_EQ(last_error(), plain);
}

}  // namespace
