// Limits a web service relies on: max_pixels and max_canvas_pixels with the
// tool's and the bindings' defaults refuse the small files that declare huge
// images (decompression bombs) before anything of their size is allocated,
// a progressive JPEG's scans are bounded, and every allocation failure is
// the memory's fault, never the file's.
#include "support.h"
#include "calls.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <libdeflate.h>

// Outside the sanitizer builds the program stands in for the allocator, so
// a test sees the largest block asked for.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define WATCH_ALLOCATIONS 1
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
}
static size_t s_largest;
static void note(size_t n) {
    if (n > s_largest) s_largest = n;
}
extern "C" void *malloc(size_t n) { return note(n), __libc_malloc(n); }
extern "C" void *calloc(size_t count, size_t size) {
    size_t total;
    if (__builtin_mul_overflow(count, size, &total)) total = SIZE_MAX;
    return note(total), __libc_calloc(count, size);
}
extern "C" void *realloc(void *p, size_t n) { return note(n), __libc_realloc(p, n); }
#endif

namespace {

// The tool's and the bindings' defaults (a Pillow-like input limit and a
// canvas of 2^28 pixels, 1 GiB of RGBA).
const uint64_t kMaxPixels = 178956970, kMaxCanvas = 1ull << 28;

quiltra_options limited() {
    quiltra_options o = options();
    o.max_pixels = kMaxPixels, o.max_canvas_pixels = kMaxCanvas;
    return o;
}

void put32(std::string &s, uint32_t v) {
    for (int k = 3; k >= 0; k--) s += (char)(v >> (8 * k));
}

std::string chunk(const char *type, const std::string &data) {
    std::string c;
    put32(c, (uint32_t)data.size());
    std::string body = type + data;
    put32(body, crc32_of(body));
    return c + body;
}

// A 1-bit grey PNG of side x side pixels, every row zero: a few tens of
// kilobytes that decode to side^2 RGBA pixels.
std::string png_bomb(uint32_t side) {
    size_t row = 1 + (side + 7) / 8, raw = row * side;
    std::vector<uint8_t> zeros(raw, 0), packed(raw / 100 + 1024);
    libdeflate_compressor *c = libdeflate_alloc_compressor(12);
    size_t n = libdeflate_zlib_compress(c, zeros.data(), raw, packed.data(), packed.size());
    libdeflate_free_compressor(c);
    EXPECT_GT(n, 0u);
    std::string ihdr;
    put32(ihdr, side), put32(ihdr, side);
    ihdr += std::string("\x01\x00\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
           chunk("IDAT", std::string((const char *)packed.data(), n)) + chunk("IEND", "");
}

// A PNG that declares side x side RGBA pixels and holds almost nothing:
// beyond the decoder's own size limit for sides above 23170.
std::string png_declaring(uint32_t side) {
    std::string ihdr;
    put32(ihdr, side), put32(ihdr, side);
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
           chunk("IDAT", std::string("\x78\x01\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "");
}

class Limits : public Scratch {
protected:
    // A grey progressive JPEG of side x side whose scans code each AC
    // coefficient in 11 passes of one coefficient each (694 scans), of a
    // flat picture: jpegtran writes a file of three scans (the DC pass, a
    // first AC pass, a refinement), whose AC scans, coding only zeros, are
    // the same bytes for every coefficient and bit, so they are repeated
    // with their SOS fields changed. "" when Debian's cjpeg or jpegtran is
    // missing.
    std::string many_scans(int side) {
        std::string pgm = "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n";
        pgm += std::string((size_t)side * side, (char)128);
        std::string in = write_bytes("flat.pgm", pgm), base = path("flat.jpg"), out = path("three.jpg");
        std::string scans = write_bytes("scans.txt", "0: 0 0 0 0;\n0: 1 1 0 10;\n0: 1 1 10 9;\n");
        std::string cmd = "cjpeg -grayscale -outfile '" + base + "' '" + in + "' 2>/dev/null && jpegtran -scans '" +
                          scans + "' -outfile '" + out + "' '" + base + "' 2>/dev/null";
        if (system(cmd.c_str()) != 0) return "";
        std::vector<uint8_t> f = read_file(out);
        std::string j(f.begin(), f.end());
        // Each scan's unit: the tables just before its SOS, the SOS and its data.
        std::vector<size_t> starts;
        size_t p = 2, unit = std::string::npos;
        while (p + 4 <= j.size() && (uint8_t)j[p] == 0xFF) {
            uint8_t m = (uint8_t)j[p + 1];
            if (m == 0xD9) break;
            size_t len = ((uint8_t)j[p + 2] << 8 | (uint8_t)j[p + 3]) + 2;
            if (m == 0xC4 && unit == std::string::npos) unit = p;
            if (m != 0xDA) {
                if (m != 0xC4) unit = std::string::npos;
                p += len;
                continue;
            }
            starts.push_back(unit == std::string::npos ? p : unit);
            unit = std::string::npos;
            p += len;
            while (p + 1 < j.size() && !((uint8_t)j[p] == 0xFF && (uint8_t)j[p + 1] != 0 &&
                                         ((uint8_t)j[p + 1] < 0xD0 || (uint8_t)j[p + 1] > 0xD7)))
                p++;
        }
        if (starts.size() != 3) return "";
        starts.push_back(p);
        auto scan = [&](int i, int ss, int ah, int al) {
            std::string u = j.substr(starts[i], starts[i + 1] - starts[i]);
            size_t sos = u.find("\xFF\xDA");
            u[sos + 7] = (char)ss, u[sos + 8] = (char)ss, u[sos + 9] = (char)(ah << 4 | al);
            return u;
        };
        std::string file = j.substr(0, starts[1]);
        for (int k = 1; k <= 63; k++) {
            file += scan(1, k, 0, 10);
            for (int a = 10; a >= 1; a--) file += scan(2, k, a, a - 1);
        }
        return file + "\xFF\xD9";
    }
};

// The bombs of a web upload, with the defaults every front end uses: each
// refused with its message and code before any block of its declared size
// is allocated (the largest block asked for stays small).
TEST_F(Limits, BombsAreRefusedBeforeAnythingOfTheirSizeIsAllocated) {
    std::string scans = many_scans(1024);
    struct Bomb {
        std::string name, bytes;
        int code;
        std::string message;  // after "OP: " or whole
    } bombs[] = {
        {"png16384", png_bomb(16384), QUILTRA_E_LIMIT,
         "overlay: <memory #1> is 268435456 pixels, above max_pixels (178956970)"},
        {"png23170", png_bomb(23170), QUILTRA_E_LIMIT,
         "overlay: <memory #1> is 536848900 pixels, above max_pixels (178956970)"},
        // The size limit's answer, not the decoder's "too large".
        {"png60000", png_declaring(60000), QUILTRA_E_LIMIT,
         "overlay: <memory #1> is 3600000000 pixels, above max_pixels (178956970)"},
        {"bmp_w24", bmp_header(1 << 24, 0), QUILTRA_E_LIMIT,
         "overlay: the canvas would be 1677721600 pixels, above max_canvas_pixels (268435456)"},
        {"bmp_w23", bmp_header(1 << 23, 0), QUILTRA_E_LIMIT,
         "overlay: the canvas would be 838860800 pixels, above max_canvas_pixels (268435456)"},
        {"bmp_w22", bmp_header(1 << 22, 0), QUILTRA_E_LIMIT,
         "overlay: the canvas would be 419430400 pixels, above max_canvas_pixels (268435456)"},
        {"scans", scans, QUILTRA_E_DECODE, "cannot decode <memory #1> (too many scans)"},
    };
    Image base = fill(100, 100, 0x336699FFu);
    quiltra_image b = raw(base);
    for (const Bomb &bomb : bombs) {
        if (bomb.bytes.empty()) {
            ADD_FAILURE() << bomb.name << ": cjpeg and jpegtran are needed (Debian: libjpeg-turbo-progs)";
            continue;
        }
        SCOPED_TRACE(bomb.name + ", " + std::to_string(bomb.bytes.size()) + " bytes");
        EXPECT_LT(bomb.bytes.size(), 70000u) << "not a small file";
        quiltra_image top = from_bytes(bomb.bytes);
        quiltra_options o = limited();
        for (int format : {QUILTRA_FORMAT_RGBA, QUILTRA_FORMAT_PNG}) {
            quiltra_output out = memory(format);
#if WATCH_ALLOCATIONS
            s_largest = 0;
#endif
            EXPECT_EQ(quiltra_overlay_ex(&b, &top, &out, 0, 0, 1.0f, &o), 0);
            EXPECT_EQ(last_error(), bomb.message);
            EXPECT_EQ(quiltra_last_error_code(), bomb.code);
            EXPECT_EQ(out.data, nullptr);
#if WATCH_ALLOCATIONS
            // The base's copy (40 KB) and the file's guard are all there is.
            EXPECT_LT(s_largest, (size_t)1 << 20);
#endif
        }
    }

    // Eight of them in a sheet: refused at the first, or, skipped, each one
    // named in its record and the valid photos placed.
    std::string bomb = png_bomb(16384);
    std::vector<quiltra_image> sheet;
    Image photo = fill(40, 30, 0xFF0000FFu);
    for (int i = 0; i < 10; i++) sheet.push_back(i % 5 == 0 ? raw(photo) : from_bytes(bomb));
    quiltra_options o = limited();
    o.threads = 8;
    quiltra_output out = memory(QUILTRA_FORMAT_RGBA);
    EXPECT_EQ(quiltra_grid_ex(sheet.data(), (int)sheet.size(), &out, 5, 64, &o), 0);
    EXPECT_EQ(last_error(), "grid: <memory #1> is 268435456 pixels, above max_pixels (178956970)");
    std::vector<quiltra_placement> where(sheet.size());
    o.skip_unreadable = 1, o.layout = where.data();
    Image got = run([&](quiltra_output *m) { return quiltra_grid_ex(sheet.data(), (int)sheet.size(), m, 5, 64, &o); });
    EXPECT_EQ(got.width, 320);
    for (size_t i = 0; i < where.size(); i++)
        EXPECT_EQ(where[i].error, i % 5 == 0 ? QUILTRA_OK : QUILTRA_E_LIMIT) << i;
}

// The limits are the call's: 0 (the plain functions, zero options) is no
// limit, and a limit at the size itself admits it.
TEST_F(Limits, ALimitAtTheSizeAdmitsItAndZeroIsNone) {
    Image im = fill(300, 200, 0x10203040u);
    quiltra_image in = raw(im);
    quiltra_options o = options();
    o.max_pixels = 60000, o.max_canvas_pixels = 60000;
    EXPECT_EQ(run([&](quiltra_output *m) { return quiltra_concat_ex(&in, 1, m, 0, &o); }).width, 300);
    o.max_pixels = 59999;
    EXPECT_EQ(quiltra_concat_ex(&in, 1, nullptr, 0, &o), 0);  // NULL out is checked first
    quiltra_output out = memory(QUILTRA_FORMAT_RGBA);
    EXPECT_EQ(quiltra_concat_ex(&in, 1, &out, 0, &o), 0);
    EXPECT_EQ(last_error(), "concat: <memory #0> is 60000 pixels, above max_pixels (59999)");
    o.max_pixels = 0, o.max_canvas_pixels = 59999;
    EXPECT_EQ(quiltra_concat_ex(&in, 1, &out, 0, &o), 0);
    EXPECT_EQ(last_error(), "concat: the canvas would be 60000 pixels, above max_canvas_pixels (59999)");
    EXPECT_EQ(quiltra_last_error_code(), QUILTRA_E_LIMIT);
    // A grid's canvas is refused before any input is read.
    quiltra_image gone = from_path("/nonexistent/x.png");
    EXPECT_EQ(quiltra_grid_ex(&gone, 1, &out, 1, 300, &o), 0);
    EXPECT_EQ(last_error(), "grid: the canvas would be 90000 pixels, above max_canvas_pixels (59999)");
    // A file's declared size, from its header.
    std::string png = write_png("a.png", im);
    quiltra_image file = from_path(png);
    o.max_pixels = 100, o.max_canvas_pixels = 0;
    EXPECT_EQ(quiltra_resize_ex(&file, &out, 10, 10, &o), 0);
    EXPECT_EQ(last_error(), "resize: " + png + " is 60000 pixels, above max_pixels (100)");
    // Without a limit, a size the decoder refuses is its refusal.
    std::string declaring = png_declaring(60000);
    quiltra_image huge = from_bytes(declaring);
    o.max_pixels = 0;
    EXPECT_EQ(quiltra_resize_ex(&huge, &out, 10, 10, &o), 0);
    EXPECT_EQ(last_error(), "cannot decode <memory #0> (too large)");
}

// Memory that runs out while an input is read or decoded is E_MEMORY, with
// the memory's message, never a fault of the file that skip_unreadable
// would pass over: in a child under an address-space limit, a valid 6000 x
// 6000 PNG (144 MB of pixels) fails to decode, and is not skipped.
TEST_F(Limits, OutOfMemoryIsNeverTheFilesFault) {
#if !WATCH_ALLOCATIONS
    GTEST_SKIP() << "a sanitizer's allocator reserves address space beyond any limit set here";
#endif
    std::string big = write_png("big.png", solid(6000, 6000, 10, 200, 30, 255));
    std::string small = write_png("small.png", solid(4, 4, 1, 2, 3, 255));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit lim = {120u << 20, 120u << 20};
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(2);
        quiltra_image ims[2] = {from_path(small), from_path(big)};
        quiltra_options o = options();
        o.skip_unreadable = 1;
        quiltra_output out = memory(QUILTRA_FORMAT_PNG);
        int ok = quiltra_grid_ex(ims, 2, &out, 2, 8, &o);
        int code = quiltra_last_error_code();
        std::string want = "cannot decode " + big + " (outofmem)";
        _exit(!ok && code == QUILTRA_E_MEMORY && last_error() == want ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no limit could be set; 1: another outcome";
}

}  // namespace
