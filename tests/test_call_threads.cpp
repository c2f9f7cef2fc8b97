// The threads and progress options: every operation gives the same bytes,
// message, code and errno at 1, 2, 3 and 8 threads as on the calling thread
// alone (corpus, random cases, big canvases that take the row bands), the
// first failing input in list order wins whatever its position, and a
// cancel at any progress call writes nothing and leaks nothing. Run under
// ThreadSanitizer too (scripts/run_tests.sh).
#include "support.h"

#include <errno.h>
#include <dirent.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <pthread.h>

#include <random>

// The codec's exported PNG writer to memory (not declared by its header).
extern "C" unsigned char *stbi_write_png_to_mem(const unsigned char *pixels, int stride_bytes, int x,
                                                int y, int n, int *out_len);

namespace {

#if defined(__SANITIZE_THREAD__)
const bool kSlowBuild = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
const bool kSlowBuild = true;
#else
const bool kSlowBuild = false;
#endif
#else
const bool kSlowBuild = false;
#endif

const int kThreadCounts[] = {1, 2, 3, 8};

enum Op { OVERLAY, BLEND, CONCAT, GRID, RESIZE };
const char *const kOpNames[] = {"overlay", "blend", "concat", "grid", "resize"};

// One call: its operation, inputs and arguments; options other than the
// threads are in base.
struct Call {
    Op op;
    std::vector<quiltra_image> in;
    int a = 0, b = 0;  // overlay x, y; concat direction; grid columns, cell; resize box
    float weight = 0.7f;
    int format = QUILTRA_PNG;
    quiltra_options base{};
};

struct Outcome {
    int ok = 0, code = 0, sys_errno = 0;
    std::string message;
    std::vector<uint8_t> bytes;
    std::vector<quiltra_placement> layout;
};

Outcome run(const Call &call, int threads, int (*progress)(void *, int, int) = nullptr,
            void *context = nullptr, const char *out_path = nullptr) {
    quiltra_options o = call.base;
    o.size = sizeof o;
    o.threads = threads;
    o.progress = progress;
    o.progress_context = context;
    Outcome r;
    int n = (int)call.in.size();
    if (o.layout) {
        r.layout.assign((size_t)n, quiltra_placement{});
        o.layout = r.layout.data();
    }
    quiltra_output out = {out_path, out_path ? 0 : call.format, NULL, 0, 0, 0};
    const quiltra_image *in = call.in.data();
    switch (call.op) {
        case OVERLAY: r.ok = quiltra_overlay_ex(&in[0], &in[1], &out, call.a, call.b, call.weight, &o); break;
        case BLEND: r.ok = quiltra_blend_ex(&in[0], &in[1], &out, call.weight, &o); break;
        case CONCAT: r.ok = quiltra_concat_ex(in, n, &out, call.a, &o); break;
        case GRID: r.ok = quiltra_grid_ex(in, n, &out, call.a, call.b, &o); break;
        case RESIZE: r.ok = quiltra_resize_ex(&in[0], &out, call.a, call.b, &o); break;
    }
    r.code = quiltra_last_error_code(), r.sys_errno = quiltra_last_errno();
    r.message = quiltra_last_error();
    if (out.data) r.bytes.assign((uint8_t *)out.data, (uint8_t *)out.data + out.size);
    quiltra_free(out.data);
    return r;
}

::testing::AssertionResult same(const Outcome &got, const Outcome &want) {
    if (got.ok != want.ok || got.code != want.code || got.sys_errno != want.sys_errno ||
        got.message != want.message)
        return ::testing::AssertionFailure()
               << "ok " << got.ok << " code " << got.code << " errno " << got.sys_errno << " \""
               << got.message << "\", want ok " << want.ok << " code " << want.code << " errno "
               << want.sys_errno << " \"" << want.message << "\"";
    if (got.bytes != want.bytes)
        return ::testing::AssertionFailure() << "output bytes differ (" << got.bytes.size() << " against "
                                             << want.bytes.size() << ")";
    for (size_t i = 0; i < want.layout.size(); i++) {
        const quiltra_placement &g = got.layout[i], &w = want.layout[i];
        if (g.x != w.x || g.y != w.y || g.width != w.width || g.height != w.height ||
            g.error != w.error || strcmp(g.message, w.message) != 0)
            return ::testing::AssertionFailure() << "layout entry " << i << " differs";
    }
    return ::testing::AssertionSuccess();
}

// The call on the calling thread alone is the reference of every count.
void expect_same_for_every_count(const Call &call) {
    Outcome want = run(call, 0);
    for (int t : kThreadCounts) EXPECT_TRUE(same(run(call, t), want)) << "threads " << t;
    EXPECT_TRUE(same(run(call, QUILTRA_THREADS_AUTO), want)) << "threads auto";
}

quiltra_image file(const std::string &p) { return quiltra_image{p.c_str(), NULL, 0, 0, 0, 0}; }

// Photo-like pixels: gradients, a few edges and noise, alpha varied.
Image noisy(int w, int h, uint32_t seed, bool alpha) {
    Image im{w, h, Pixels((size_t)w * h * 4)};
    std::mt19937 rng(seed);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t *p = im.at(x, y);
            int n = (int)(rng() % 24);
            p[0] = (uint8_t)((x * 255 / w + n) & 0xFF);
            p[1] = (uint8_t)((y * 255 / h + n) & 0xFF);
            p[2] = (uint8_t)(((x / 37 + y / 23) % 2 ? 200 : 40) + n);
            p[3] = alpha ? (uint8_t)((x + y) * 255 / (w + h)) : 255;
        }
    return im;
}

// A PNG of im with an EXIF orientation block (eXIf chunk before IDAT).
std::string png_oriented(const Image &im, int v) {
    int len = 0;
    unsigned char *p = stbi_write_png_to_mem(im.pixels.data(), im.width * 4, im.width, im.height, 4, &len);
    std::string b((const char *)p, (size_t)len);
    free(p);
    auto put16 = [](std::string &s, unsigned x) { s += (char)(x >> 8), s += (char)x; };
    auto put32 = [&](std::string &s, uint32_t x) { put16(s, x >> 16), put16(s, x & 0xFFFF); };
    std::string tiff = "MM";
    put16(tiff, 42), put32(tiff, 8), put16(tiff, 1);
    put16(tiff, 0x0112), put16(tiff, 3), put32(tiff, 1), put16(tiff, (unsigned)v), put16(tiff, 0);
    put32(tiff, 0);
    std::string body = "eXIf" + tiff, len4;
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char ch : body) {
        c ^= ch;
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    put32(body, ~c);
    put32(len4, (uint32_t)tiff.size());
    size_t idat = b.find("IDAT") - 4;
    return b.substr(0, idat) + len4 + body + b.substr(idat);
}

using CallThreads = Scratch;


}  // namespace

// Sheets, strips and pairs of corpus files, readable and not, with and
// without skipping, every filter.
TEST_F(CallThreads, CorpusGivesTheSameResultAtEveryThreadCount) {
    SKIP_WITHOUT_CORPUS("the corpus cases");
    std::vector<std::string> s_corpus;
    for (const std::string &p : files_under(corpus_dir()))
        if (!strstr(p.c_str(), "MANIFEST") && !strstr(p.c_str(), "README")) s_corpus.push_back(p);
    // Every file once in a sheet; the slower filters and the strip on a
    // share of them (a smaller share in ThreadSanitizer builds).
    size_t slow = kSlowBuild ? 8 : 1;
    auto every = [&](size_t k) {
        std::vector<quiltra_image> v;
        for (size_t i = 0; i < s_corpus.size(); i += k * slow) v.push_back(file(s_corpus[i]));
        return v;
    };
    std::vector<quiltra_image> all = every(1);
    ASSERT_GT(all.size(), 8u);

    for (int filter : {QUILTRA_NEAREST, QUILTRA_AREA, QUILTRA_LANCZOS3}) {
        SCOPED_TRACE("grid, filter " + std::to_string(filter));
        Call sheet{GRID, filter == QUILTRA_NEAREST ? all : every(5), 16, 48};
        sheet.base.skip_unreadable = 1;
        sheet.base.filter = filter;
        sheet.base.layout = (quiltra_placement *)1;  // run() gives it records
        sheet.base.background = filter == QUILTRA_AREA ? 0x20304080u : 0;
        sheet.base.flatten = filter == QUILTRA_AREA;
        expect_same_for_every_count(sheet);
    }
    {
        SCOPED_TRACE("concat, skipping");
        Call strip{CONCAT, every(4), 1};
        strip.base.skip_unreadable = 1, strip.base.gap = 3, strip.base.align = QUILTRA_ALIGN_CENTRE;
        strip.format = QUILTRA_BMP;
        expect_same_for_every_count(strip);
    }
    // Without skipping: the first unreadable corpus file ends every call.
    for (Op op : {GRID, CONCAT}) {
        SCOPED_TRACE(kOpNames[op]);
        Call c{op, all, op == GRID ? 16 : 0, 40};
        expect_same_for_every_count(c);
    }
    for (size_t i = 0; i + 1 < all.size(); i += kSlowBuild ? 7 : 9) {
        SCOPED_TRACE(s_corpus[i]);
        Call ov{OVERLAY, {all[i], all[i + 1]}, 3, 2};
        ov.base.orient = 1;
        expect_same_for_every_count(ov);
        Call bl{BLEND, {all[i + 1], all[i]}};
        bl.base.background = 0x11223344u;
        expect_same_for_every_count(bl);
    }
}

// Canvases large enough for the row bands in every kernel, the filters,
// flatten and the PNG row filters; random arguments.
TEST_F(CallThreads, BigCanvasesAndRandomCases) {
    std::vector<std::string> paths;
    std::mt19937 rng(17);
    auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
    const int sides[][2] = {{900, 700}, {640, 480}, {333, 517}, {1200, 64}, {75, 1100}, {17, 9}};
    for (int i = 0; i < 6; i++) {
        Image im = noisy(sides[i][0], sides[i][1], (uint32_t)i, i % 2 == 1);
        if (i % 3 == 0) paths.push_back(write_jpg("p" + std::to_string(i) + ".jpg", im, 90));
        else if (i == 4) paths.push_back(write_bytes("p4.png", png_oriented(im, 6)));
        else paths.push_back(write_png("p" + std::to_string(i) + ".png", im));
    }
    paths.push_back(path("missing.png"));
    paths.push_back(write_bytes("junk.png", "not an image at all"));
    auto any = [&](bool failing) { return file(paths[(size_t)pick(failing ? 8 : 6)]); };

    int cases = kSlowBuild ? 12 : 40;
    for (int k = 0; k < cases; k++) {
        Call c{(Op)pick(5), {}};
        bool failing = pick(4) == 0;
        int n = c.op == OVERLAY || c.op == BLEND ? 2 : c.op == RESIZE ? 1 : 1 + pick(7);
        for (int i = 0; i < n; i++) c.in.push_back(any(failing));
        c.format = (const int[]){QUILTRA_PNG, QUILTRA_JPEG, QUILTRA_BMP, QUILTRA_RGBA}[pick(4)];
        quiltra_options &o = c.base;
        o.background = pick(2) ? 0 : (uint32_t)rng();
        o.flatten = pick(3) == 0;
        o.orient = pick(2);
        o.filter = pick(3);
        o.enlarge = pick(2);
        o.anchor = pick(10);
        o.skip_unreadable = pick(2);
        o.gap = pick(6), o.margin = pick(4);
        if (c.op == OVERLAY) c.a = pick(400) - 100, c.b = pick(400) - 100, c.weight = (float)pick(11) / 10;
        if (c.op == BLEND) c.weight = (float)pick(9) / 8;
        if (c.op == CONCAT) c.a = pick(2);
        if (c.op == GRID) c.a = 1 + pick(4), c.b = 64 + pick(600);
        if (c.op == RESIZE) c.a = pick(1500), c.b = c.a ? pick(1500) : 1 + pick(1500), o.pad = pick(2);
        SCOPED_TRACE("case " + std::to_string(k) + ": " + kOpNames[c.op]);
        expect_same_for_every_count(c);
    }
}

// The failing input in every position, a second failure after it: the
// first one in list order is reported, as on one thread.
TEST_F(CallThreads, TheFirstFailureInListOrderWinsInEveryPosition) {
    std::vector<std::string> good;
    for (int i = 0; i < 7; i++) good.push_back(write_png("g" + std::to_string(i) + ".png", noisy(40 + i, 30, (uint32_t)i, true)));
    std::string missing = path("missing.png"), junk = write_bytes("junk.bmp", "BM but nothing more");
    for (Op op : {CONCAT, GRID, OVERLAY, BLEND}) {
        int n = op == CONCAT || op == GRID ? 7 : 2;
        for (int bad = 0; bad < n; bad++) {
            SCOPED_TRACE(std::string(kOpNames[op]) + ", failing input " + std::to_string(bad));
            Call c{op, {}, op == GRID ? 3 : 0, 32};
            for (int i = 0; i < n; i++) c.in.push_back(file(good[(size_t)i]));
            c.in[(size_t)bad] = file(missing);
            if (bad + 1 < n) c.in[(size_t)n - 1] = file(junk);
            Outcome want = run(c, 0);
            EXPECT_FALSE(want.ok);
            EXPECT_EQ(want.message, "cannot read " + missing);
            EXPECT_EQ(want.sys_errno, ENOENT);
            for (int t : kThreadCounts) EXPECT_TRUE(same(run(c, t), want)) << "threads " << t;
            // An input without a source is an argument failure in its place.
            if (op == CONCAT || op == GRID) {
                c.in[(size_t)bad] = quiltra_image{NULL, NULL, 0, 0, 0, 0};
                Outcome arg = run(c, 0);
                EXPECT_EQ(arg.message, std::string(kOpNames[op]) + ": images[" + std::to_string(bad) + "] is NULL");
                for (int t : kThreadCounts) EXPECT_TRUE(same(run(c, t), arg)) << "threads " << t;
            }
        }
    }
}

namespace {

struct Progress {
    std::vector<std::pair<int, int>> calls;
    int cancel_at = -1;  // the call (0-based) that returns non-zero
    bool wrong_thread = false;
    pthread_t caller = pthread_self();
};

int record_progress(void *ctx, int done, int total) {
    Progress *p = (Progress *)ctx;
    if (!pthread_equal(pthread_self(), p->caller)) p->wrong_thread = true;
    p->calls.push_back({done, total});
    return (int)p->calls.size() - 1 == p->cancel_at;
}

}  // namespace

// progress is called total + 1 times with 0 .. total on the calling thread;
// a non-zero return at any of them fails the call with "OP: cancelled",
// no file and no memory output (ASan builds: and no leak).
TEST_F(CallThreads, ProgressAndCancelAtEveryCall) {
    std::vector<std::string> in;
    for (int i = 0; i < 5; i++) in.push_back(write_jpg("i" + std::to_string(i) + ".jpg", noisy(700, 420, (uint32_t)i, false)));
    std::string outdir = path("out");
    ASSERT_EQ(mkdir(outdir.c_str(), 0755), 0);
    std::string target = outdir + "/result.png";
    std::vector<Call> calls = {
        Call{OVERLAY, {file(in[0]), file(in[1])}, 10, 10},
        Call{BLEND, {file(in[0]), file(in[2])}},
        Call{CONCAT, {file(in[0]), file(in[1]), file(in[2]), file(in[3]), file(in[4])}, 0},
        Call{GRID, {file(in[0]), file(in[1]), file(in[2]), file(in[3]), file(in[4])}, 2, 300},
        Call{RESIZE, {file(in[3])}, 300, 0},
    };
    calls[1].base.flatten = 1, calls[1].base.background = 0x808080FFu;
    calls[3].base.filter = QUILTRA_LANCZOS3;
    for (const Call &c : calls) {
        int total = (int)c.in.size();
        for (int t : {0, 3, 8}) {
            SCOPED_TRACE(std::string(kOpNames[c.op]) + ", threads " + std::to_string(t));
            Progress all;
            Outcome done = run(c, t, record_progress, &all);
            ASSERT_TRUE(done.ok) << done.message;
            ASSERT_EQ((int)all.calls.size(), total + 1);
            for (int i = 0; i <= total; i++) EXPECT_EQ(all.calls[(size_t)i], std::make_pair(i, total));
            EXPECT_FALSE(all.wrong_thread);
            for (int stop = 0; stop <= total; stop++) {
                for (bool to_file : {false, true}) {
                    Progress p;
                    p.cancel_at = stop;
                    Outcome r = run(c, t, record_progress, &p, to_file ? target.c_str() : nullptr);
                    EXPECT_FALSE(r.ok);
                    EXPECT_EQ(r.message, std::string(kOpNames[c.op]) + ": cancelled");
                    EXPECT_EQ(r.code, QUILTRA_E_CANCELLED);
                    EXPECT_TRUE(r.bytes.empty());
                    EXPECT_EQ((int)p.calls.size(), stop + 1);
                    EXPECT_TRUE(list_dir(outdir).empty()) << "cancelled at call " << stop;
                }
            }
        }
    }
}

namespace {

// A progress callback that sets the call's cancel flag (as a signal handler
// would) when the last progress call comes, just before the encoding.
struct LateCancel {
    int flag = 0;
};

int cancel_at_the_end(void *ctx, int done, int total) {
    if (done == total) __atomic_store_n(&((LateCancel *)ctx)->flag, 1, __ATOMIC_RELAXED);
    return 0;
}

}  // namespace

// The cancel flag counts until the output is put in place: set after the
// last progress call, while the output is encoded, it still cancels, with
// no file, no temporary file and no memory output; set before the call it
// cancels before the first input is read.
TEST_F(CallThreads, TheCancelFlagCountsUntilTheOutputIsInPlace) {
    std::string a = write_png("a.png", noisy(300, 200, 1, true)), b = write_jpg("b.jpg", noisy(200, 300, 2, false));
    std::string outdir = path("out");
    ASSERT_EQ(mkdir(outdir.c_str(), 0755), 0);
    std::string target = outdir + "/result.png", existing = outdir + "/kept.jpg";
    for (const char *out_path : {(const char *)nullptr, target.c_str(), existing.c_str()}) {
        for (int threads : {1, 4}) {
            SCOPED_TRACE(std::string(out_path ? out_path : "memory") + ", threads " + std::to_string(threads));
            std::string old = "an existing file keeps its bytes";
            write_bytes("out/kept.jpg", old);
            quiltra_image in[2] = {file(a), file(b)};
            LateCancel late;
            quiltra_options o = {};
            o.size = sizeof o, o.threads = threads;
            o.progress = cancel_at_the_end, o.progress_context = &late, o.cancel = &late.flag;
            quiltra_output out = {out_path, out_path ? 0 : QUILTRA_FORMAT_PNG, NULL, 0, 0, 0};
            EXPECT_EQ(quiltra_grid_ex(in, 2, &out, 2, 250, &o), 0);
            EXPECT_EQ(last_error(), "grid: cancelled");
            EXPECT_EQ(quiltra_last_error_code(), QUILTRA_E_CANCELLED);
            EXPECT_EQ(out.data, nullptr);
            std::vector<std::string> left = list_dir(outdir);
            EXPECT_EQ(left, std::vector<std::string>{"kept.jpg"});
            std::vector<uint8_t> kept = read_file(existing);
            EXPECT_EQ(std::string(kept.begin(), kept.end()), old);
        }
    }
    // Set before the call: not one input is read (the missing file would say so).
    int set = 1;
    quiltra_image gone = file(path("missing.png"));
    quiltra_options o = {};
    o.size = sizeof o, o.cancel = &set;
    quiltra_output out = {NULL, QUILTRA_FORMAT_PNG, NULL, 0, 0, 0};
    EXPECT_EQ(quiltra_resize_ex(&gone, &out, 10, 10, &o), 0);
    EXPECT_EQ(last_error(), "resize: cancelled");
}

// Short of descriptors, the result is still one thread's: with a single
// descriptor free, a grid of 16 files at 8 threads reads them one after
// another as one thread does (it failed with EMFILE before), and with
// skip_unreadable drops none.
TEST_F(CallThreads, OneFreeDescriptorGivesTheSameResultAtEveryThreadCount) {
    std::vector<std::string> files;
    for (int i = 0; i < 16; i++) files.push_back(write_png("f" + std::to_string(i) + ".png", noisy(40, 30, (uint32_t)i, true)));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int open_now = 0;
        if (DIR *d = opendir("/proc/self/fd")) {
            while (readdir(d)) open_now++;
            closedir(d);
            open_now -= 3;  // ".", ".." and the directory's own descriptor
        }
        struct rlimit lim = {(rlim_t)open_now + 1, (rlim_t)open_now + 1};
        if (open_now <= 0 || setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(2);
        std::vector<quiltra_image> in;
        for (const std::string &f : files) in.push_back(file(f));
        std::vector<uint8_t> first;
        for (int threads : {1, 8, 8, 3}) {
            for (int skip : {0, 1}) {
                std::vector<quiltra_placement> where(in.size());
                quiltra_options o = {};
                o.size = sizeof o, o.threads = threads, o.skip_unreadable = skip, o.layout = where.data();
                quiltra_output out = {NULL, QUILTRA_FORMAT_RGBA, NULL, 0, 0, 0};
                if (!quiltra_grid_ex(in.data(), (int)in.size(), &out, 4, 40, &o)) _exit(10 + threads);
                std::vector<uint8_t> got((uint8_t *)out.data, (uint8_t *)out.data + out.size);
                quiltra_free(out.data);
                for (const quiltra_placement &p : where)
                    if (p.error) _exit(30 + threads);
                if (first.empty()) first = got;
                else if (got != first) _exit(50 + threads);
            }
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no limit could be set; 1x: failed at x threads; "
                                         "3x: an input skipped; 5x: other bytes";
}
