// The exported surface: the last-error lifecycle and the symbol set.
#include "support.h"

#include <dlfcn.h>

#include <set>
#include <thread>

// The pointer is read before quiltra_init runs, because init empties the text and would hide a
// start that was not empty. The second init call checks that repeating it still returns 1.
TEST(LastError, EmptyBeforeAnyCallAndStable) {
    const char *p = quiltra_last_error();
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "");
    EXPECT_EQ(quiltra_last_error(), p);
    EXPECT_EQ(quiltra_init(), 1);
    EXPECT_EQ(quiltra_init(), 1);
}

// p is fetched once and read again after later calls, so each check covers both the text and the
// buffer being rewritten in place.
TEST(LastError, FailureSetsAndInitEmpties) {
    const char *p = quiltra_last_error();
    EXPECT_EQ(quiltra_overlay(nullptr, "b.png", "o.png", 0, 0, 1.0f), 0);
    EXPECT_STREQ(p, "overlay: NULL input/output");
    EXPECT_EQ(quiltra_init(), 1);
    EXPECT_STREQ(p, "");
    // This failure leaves text for cleanup to empty. Without it the last check would pass on the
    // text init had already emptied.
    EXPECT_EQ(quiltra_blend("a", nullptr, "o", 0.5f), 0);
    quiltra_cleanup();
    quiltra_cleanup();
    EXPECT_STREQ(p, "");
}

// Fixture with one readable PNG and one output path. Its two helpers differ only in the first
// input, so a failure comes from that path alone.
class Lifecycle : public Scratch {
protected:
    std::string good, out;
    // The override hides the base version, which therefore has to be called by name, ahead of the
    // helpers that write and name files.
    void SetUp() override {
        Scratch::SetUp();
        good = write_png("good.png", solid(2, 2, 1, 2, 3, 255));
        out = path("out.png");
    }
    // The image is laid over itself, so a single file is enough for a call that returns 1.
    int succeed() { return quiltra_overlay(good.c_str(), good.c_str(), out.c_str(), 0, 0, 1.0f); }
    // The path given must not exist; the tests then expect "cannot read " followed by exactly that
    // path.
    int fail(const std::string &missing) {
        return quiltra_overlay(missing.c_str(), good.c_str(), out.c_str(), 0, 0, 1.0f);
    }
};

// Each test runs in a process of its own, so this one never sees quiltra_init.
TEST_F(Lifecycle, WorksWithoutInitAndAfterCleanup) {
    const char *p = quiltra_last_error();
    EXPECT_EQ(succeed(), 1);
    EXPECT_STREQ(p, "");
    quiltra_cleanup();
    EXPECT_EQ(succeed(), 1);
    EXPECT_EQ(fail(path("x")), 0);
    EXPECT_EQ(last_error(), "cannot read " + path("x"));
    // Cleanup empties the failure text, yet p stays readable and the library works again
    // afterwards with no init in between.
    quiltra_cleanup();
    EXPECT_STREQ(p, "");
    EXPECT_EQ(succeed(), 1);
    EXPECT_EQ(quiltra_last_error(), p);
}

// What an earlier pointer shows follows every later call.
TEST_F(Lifecycle, PointerFollowsEveryCall) {
    const char *p = quiltra_last_error();
    std::string a = path("a.png"), b = path("b.png");
    EXPECT_EQ(fail(a), 0);
    // std::string(p) copies the text at this moment; the bytes behind p change with the next call.
    EXPECT_EQ(std::string(p), "cannot read " + a);
    EXPECT_EQ(fail(b), 0);
    EXPECT_EQ(std::string(p), "cannot read " + b) << "replaced whole, not appended";
    EXPECT_EQ(quiltra_last_error(), p);
    EXPECT_EQ(std::string(quiltra_last_error()), "cannot read " + b) << "reading changes nothing";
    EXPECT_EQ(succeed(), 1);
    EXPECT_STREQ(p, "");
    EXPECT_EQ(fail(a), 0);
    EXPECT_EQ(std::string(p), "cannot read " + a);
    EXPECT_EQ(quiltra_init(), 1);
    EXPECT_STREQ(p, "");
    EXPECT_EQ(quiltra_last_error(), p);
}

// The text holds at most 511 bytes; a longer message keeps its first 511.
TEST_F(Lifecycle, LongMessageIsCut) {
    const std::string prefix = "cannot read ";
    // The prefix is 12 bytes, so the messages are 510, 511, 512 and 612 bytes long: one under the
    // limit, one exactly at it, one losing a single byte and one losing 101.
    for (size_t len : {498u, 499u, 500u, 600u}) {
        // The padding puts a slash at indexes such as 49, 99 and 149, which keeps each added path
        // component to at most 49 characters, well below the usual 255-byte limit on a file name.
        std::string p = dir + "/";
        while (p.size() < len) p += p.size() % 50 == 49 ? '/' : 'a';
        // The loop grows the path a byte at a time and stops at len, so this shortens only a
        // directory path that was already longer.
        p.resize(len);
        ASSERT_EQ(p.size(), len);
        EXPECT_EQ(fail(p), 0);
        // substr stops at the end of a shorter string, so the 510-byte message is expected whole.
        std::string want = (prefix + p).substr(0, 511);
        EXPECT_EQ(strlen(quiltra_last_error()), want.size()) << len;
        EXPECT_EQ(last_error(), want) << len;
    }
}

// The text is kept per thread: a failure on another thread leaves this
// thread's message alone, and each thread starts with an empty text.
TEST_F(Lifecycle, TextPerThread) {
    std::string mine = path("mine.png");
    const char *p = quiltra_last_error();
    EXPECT_EQ(fail(mine), 0);

    const int threads = 4, rounds = 20;
    std::vector<std::thread> pool;
    // One slot per thread, sized before any thread starts, so the vector never reallocates and
    // each worker writes only its own string without a lock.
    std::vector<std::string> problems(threads);
    for (int t = 0; t < threads; t++) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the workers, which are joined below.
        pool.emplace_back([&, t] {
            std::string &bad = problems[t];
            // This has to come before the thread's first quiltra_overlay call, or it would no
            // longer see the starting text.
            if (*quiltra_last_error()) bad += "not empty at start; ";
            const char *q = quiltra_last_error();
            // Each thread writes its own output file; the shared input is only read.
            std::string out_t = path("out" + std::to_string(t) + ".png");
            for (int r = 0; r < rounds; r++) {
                // The name carries thread and round, as in "t2-7", so text left by another thread
                // or an earlier round cannot match.
                std::string missing = path("t" + std::to_string(t) + "-" + std::to_string(r));
                if (quiltra_overlay(missing.c_str(), good.c_str(), out_t.c_str(), 0, 0, 1.0f) != 0 ||
                    std::string(q) != "cannot read " + missing)
                    bad += "wrong failure text; ";
                if (quiltra_overlay(good.c_str(), good.c_str(), out_t.c_str(), r, 0, 1.0f) != 1 || *q)
                    bad += "success left text; ";
                if (quiltra_last_error() != q) bad += "pointer moved; ";
            }
            // Each worker ends on a failure. If the text were shared, the main thread would find
            // this message, or an empty text, in place of its own.
            EXPECT_EQ(quiltra_overlay(nullptr, nullptr, nullptr, 0, 0, 0.0f), 0);
        });
    }
    // Joining comes before problems is read, and destroying a thread that is still joinable would
    // end the process.
    for (auto &th : pool) th.join();
    for (int t = 0; t < threads; t++) EXPECT_EQ(problems[t], "") << "thread " << t;
    EXPECT_EQ(quiltra_last_error(), p);
    EXPECT_EQ(last_error(), "cannot read " + mine);
}

// ---------------------------------------------------------------------------
// The shared library as a host finds it.

namespace {
// Finds the file that holds quiltra_init in the running process, so the checks inspect the library
// actually loaded. Returns "" when the lookup fails.
std::string library_file() {
    Dl_info info;
    if (!dladdr((void *)&quiltra_init, &info) || !info.dli_fname) return "";
    return info.dli_fname;
}

// Returns what the command prints on standard output. A nonzero exit replaces it with "failed: "
// and the command; if popen itself fails the result is empty.
std::string run(const std::string &cmd) {
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    if (pclose(f) != 0) out = "failed: " + cmd;
    return out;
}
}  // namespace

// Compares the sets in both directions, so adding or removing an exported function means changing
// this list too.
TEST(Library, ExportsExactlyThePublicInterface) {
    const std::set<std::string> want = {
        // The library's own functions.
        "quiltra_init", "quiltra_cleanup", "quiltra_last_error", "quiltra_overlay", "quiltra_blend",
        "quiltra_concat", "quiltra_grid", "quiltra_last_error_code", "quiltra_last_errno", "quiltra_version",
        "quiltra_overlay_ex", "quiltra_blend_ex", "quiltra_concat_ex", "quiltra_grid_ex", "quiltra_probe",
        "quiltra_resize_ex", "quiltra_probe_ex", "quiltra_text_ex", "quiltra_composite_ex", "quiltra_crop_ex",
        "quiltra_free", "quiltra_option_at", "quiltra_option_find", "quiltra_option_set",
        // Every function the installed stb_image declares (not the Windows-only
        // stbi_convert_wchar_to_utf8).
        "stbi_load_from_memory", "stbi_load_from_callbacks", "stbi_load", "stbi_load_from_file",
        "stbi_load_gif_from_memory", "stbi_load_16_from_memory", "stbi_load_16_from_callbacks",
        "stbi_load_16", "stbi_load_from_file_16", "stbi_loadf_from_memory", "stbi_loadf_from_callbacks",
        "stbi_loadf", "stbi_loadf_from_file", "stbi_hdr_to_ldr_gamma", "stbi_hdr_to_ldr_scale",
        "stbi_ldr_to_hdr_gamma", "stbi_ldr_to_hdr_scale", "stbi_is_hdr_from_callbacks",
        "stbi_is_hdr_from_memory", "stbi_is_hdr", "stbi_is_hdr_from_file", "stbi_failure_reason",
        "stbi_image_free", "stbi_info_from_memory", "stbi_info_from_callbacks",
        "stbi_is_16_bit_from_memory", "stbi_is_16_bit_from_callbacks", "stbi_info", "stbi_info_from_file",
        "stbi_is_16_bit", "stbi_is_16_bit_from_file", "stbi_set_unpremultiply_on_load",
        "stbi_convert_iphone_png_to_rgb", "stbi_set_flip_vertically_on_load",
        "stbi_set_unpremultiply_on_load_thread", "stbi_convert_iphone_png_to_rgb_thread",
        "stbi_set_flip_vertically_on_load_thread", "stbi_zlib_decode_malloc_guesssize",
        "stbi_zlib_decode_malloc_guesssize_headerflag", "stbi_zlib_decode_malloc",
        "stbi_zlib_decode_buffer", "stbi_zlib_decode_noheader_malloc", "stbi_zlib_decode_noheader_buffer",
        // Every function the installed stb_image_write declares (not the
        // Windows-only stbiw_convert_wchar_to_utf8), its three settings, and
        // the two it defines under its public macro without declaring them.
        "stbi_write_png", "stbi_write_bmp", "stbi_write_tga", "stbi_write_hdr", "stbi_write_jpg",
        "stbi_write_png_to_func", "stbi_write_bmp_to_func", "stbi_write_tga_to_func",
        "stbi_write_hdr_to_func", "stbi_write_jpg_to_func", "stbi_flip_vertically_on_write",
        "stbi_write_tga_with_rle", "stbi_write_png_compression_level", "stbi_write_force_png_filter",
        "stbi_zlib_compress", "stbi_write_png_to_mem",
    };
    std::string lib = library_file();
    ASSERT_NE(lib, "");
    // -D reads the dynamic symbol table and --defined-only drops imported symbols, such as those
    // from the C library.
    std::string listing = run("nm -D --defined-only '" + lib + "'");
    // rfind with position 0 matches only at the start, so a symbol containing "failed" does no
    // harm. An empty listing passes here and shows up below as every name missing.
    ASSERT_EQ(listing.rfind("failed", 0), std::string::npos) << listing;

    std::set<std::string> got;
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(start, end - start);
        start = end + 1;
        // The name follows the last space: "0000000000001139 T quiltra_init" gives "quiltra_init".
        size_t sp = line.rfind(' ');
        if (line.empty() || sp == std::string::npos) continue;
        std::string name = line.substr(sp + 1);
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer adds an ODR indicator for each exported variable.
        if (name.rfind("__odr_asan", 0) == 0) continue;
#endif
        got.insert(name);
    }
    for (const std::string &name : got) EXPECT_TRUE(want.count(name)) << "exported but not public: " << name;
    for (const std::string &name : want) EXPECT_TRUE(got.count(name)) << "not exported: " << name;
}

TEST(Library, VersionedSoname) {
    std::string lib = library_file();
    ASSERT_NE(lib, "");
    // A failed command needs no check of its own: its text lacks the soname, so the expectation
    // fails and prints it.
    std::string dyn = run("readelf -d '" + lib + "'");
    EXPECT_NE(dyn.find("Library soname: [libquiltra.so.0]"), std::string::npos) << dyn;
}

// The installed header declares this name while its definition carries
// another; a host that calls it must link and run.
TEST(Library, UnpremultiplyThreadSettingLinks) {
    stbi_set_unpremultiply_on_load_thread(0);
    // Taking the address needs a real symbol of this name; a function-like macro could satisfy the
    // call above but not this line.
    void (*fn)(int) = stbi_set_unpremultiply_on_load_thread;
    EXPECT_NE(fn, nullptr);
}
