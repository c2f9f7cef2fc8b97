// Writing the output: the format chosen by extension, the writer settings,
// the writers' size limits, failed writes that must neither report success
// nor damage an existing file, and the kinds of target a path can name
// (symbolic links, devices, FIFOs).
#include "support.h"

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <thread>

// Exported by the library with the rest of the codec, though its header
// declares it only inside the implementation.
extern "C" unsigned char *stbi_write_png_to_mem(const unsigned char *pixels, int stride_bytes, int x,
                                                int y, int n, int *out_len);

namespace {


mode_t mode_of(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string link_text(const std::string &p) {
    char buf[4096];
    ssize_t n = readlink(p.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, (size_t)n);
}

// An image of pseudo-random bytes, which no codec can shrink much.
Image noise(int w, int h, uint32_t seed) {
    Image im{w, h, Pixels((size_t)w * h * 4)};
    for (uint8_t &v : im.pixels) v = (uint8_t)((seed = seed * 1664525u + 1013904223u) >> 24);
    return im;
}

// One operation over two inputs, named for messages.
enum Op { OVERLAY, BLEND, CONCAT, GRID };
const char *op_name(Op op) {
    static const char *names[] = {"overlay", "blend", "concat", "grid"};
    return names[op];
}
int run_op(Op op, const std::string &a, const std::string &b, const std::string &out) {
    const char *list[] = {a.c_str(), b.c_str()};
    switch (op) {
        case OVERLAY: return quiltra_overlay(a.c_str(), b.c_str(), out.c_str(), 1, 1, 0.5f);
        case BLEND: return quiltra_blend(a.c_str(), b.c_str(), out.c_str(), 0.5f);
        case CONCAT: return quiltra_concat(list, 2, out.c_str(), 0);
        case GRID: return quiltra_grid(list, 2, out.c_str(), 2, 100);
    }
    return -1;
}

}  // namespace

using Write = Scratch;

// The library's output is byte for byte what the codec's own writers make
// of the same canvas (a concatenation of one image is that image), PNG
// under every filter setting a host can choose.
TEST_F(Write, OutputIsTheCodecsOwnBytes) {
    const Image images[] = {pattern(1, 1), pattern(7, 5), noise(300, 2, 3), pattern(2, 300), noise(33, 17, 4)};
    struct Output {
        const char *ext;
        int filter;  // stbi_write_force_png_filter; -1: the codec picks per row
    } outputs[] = {{"png", -1}, {"png", 0}, {"png", 1}, {"png", 2}, {"png", 3},
                   {"png", 4},  {"png", 5}, {"jpg", -1}, {"bmp", -1}};
    for (const Image &im : images) {
        std::string in = write_png("in.png", im);
        const char *list[] = {in.c_str()};
        for (const Output &o : outputs) {
            SCOPED_TRACE(std::to_string(im.width) + "x" + std::to_string(im.height) + " " + o.ext +
                         " filter " + std::to_string(o.filter));
            std::string out = path(std::string("out.") + o.ext);
            std::string ref = path(std::string("ref.") + o.ext);
            const unsigned char *px = im.pixels.data();
            stbi_write_force_png_filter = o.filter;
            int ok = quiltra_concat(list, 1, out.c_str(), 0);
            if (!strcmp(o.ext, "png")) {
                int len = 0;
                unsigned char *png = stbi_write_png_to_mem(px, im.width * 4, im.width, im.height, 4, &len);
                EXPECT_NE(png, nullptr);
                write_bytes("ref.png", png, (size_t)len);
                free(png);
            } else if (!strcmp(o.ext, "jpg")) {
                EXPECT_TRUE(stbi_write_jpg(ref.c_str(), im.width, im.height, 4, px, 90));
            } else {
                EXPECT_TRUE(stbi_write_bmp(ref.c_str(), im.width, im.height, 4, px));
            }
            stbi_write_force_png_filter = -1;
            ASSERT_EQ(ok, 1) << last_error();
            EXPECT_TRUE(read_file(out) == read_file(ref));
        }
    }
}

// Each writer's limit, reached cheaply: a 1 x 1 overlay far from a 1 x 1
// base makes a canvas whose zero-filled pages are never touched, and a
// refused canvas is never encoded.
TEST_F(Write, CanvasBeyondTheWritersLimitIsRefused) {
    const std::string side = " (JPEG takes at most 65500 pixels a side)";
    struct Case {
        const char *ext;
        int x, y;
        bool ok;
        const char *why;
        std::string limit;  // named in the message
    } cases[] = {
        {"jpg", 65499, 0, true, "65500 wide: the largest JPEG side common decoders read", ""},
        {"jpg", 65500, 0, false, "65501 wide: libjpeg and its users refuse it", side},
        {"jpg", 0, 65500, false, "65501 tall", side},
        {"jpg", 65534, 0, false, "65535 wide: the largest 16-bit side", side},
        {"jpg", 65535, 0, false, "65536 wide: does not fit JPEG's 16-bit side", side},
        {"jpg", 0, 65535, false, "65536 tall", side},
        {"jpg", 65499, 32784, false, "65500 x 32785: 4 w h passes 2^31", " (JPEG takes at most 2^31 bytes of RGBA pixels)"},
        {"bmp", 536870881, 0, false, "4 w h + the 122-byte header passes 2^31 - 1", " (BMP takes at most 2^31 bytes)"},
        {"png", 536870911, 0, false, "(4 w + 1) h passes 2^31 - 1", " (PNG takes rows of at most 2^31 bytes in all)"},
    };
    Image dot = solid(1, 1, 10, 20, 30, 255);
    std::string a = write_png("a.png", dot), b = write_png("b.png", dot);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string out = path(std::string("out.") + c.ext);
        int ok = quiltra_overlay(a.c_str(), b.c_str(), out.c_str(), c.x, c.y, 1.0f);
        if (c.ok) {
            EXPECT_EQ(ok, 1) << last_error();
            Image got = load(out);
            EXPECT_EQ(got.width, c.x + 1);
            EXPECT_EQ(got.height, c.y + 1);
            unlink(out.c_str());
        } else {
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(last_error(), "overlay: cannot write " + out + c.limit);
            EXPECT_EQ(quiltra_last_errno(), EFBIG);
        }
        EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"a.png", "b.png"}));
    }
}

// A write cut short by a file-size limit fails the call, leaves an existing
// output byte for byte as it was (also when it is one of the inputs) and
// leaves no temporary file behind.
TEST_F(Write, FailedWriteLeavesTheOldFile) {
    std::string a = write_png("a.png", noise(200, 150, 1));
    std::string b = write_bmp("b.bmp", noise(150, 200, 2));
    struct Case {
        Op op;
        std::string out;
    } cases[] = {
        {OVERLAY, path("out.png")}, {BLEND, path("out.jpg")}, {CONCAT, path("out.bmp")},
        {GRID, path("out.png")},    {OVERLAY, a},             {CONCAT, b},
    };
    std::string old = write_jpg("old.jpg", solid(8, 8, 1, 2, 3, 255));
    std::vector<uint8_t> old_bytes = read_file(old);

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*saved_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(op_name(c.op)) + " to " + c.out);
        if (c.out != a && c.out != b) write_bytes(c.out.substr(dir.size() + 1), old_bytes.data(), old_bytes.size());
        std::vector<uint8_t> before = read_file(c.out);
        std::vector<std::string> names = list_dir(dir);

        struct rlimit small = saved;
        small.rlim_cur = 4096;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        int ok = run_op(c.op, a, b, c.out);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);

        EXPECT_EQ(ok, 0);
        EXPECT_EQ(last_error(), std::string(op_name(c.op)) + ": cannot write " + c.out);
        EXPECT_EQ(quiltra_last_errno(), EFBIG);
        EXPECT_TRUE(read_file(c.out) == before);
        EXPECT_EQ(list_dir(dir), names);
    }
    signal(SIGXFSZ, saved_handler);

    // Without the limit the same calls succeed, an input replaced by the
    // result included.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(op_name(c.op)) + " to " + c.out);
        EXPECT_EQ(run_op(c.op, a, b, c.out), 1) << last_error();
        EXPECT_GT(load(c.out).width, 0);
    }
}

// Replacing a file keeps its permission bits; a new file gets 0666 less the
// umask, as any file the process creates.
TEST_F(Write, PermissionBits) {
    std::string a = write_png("a.png", pattern(4, 4));
    struct Case {
        const char *name;
        mode_t existing;  // 0: the file is new
        mode_t mask;
        mode_t want;
    } cases[] = {
        {"kept.png", 0640, 022, 0640},
        {"odd.png", 0604, 077, 0604},
        {"new.png", 0, 022, 0644},
        {"private.png", 0, 077, 0600},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = path(c.name);
        if (c.existing) {
            write_bytes(c.name, "old");
            ASSERT_EQ(chmod(out.c_str(), c.existing), 0);
        }
        mode_t saved = umask(c.mask);
        int ok = quiltra_blend(a.c_str(), a.c_str(), out.c_str(), 0.5f);
        umask(saved);
        ASSERT_EQ(ok, 1) << last_error();
        EXPECT_EQ(mode_of(out), c.want);
        EXPECT_EQ(load(out).width, 4);
    }
}

// A symbolic link is written through: it stays a link with the same text,
// and the file it names (made if missing) holds the image.
TEST_F(Write, SymbolicLinksAreFollowed) {
    std::string a = write_png("a.png", pattern(5, 3));
    ASSERT_EQ(mkdir(path("real").c_str(), 0755), 0);
    write_bytes("real/old.png", "old");
    struct Case {
        const char *link, *text, *target;
    } cases[] = {
        {"rel.png", "real/old.png", "real/old.png"},
        {"dangling.png", "real/new.png", "real/new.png"},
        {"chain.png", "rel.png", "real/old.png"},
        {"real/up.png", "../made.png", "made.png"},
    };
    for (const Case &c : cases) ASSERT_EQ(symlink(c.text, path(c.link).c_str()), 0);
    std::string abs_link = path("abs.png"), abs_target = path("real/abs-target.png");
    ASSERT_EQ(symlink(abs_target.c_str(), abs_link.c_str()), 0);

    const char *list[] = {a.c_str()};
    auto check = [&](const std::string &link, const std::string &text, const std::string &target) {
        SCOPED_TRACE(link);
        ASSERT_EQ(quiltra_concat(list, 1, link.c_str(), 1), 1) << last_error();
        struct stat st;
        ASSERT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(link_text(link), text);
        EXPECT_EQ(load(target).width, 5);
        ASSERT_EQ(unlink(target.c_str()), 0);
        write_bytes("real/old.png", "old");
    };
    for (const Case &c : cases) check(path(c.link), c.text, path(c.target));
    check(abs_link, abs_target, abs_target);
    std::vector<std::string> want = {"a.png", "abs.png", "chain.png", "dangling.png", "real", "rel.png"};
    EXPECT_EQ(list_dir(dir), want);
    EXPECT_EQ(list_dir(path("real")), (std::vector<std::string>{"old.png", "up.png"}));

    // A loop of links names no file.
    ASSERT_EQ(symlink("loop2.png", path("loop1.png").c_str()), 0);
    ASSERT_EQ(symlink("loop1.png", path("loop2.png").c_str()), 0);
    std::string loop = path("loop1.png");
    EXPECT_EQ(quiltra_concat(list, 1, loop.c_str(), 1), 0);
    EXPECT_EQ(last_error(), "concat: cannot write " + loop);
}

// Targets that are not regular files are written directly, never replaced.
TEST_F(Write, DevicesAndFifosAreWrittenDirectly) {
    Image im = pattern(9, 7);
    std::string a = write_png("a.png", im);
    const char *list[] = {a.c_str()};

    ASSERT_EQ(quiltra_concat(list, 1, "/dev/null", 0), 1) << last_error();
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    for (const char *name : {"pipe.png", "pipe.jpg", "pipe.bmp"}) {
        SCOPED_TRACE(name);
        std::string fifo = path(name);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::vector<uint8_t> got;
        std::thread reader([&] { got = read_file(fifo); });
        int ok = quiltra_concat(list, 1, fifo.c_str(), 0);
        reader.join();
        ASSERT_EQ(ok, 1) << last_error();
        Image back;
        int n = 0;
        unsigned char *px = stbi_load_from_memory(got.data(), (int)got.size(), &back.width, &back.height, &n, 4);
        ASSERT_NE(px, nullptr);
        EXPECT_EQ(back.width, 9);
        EXPECT_EQ(back.height, 7);
        if (strstr(name, ".jpg") == nullptr) {
            EXPECT_EQ(memcmp(px, im.pixels.data(), im.pixels.size()), 0);
        }
        stbi_image_free(px);
        ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }

    // A pipe behind one of /proc's links to open files, as /dev/stdout is:
    // the kernel follows it although its text names no file. No extension,
    // so the input's format.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<uint8_t> got;
    std::thread reader([&] {
        uint8_t buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
    });
    std::string fd_path = "/proc/self/fd/" + std::to_string(fds[1]);
    int ok = quiltra_concat(list, 1, fd_path.c_str(), 0);
    close(fds[1]);
    reader.join();
    close(fds[0]);
    ASSERT_EQ(ok, 1) << last_error();
    EXPECT_EQ(got.size() > 8 ? std::string(got.begin() + 1, got.begin() + 4) : "", "PNG");

    // A directory cannot be written at all.
    EXPECT_EQ(quiltra_concat(list, 1, dir.c_str(), 0), 0);
    EXPECT_EQ(last_error(), "concat: cannot write " + dir);
    EXPECT_EQ(quiltra_last_errno(), EISDIR);
}

// The errno beside "cannot write" names the cause: a full device, a missing
// folder, a name too long, a path through a file. (A file-size limit gives
// EFBIG, a refused permission EACCES: see the tests above.)
TEST_F(Write, ErrnoNamesTheCause) {
    std::string a = write_png("a.png", pattern(40, 30));
    write_bytes("file", "x");
    const char *list[] = {a.c_str()};
    struct Case {
        std::string out;
        int err;
    } cases[] = {
        {"/dev/full", ENOSPC},
        {path("none/out.png"), ENOENT},
        {path(std::string(300, 'n') + ".png"), ENAMETOOLONG},
        {path("file/out.png"), ENOTDIR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(quiltra_concat(list, 1, c.out.c_str(), 0), 0);
        EXPECT_EQ(last_error(), "concat: cannot write " + c.out);
        EXPECT_EQ(quiltra_last_errno(), c.err) << strerror(quiltra_last_errno());
    }
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"a.png", "file"}));
}

// The temporary file never lengthens the path: an output whose directory
// part is just short of PATH_MAX is written like any other.
TEST_F(Write, DirectoryPartNearPathMax) {
    std::string a = write_png("a.png", pattern(5, 4));
    const char *list[] = {a.c_str()};
    std::string deep = dir;
    while (deep.size() < 4070) {
        std::string part = std::string(std::min<size_t>(200, 4070 - deep.size()), 'd');
        if (part.size() < 2) part = "dd";
        deep += "/" + part;
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep.size();
    }
    std::string out = deep + "/o.png";
    ASSERT_LT(out.size(), (size_t)PATH_MAX);
    for (int round = 0; round < 2; round++) {  // a new file, then its replacement
        ASSERT_EQ(quiltra_concat(list, 1, out.c_str(), 0), 1) << last_error() << " (" << strerror(quiltra_last_errno()) << ")";
        EXPECT_EQ(load(out).width, 5);
    }
    EXPECT_EQ(list_dir(deep), std::vector<std::string>{"o.png"});
}

// Where the process may not create a file beside the target, or may not
// write the target itself, nothing is written. Checked in a child process
// that drops root, for which permission bits would not count.
TEST_F(Write, UnwritableDirectoryOrFileIsLeftAlone) {
    std::string a = write_png("a.png", pattern(4, 4));
    ASSERT_EQ(mkdir(path("ro").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("rw").c_str(), 0755), 0);
    write_bytes("ro/file.png", "old");
    write_bytes("rw/locked.png", "old");
    write_bytes("rw/open.png", "old");
    ASSERT_EQ(chmod(path("ro/file.png").c_str(), 0666), 0);
    ASSERT_EQ(chmod(path("rw/locked.png").c_str(), 0444), 0);
    ASSERT_EQ(chmod(path("rw/open.png").c_str(), 0666), 0);
    ASSERT_EQ(chmod(path("ro").c_str(), 0555), 0);
    ASSERT_EQ(chmod(path("rw").c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(a.c_str(), 0644), 0);
    struct Case {
        const char *name;
        bool ok;
    } cases[] = {{"ro/file.png", false}, {"rw/locked.png", false}, {"rw/open.png", true}};

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
        int failures = 0;
        for (int i = 0; i < 3; i++) {
            std::string out = path(cases[i].name);
            int ok = quiltra_blend(a.c_str(), a.c_str(), out.c_str(), 0.5f);
            bool right = cases[i].ok ? ok == 1 && load(out).width == 4
                                     : ok == 0 && last_error() == "blend: cannot write " + out &&
                                           quiltra_last_errno() == EACCES &&
                                           read_file(out) == std::vector<uint8_t>{'o', 'l', 'd'};
            if (!right) failures |= 1 << i;
        }
        if (list_dir(path("ro")).size() != 1 || list_dir(path("rw")).size() != 2) failures |= 8;
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bit i set: case i went wrong (1 ro/file.png, 2 rw/locked.png, "
                                         "4 rw/open.png, 8 a file was left behind; 100 cannot drop root)";
    chmod(path("ro").c_str(), 0755);
}

// ---------------------------------------------------------------------------
// Output format: the extension after the path's last dot, any ASCII case,
// compared whole; otherwise the overlay image's format.

class OutputFormat : public Scratch {
protected:
    std::string old_cwd;
    void SetUp() override {
        Scratch::SetUp();
        char buf[PATH_MAX];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        old_cwd = buf;
        // Relative output paths, so that a path can be only ".png".
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override {
        EXPECT_EQ(chdir(old_cwd.c_str()), 0);
        Scratch::TearDown();
    }
};

TEST_F(OutputFormat, ByExtensionElseOverlayFormat) {
    struct Case {
        const char *out;
        const char *kind;  // "" for the fallback
    };
    const Case cases[] = {
        {"out.jpg", "jpeg"},       {"OUT.JPG", "jpeg"},       {"a.JpEg", "jpeg"},
        {"archive.tar.png", "png"}, {".png", "png"},           {"x.BMP", "bmp"},
        {"Mixed.pNg", "png"},       {"b.bMp", "bmp"},          {"out.webp", "webp"},
        {"OUT.WebP", "webp"},
        {"out.jpgx", ""},           {"out.jp", ""},            {"out.", ""},
        {"out", ""},                {"out.png ", ""},          {"dir.png/out", ""},
        {"out.gif.x", ""},          {"out.pn", ""},            {"out.xyz", ""},
        {"out.jpg.tmp", ""},        {"out.\xC3\xA9", ""},
    };
    ASSERT_EQ(mkdir("dir.png", 0700), 0);
    write_png("base.png", solid(4, 4, 10, 20, 30, 255));
    write_jpg("top.jpg", solid(2, 2, 200, 0, 0, 255));
    write_bmp("top.bmp", solid(2, 2, 200, 0, 0, 255));
    write_png("top.png", solid(2, 2, 200, 0, 0, 255));
    for (const char *top : {"jpeg", "bmp", "png"}) {
        std::string top_path = std::string("top.") + (strcmp(top, "jpeg") ? top : "jpg");
        for (const Case &c : cases) {
            remove(c.out);
            ASSERT_EQ(quiltra_overlay("base.png", top_path.c_str(), c.out, 1, 1, 1.0f), 1)
                << c.out << ": " << last_error();
            EXPECT_EQ(kind(c.out), *c.kind ? c.kind : top) << "'" << c.out << "' over " << top;
        }
    }
}

// ---------------------------------------------------------------------------
// Writer settings. The canvas is the base itself (a transparent overlay
// pixel over transparent black changes nothing), so every output can be
// compared with the codec's own encoding of that canvas at the stated
// settings: JPEG quality 90, PNG stride width x 4, BMP of 4 components.

class Writer : public Scratch {};

namespace {
// Left 16 x 16: transparent black. Right 16 x 16: a colour at alpha 77.
// Blocks of 16 keep JPEG's chroma blocks apart.
Image writer_canvas() {
    Image im = solid(32, 16, 0, 0, 0, 0);
    for (int y = 0; y < 16; y++)
        for (int x = 16; x < 32; x++) memcpy(im.at(x, y), "\xc8\x64\x32\x4d", 4);
    return im;
}

void collect(void *context, void *data, int size) {
    auto *out = (std::vector<uint8_t> *)context;
    out->insert(out->end(), (uint8_t *)data, (uint8_t *)data + size);
}
}  // namespace

TEST_F(Writer, PngAndBmpKeepAlpha) {
    Image canvas = writer_canvas();
    std::string base = write_png("base.png", canvas);
    std::string top = write_png("top.png", solid(1, 1, 255, 255, 255, 0));

    std::string png = path("out.png");
    ASSERT_EQ(quiltra_overlay(base.c_str(), top.c_str(), png.c_str(), 0, 0, 1.0f), 1) << last_error();
    Image got = load(png);
    EXPECT_EQ(got.width, 32);
    EXPECT_EQ(got.height, 16);
    EXPECT_EQ(got.pixels, canvas.pixels);
    std::vector<uint8_t> want_png;
    ASSERT_TRUE(stbi_write_png_to_func(collect, &want_png, 32, 16, 4, canvas.pixels.data(), 32 * 4));
    EXPECT_EQ(read_file(png), want_png);

    std::string bmp = path("out.bmp");
    ASSERT_EQ(quiltra_overlay(base.c_str(), top.c_str(), bmp.c_str(), 0, 0, 1.0f), 1) << last_error();
    got = load(bmp);
    EXPECT_EQ(got.pixels, canvas.pixels);
    std::vector<uint8_t> file = read_file(bmp), want_bmp;
    ASSERT_GE(file.size(), 30u);
    EXPECT_EQ(file[28] | file[29] << 8, 32) << "bits per pixel";
    ASSERT_TRUE(stbi_write_bmp_to_func(collect, &want_bmp, 32, 16, 4, canvas.pixels.data()));
    EXPECT_EQ(file, want_bmp);
}

TEST_F(Writer, JpegDropsAlpha) {
    Image canvas = writer_canvas();
    std::string base = write_png("base.png", canvas);
    std::string top = write_png("top.png", solid(1, 1, 255, 255, 255, 0));
    std::string jpg = path("out.jpg");
    ASSERT_EQ(quiltra_overlay(base.c_str(), top.c_str(), jpg.c_str(), 0, 0, 1.0f), 1) << last_error();

    std::vector<uint8_t> file = read_file(jpg), want;
    ASSERT_TRUE(stbi_write_jpg_to_func(collect, &want, 32, 16, 4, canvas.pixels.data(), 90));
    EXPECT_EQ(file, want) << "quality 90, colour passed as it is";
    int w, h, n;
    ASSERT_TRUE(stbi_info_from_memory(file.data(), (int)file.size(), &w, &h, &n));
    EXPECT_EQ(n, 3) << "no alpha in a JPEG";

    // Transparent black comes out black; the colour is not premultiplied.
    // Pixels next to the edge between the two are left out: chroma
    // upsampling in the decoder blurs across it.
    Image got = load(jpg);
    ASSERT_EQ(got.width, 32);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 32; x++) {
            if (x >= 13 && x < 19) continue;
            const uint8_t *p = got.at(x, y);
            const uint8_t *q = canvas.at(x, y);
            for (int c = 0; c < 3; c++) EXPECT_NEAR(p[c], q[c], 3) << x << "," << y;
            EXPECT_EQ(p[3], 255);
        }
}
