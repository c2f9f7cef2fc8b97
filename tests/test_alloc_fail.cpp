// Allocation-failure sweep: every heap allocation that an operation makes is
// made to fail in turn, and each such call must fail cleanly with the
// message of its step, leak nothing and leave no file behind.
//
// The program replaces malloc, calloc, realloc and free with a shim over
// glibc's own allocator that counts the allocations of the calling thread
// while armed, fails the chosen one and keeps the blocks still live. It
// cannot be combined with a sanitizer's allocator, so under ASan or TSan
// the shim is left out and the sweep skips: there the sanitizer checks
// leaks, here the shim's own books do.
#include "support.h"

#include <dirent.h>
#include <errno.h>

#include <algorithm>
#include <functional>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILTRA_SHIM 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QUILTRA_SHIM 0
#endif
#endif
#ifndef QUILTRA_SHIM
#define QUILTRA_SHIM 1
#endif

namespace {

struct Books {
    long count;    // allocations made while armed
    long fail_at;  // the one to fail, counting from 1; 0 for none
    int live;      // blocks allocated while armed and not yet freed
    bool overflow;
    void *block[4096];
    long made_at[4096];  // which allocation made each live block
};
Books books;
thread_local bool armed;

}  // namespace

#if QUILTRA_SHIM
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace {

// Counts one allocation; true when it is the one to fail.
bool fail_now() {
    if (!armed) return false;
    if (++books.count != books.fail_at) return false;
    errno = ENOMEM;
    return true;
}

void keep(void *p) {
    if (books.live == 4096) {
        books.overflow = true;
        return;
    }
    books.made_at[books.live] = books.count;
    books.block[books.live++] = p;
}

bool drop(void *p) {
    for (int i = books.live - 1; i >= 0; i--)
        if (books.block[i] == p) {
            books.live--;
            books.block[i] = books.block[books.live];
            books.made_at[i] = books.made_at[books.live];
            return true;
        }
    return false;
}

}  // namespace

extern "C" void *malloc(size_t n) {
    if (fail_now()) return nullptr;
    void *p = __libc_malloc(n);
    if (p && armed) keep(p);
    return p;
}

extern "C" void *calloc(size_t n, size_t size) {
    if (fail_now()) return nullptr;
    void *p = __libc_calloc(n, size);
    if (p && armed) keep(p);
    return p;
}

extern "C" void *realloc(void *old, size_t n) {
    if (fail_now()) return nullptr;
    bool kept = old == nullptr ? armed : books.live > 0 && drop(old);
    void *p = __libc_realloc(old, n);
    if (!p && old && n) {
        if (kept) keep(old);  // a failed realloc leaves the block as it was
    } else if (p && kept) {
        keep(p);
    }
    return p;
}

extern "C" void free(void *p) {
    if (p && books.live > 0) drop(p);
    __libc_free(p);
}
#endif  // QUILTRA_SHIM

namespace {

// What one armed call did.
struct Outcome {
    int ok;
    std::string message;
    int sys_errno;  // quiltra_last_errno() after the call
    int code;       // quiltra_last_error_code()
    long allocations;
    std::vector<long> leaked;  // allocation numbers of blocks left live
};

template <class F>
Outcome run_armed(long fail_at, F call) {
    books.count = 0;
    books.fail_at = fail_at;
    books.live = 0;
    books.overflow = false;
    armed = true;
    int ok = call();
    armed = false;
    Outcome o{ok, last_error(), quiltra_last_errno(), quiltra_last_error_code(), books.count, {}};
    for (int i = 0; i < books.live; i++) o.leaked.push_back(books.made_at[i]);
    if (books.overflow) o.leaked.push_back(-1);
    books.live = 0;
    return o;
}


enum Op { OVERLAY, BLEND, CONCAT, GRID };
const char *const op_names[] = {"overlay", "blend", "concat", "grid"};
const char *const formats[] = {"png", "jpg", "bmp"};

struct Case {
    Op op;
    int input;   // index into formats
    int output;  // index into formats
};

std::string case_name(const ::testing::TestParamInfo<Case> &info) {
    const Case &c = info.param;
    return std::string(op_names[c.op]) + "_" + formats[c.input] + "_to_" + formats[c.output];
}

void PrintTo(const Case &c, std::ostream *os) {
    *os << op_names[c.op] << " of " << formats[c.input] << " to " << formats[c.output];
}

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (int op = OVERLAY; op <= GRID; op++)
        for (int in = 0; in < 3; in++)
            for (int out = 0; out < 3; out++) cases.push_back({(Op)op, in, out});
    return cases;
}

}  // namespace

class AllocFail : public Scratch, public ::testing::WithParamInterface<Case> {};

TEST_P(AllocFail, EveryAllocationFailsCleanly) {
#if !QUILTRA_SHIM
    GTEST_SKIP() << "built with a sanitizer, whose allocator the shim cannot replace; "
                    "the release build runs the sweep";
#endif
    const Case c = GetParam();
    const char *ext = formats[c.input];

    // Two small inputs of different sizes, so that the canvas differs from
    // both.
    std::string names[2] = {std::string("a.") + ext, std::string("b.") + ext};
    Image images[2] = {pattern(6, 5), pattern(4, 7)};
    std::string in[2];
    for (int i = 0; i < 2; i++) {
        if (c.input == 0) in[i] = write_png(names[i], images[i]);
        if (c.input == 1) in[i] = write_jpg(names[i], images[i]);
        if (c.input == 2) in[i] = write_bmp(names[i], images[i]);
    }
    std::string out = path(std::string("out.") + formats[c.output]);
    const char *list[] = {in[0].c_str(), in[1].c_str()};
    auto call = [&] {
        switch (c.op) {
            case OVERLAY: return quiltra_overlay(list[0], list[1], out.c_str(), 3, 2, 0.5f);
            case BLEND: return quiltra_blend(list[0], list[1], out.c_str(), 0.25f);
            case CONCAT: return quiltra_concat(list, 2, out.c_str(), 0);
            case GRID: return quiltra_grid(list, 2, out.c_str(), 2, 5);
        }
        return -1;
    };

    // Every step's message, and every one is the memory's: the operation's
    // "out of memory" for its canvas, its buffers and the block of an
    // input's bytes; "cannot decode FILE (outofmem)" for anything the
    // guards or the decoder could not have (whatever the decoder made of
    // it: its JPEG test takes a failed allocation for "no JPEG", its PNG
    // inflater gives no reason); "cannot write" with ENOMEM for anything
    // the writer allocates. Never a fault of the file.
    std::string op = op_names[c.op];
    std::vector<std::string> allowed = {op + ": out of memory", op + ": cannot write " + out};
    for (const std::string &p : in) allowed.push_back("cannot decode " + p + " (outofmem)");

    Outcome good = run_armed(0, call);
    ASSERT_EQ(good.ok, 1) << good.message;
    ASSERT_TRUE(good.leaked.empty());
    ASSERT_GT(good.allocations, 0);
    std::vector<uint8_t> want = read_file(out);
    ASSERT_EQ(unlink(out.c_str()), 0);
    const std::vector<std::string> inputs_only = list_dir(dir);

    // The steps come in order: the loads of a and of b, then the write.
    // The operation's own "out of memory" may come first, as a record
    // array or a canvas can be allocated before anything is loaded.
    auto step = [&](const std::string &m) {
        if (m.find(in[0]) != std::string::npos) return 0;
        if (m.find(in[1]) != std::string::npos) return 1;
        return m.find(out) != std::string::npos ? 2 : -1;
    };
    int last_step = 0;
    long tolerated = 0;
    for (long n = 1; n <= good.allocations; n++) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(good.allocations));
        Outcome o = run_armed(n, call);
        EXPECT_TRUE(o.leaked.empty()) << "leaked the block of allocation " << o.leaked[0];
        if (o.ok) {
            // The C library can do without some allocations (a stream
            // buffer): then the call must succeed with the same file.
            tolerated++;
            EXPECT_TRUE(read_file(out) == want);
            unlink(out.c_str());
        } else {
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), o.message), allowed.end()) << o.message;
            // Memory the writer could not have is no disk problem.
            if (o.message == op + ": cannot write " + out) {
                EXPECT_EQ(o.sys_errno, ENOMEM) << o.message;
                EXPECT_EQ(o.code, QUILTRA_E_WRITE) << o.message;
            } else {
                EXPECT_EQ(o.code, QUILTRA_E_MEMORY) << o.message;
            }
            int now = step(o.message);
            if (now >= 0) {
                EXPECT_GE(now, last_step) << o.message;
                last_step = now;
            }
        }
        EXPECT_EQ(list_dir(dir), inputs_only);
        if (HasFailure()) break;
    }
    // At most one buffer per input file read.
    EXPECT_LE(tolerated, 2);
}

INSTANTIATE_TEST_SUITE_P(Sweep, AllocFail, ::testing::ValuesIn(all_cases()), case_name);

namespace {

// The _ex paths: memory outputs, raw inputs (copied), the background and
// flatten, the layout records and skipping, resize with each filter, a
// grid of scaled cells on several threads. Each call in turn with every
// allocation failing.
struct ExCase {
    const char *name;
    std::function<int(const std::string &dir)> call;
};

}  // namespace

class AllocFailEx : public Scratch {};

TEST_F(AllocFailEx, EveryAllocationOfTheExPathsFailsCleanly) {
#if !QUILTRA_SHIM
    GTEST_SKIP() << "built with a sanitizer, whose allocator the shim cannot replace; "
                    "the release build runs the sweep";
#endif
    Image a = pattern(30, 20), b = pattern(12, 17);
    for (size_t i = 3; i < a.pixels.size(); i += 12) a.pixels[i] = 90;
    std::string pa = write_png("a.png", a), jb = write_jpg("b.jpg", b), missing = path("missing.png");
    auto raw = [](const Image &im) { return quiltra_image{NULL, im.pixels.data(), im.pixels.size(), im.width, im.height, 0}; };
    auto file = [](const std::string &p) { return quiltra_image{p.c_str(), NULL, 0, 0, 0, 0}; };
    auto memory_out = [](int format) { return quiltra_output{NULL, format, NULL, 0, 0, 0}; };
    auto opts = [] {
        quiltra_options o{};
        o.size = sizeof o;
        return o;
    };
    std::vector<uint8_t> png_bytes = read_file(pa);
    const std::string sheet = path("sheet.png");  // made here: the armed calls allocate nothing of their own
    const ExCase cases[] = {
        {"overlay raw over a file to JPEG in memory", [&](const std::string &) {
             quiltra_image x = raw(a), y = file(jb);
             quiltra_output o = memory_out(QUILTRA_FORMAT_JPEG);
             quiltra_options op = opts();
             op.background = 0x204060FFu, op.anchor = QUILTRA_ANCHOR_BOTTOM_RIGHT;
             int ok = quiltra_overlay_ex(&x, &y, &o, 5, 5, 0.5f, &op);
             quiltra_free(o.data);
             return ok;
         }},
        {"blend of memory bytes to PNG in memory, flattened", [&](const std::string &) {
             quiltra_image x = {NULL, png_bytes.data(), png_bytes.size(), 0, 0, 0}, y = raw(b);
             quiltra_output o = memory_out(QUILTRA_FORMAT_PNG);
             quiltra_options op = opts();
             op.background = 0xFFFFFF80u, op.flatten = 1;
             int ok = quiltra_blend_ex(&x, &y, &o, 0.3f, &op);
             quiltra_free(o.data);
             return ok;
         }},
        {"concat with layout, skipping, to RGBA", [&](const std::string &) {
             quiltra_image list[3] = {file(pa), file(missing), raw(b)};
             quiltra_placement where[3];
             quiltra_output o = memory_out(QUILTRA_FORMAT_RGBA);
             quiltra_options op = opts();
             op.gap = 3, op.margin = 2, op.align = QUILTRA_ALIGN_CENTRE, op.skip_unreadable = 1, op.layout = where;
             int ok = quiltra_concat_ex(list, 3, &o, QUILTRA_VERTICAL, &op);
             quiltra_free(o.data);
             return ok;
         }},
        // One thread: the sweep counts the calling thread's allocations.
        {"grid of scaled cells to a file", [&](const std::string &) {
             quiltra_image list[4] = {file(pa), file(jb), raw(a), raw(b)};
             quiltra_output o = {sheet.c_str(), 0, NULL, 0, 0, 0};
             quiltra_options op = opts();
             op.filter = QUILTRA_FILTER_AREA, op.cell_width = 9, op.cell_height = 7;
             return quiltra_grid_ex(list, 4, &o, 2, 0, &op);
         }},
        {"resize with lanczos3, padded, upright", [&](const std::string &) {
             quiltra_image x = file(pa);
             quiltra_output o = memory_out(QUILTRA_FORMAT_BMP);
             quiltra_options op = opts();
             op.filter = QUILTRA_FILTER_LANCZOS3, op.pad = 1, op.orient = 1, op.enlarge = 1;
             int ok = quiltra_resize_ex(&x, &o, 40, 40, &op);
             quiltra_free(o.data);
             return ok;
         }},
    };
    for (const ExCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto call = [&] { return c.call(dir); };
        Outcome good = run_armed(0, call);
        ASSERT_EQ(good.ok, 1) << good.message;
        ASSERT_TRUE(good.leaked.empty());
        unlink(path("sheet.png").c_str());
        const std::vector<std::string> before = list_dir(dir);
        for (long n = 1; n <= good.allocations; n++) {
            SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(good.allocations));
            Outcome o = run_armed(n, call);
            EXPECT_TRUE(o.leaked.empty()) << "leaked the block of allocation " << o.leaked[0];
            // Every failure is the memory's: E_MEMORY, or for the writer of a
            // file E_WRITE with ENOMEM ("cannot write <memory>" is E_MEMORY).
            if (!o.ok) {
                bool file_writer = o.message.find("cannot write /") != std::string::npos;
                EXPECT_EQ(o.code, file_writer ? QUILTRA_E_WRITE : QUILTRA_E_MEMORY) << o.message;
                if (file_writer) {
                    EXPECT_EQ(o.sys_errno, ENOMEM) << o.message;
                }
            }
            unlink(path("sheet.png").c_str());
            EXPECT_EQ(list_dir(dir), before);
            if (HasFailure()) break;
        }
    }
}

// The same sweep over the metadata and colour paths: inputs carrying EXIF,
// XMP and ICC blocks (Adobe RGB and sRGB profiles, so that the colour
// rules convert), read, settled, converted by Little CMS and written. A
// failed allocation anywhere, Little CMS's own included, fails the call
// with its step's message; none may change the result of a call that
// succeeds.
extern "C" unsigned char *stbi_zlib_compress(unsigned char *data, int data_len, int *out_len, int quality);

namespace {

std::string be16s(size_t v) { return std::string{(char)(v >> 8), (char)v}; }
std::string be32s(uint32_t v) { return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v}; }

std::string segment(unsigned marker, const std::string &payload) {
    return std::string("\xFF", 1) + (char)marker + be16s(payload.size() + 2) + payload;
}

std::string read_file_string(const std::string &p) {
    std::vector<uint8_t> b = read_bytes(p);
    return std::string(b.begin(), b.end());
}

std::string png_chunk(const char *type, const std::string &data) {
    std::string body = std::string(type, 4) + data;
    return be32s((uint32_t)data.size()) + body + be32s(crc32_of(body));
}

// A little-endian block: IFD0 with a make and the orientation, IFD1 with
// a thumbnail's place.
std::string small_tiff() {
    std::string t("II*\0\x08\0\0\0", 8);
    t += std::string("\x02\0", 2);
    t += std::string("\x0F\x01\x02\0\x04\0\0\0", 8) + "stb" + std::string(1, '\0');
    t += std::string("\x12\x01\x03\0\x01\0\0\0\x06\0\0\0", 12);
    t += std::string("\x26\0\0\0", 4);  // IFD1 at 38
    t += std::string("\x01\0", 2) + std::string("\x01\x02\x04\0\x01\0\0\0\x08\0\0\0", 12) + std::string(4, '\0');
    return t;
}

}  // namespace

class AllocFailMeta : public Scratch, public ::testing::WithParamInterface<int> {};

TEST_P(AllocFailMeta, EveryAllocationFailsCleanly) {
#if !QUILTRA_SHIM
    GTEST_SKIP() << "built with a sanitizer, whose allocator the shim cannot replace; "
                    "the release build runs the sweep";
#endif
    std::vector<uint8_t> adobe = read_bytes("/usr/share/color/icc/compatibleWithAdobeRGB1998.icc");
    std::vector<uint8_t> srgb = read_bytes("/usr/share/color/icc/sRGB.icc");
    if (adobe.empty() || srgb.empty()) GTEST_SKIP() << "icc-profiles-free is not installed";
    std::string jpeg = read_file_string(write_jpg("plain.jpg", pattern(9, 6)));
    std::string segs = segment(0xE1, std::string("Exif\0\0", 6) + small_tiff()) +
                       segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta/>") +
                       segment(0xE2, std::string("ICC_PROFILE\0\x01\x01", 14) + std::string(adobe.begin(), adobe.end()));
    std::string a = write_bytes("a.jpg", jpeg.substr(0, 2) + segs + jpeg.substr(2));
    int zn = 0;
    unsigned char *z = stbi_zlib_compress(srgb.data(), (int)srgb.size(), &zn, 8);
    std::string png = read_file_string(write_png("plain.png", pattern(5, 7)));
    std::string chunks = png_chunk("iCCP", std::string("icc\0\0", 5) + std::string((const char *)z, (size_t)zn)) +
                         png_chunk("eXIf", small_tiff());
    free(z);
    std::string b = write_bytes("b.png", png.substr(0, 33) + chunks + png.substr(33));

    const int which = GetParam();
    const char *const ops[] = {"overlay", "concat", "resize", "grid"};
    std::string op = ops[which];
    std::string out = path(which == 1 ? "out.jpg" : "out.png");
    auto call = [&] {
        quiltra_image in[2] = {{a.c_str(), NULL, 0, 0, 0, 0}, {b.c_str(), NULL, 0, 0, 0, 0}};
        quiltra_output o = {out.c_str(), 0, NULL, 0, 0, 0};
        quiltra_options opt{};
        opt.size = sizeof opt, opt.metadata = QUILTRA_METADATA_KEEP, opt.orient = 1;
        switch (which) {
            case 0: opt.colour = QUILTRA_COLOUR_KEEP; return quiltra_overlay_ex(&in[0], &in[1], &o, 1, 1, 0.5f, &opt);
            case 1: opt.colour = QUILTRA_COLOUR_AUTO; return quiltra_concat_ex(in, 2, &o, 0, &opt);
            case 2: opt.colour = QUILTRA_COLOUR_SRGB; return quiltra_resize_ex(&in[0], &o, 5, 5, &opt);
            default: opt.colour = QUILTRA_COLOUR_AUTO; return quiltra_grid_ex(in, 2, &o, 2, 4, &opt);
        }
    };
    std::vector<std::string> allowed = {op + ": out of memory", op + ": cannot write " + out};
    for (const std::string &p : {a, b}) {
        allowed.push_back("cannot read " + p);
        allowed.push_back("cannot decode " + p + " (outofmem)");
        allowed.push_back("cannot decode " + p + " (unknown error)");
        allowed.push_back("cannot decode " + p + " (unknown image type)");
    }
    // Little CMS stamps each profile it makes with the local time, and the
    // C library reads the time zone once and keeps it: that first call is
    // made unarmed.
    ASSERT_EQ(call(), 1) << last_error();
    Outcome good = run_armed(0, call);
    ASSERT_EQ(good.ok, 1) << good.message;
    ASSERT_TRUE(good.leaked.empty());
    std::vector<uint8_t> want = read_file(out);
    ASSERT_EQ(unlink(out.c_str()), 0);
    const std::vector<std::string> inputs_only = list_dir(dir);
    long tolerated = 0;
    for (long n = 1; n <= good.allocations; n++) {
        SCOPED_TRACE(op + ", allocation " + std::to_string(n) + " of " + std::to_string(good.allocations));
        Outcome o = run_armed(n, call);
        EXPECT_TRUE(o.leaked.empty()) << "leaked the block of allocation " << o.leaked[0];
        if (o.ok) {
            tolerated++;
            EXPECT_TRUE(read_file(out) == want) << "a failed allocation changed the result";
            unlink(out.c_str());
        } else {
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), o.message), allowed.end()) << o.message;
            if (o.message == op + ": cannot write " + out) {
                EXPECT_EQ(o.sys_errno, ENOMEM) << o.message;
            }
        }
        EXPECT_EQ(list_dir(dir), inputs_only);
        if (HasFailure()) break;
    }
    EXPECT_LE(tolerated, 4);
}

std::string meta_case_name(const ::testing::TestParamInfo<int> &info) {
    static const char *const names[] = {"overlay_keep", "concat_auto", "resize_srgb", "grid_auto"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Sweep, AllocFailMeta, ::testing::Values(0, 1, 2, 3), meta_case_name);
