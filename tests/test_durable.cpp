// The writer's durable mode and its fallback scheme, called through the
// internal archive: this program replaces fsync to record what is flushed
// and when, and openat to refuse unnamed files (O_TMPFILE) as some file
// systems do. Without durable no flush is made; with it the file is flushed
// before it takes the target's name, and the directory after, in either
// scheme.
#include "support.h"

#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include "internal.h"
#include "write.h"

namespace {

struct Flush {
    bool dir;          // a directory, else a file
    std::string seen;  // the target's first byte at that moment ("" when absent)
};
std::vector<Flush> g_flushes;
std::string g_target;
bool g_refuse_tmpfile;  // openat refuses O_TMPFILE with EOPNOTSUPP
int g_tmpfile_refused;

std::string first_byte(const std::string &p) {
    char c;
    FILE *f = fopen(p.c_str(), "rb");
    bool got = f && fread(&c, 1, 1, f) == 1;
    if (f) fclose(f);
    return got ? std::string(1, c) : "";
}

}  // namespace

extern "C" int fsync(int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0) g_flushes.push_back({S_ISDIR(st.st_mode), first_byte(g_target)});
    return (int)syscall(SYS_fsync, fd);
}

extern "C" int openat(int dir, const char *name, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | __O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = (mode_t)va_arg(ap, int);
        va_end(ap);
    }
    if (g_refuse_tmpfile && (flags & O_TMPFILE) == O_TMPFILE) {
        g_tmpfile_refused++;
        errno = EOPNOTSUPP;
        return -1;
    }
    return (int)syscall(SYS_openat, dir, name, flags, mode);
}

class Durable : public Scratch, public ::testing::WithParamInterface<bool> {
    void SetUp() override {
        Scratch::SetUp();
        g_refuse_tmpfile = GetParam();
        g_tmpfile_refused = 0;
    }
    void TearDown() override {
        g_refuse_tmpfile = false;
        Scratch::TearDown();
    }
};

TEST_P(Durable, FlushesTheFileBeforeItsRenameAndTheDirectoryAfter) {
    Image im = pattern(6, 5);
    g_target = path("out.png");
    for (int durable : {0, 1}) {
        for (bool replacing : {false, true}) {
            SCOPED_TRACE(std::string(durable ? "durable" : "plain") + (replacing ? ", replacing" : ", new"));
            unlink(g_target.c_str());
            if (replacing) write_bytes("out.png", "old");
            write_settings settings = default_write_settings();
            settings.durable = durable;
            g_flushes.clear();
            int err = -1;
            ASSERT_EQ(encode_image(g_target.c_str(), im.width, im.height, im.pixels.data(), FORMAT_PNG,
                                   &settings, &err), 1) << strerror(err);
            EXPECT_EQ(err, 0);
            EXPECT_EQ(load(g_target).pixels, im.pixels);
            std::vector<Flush> flushes = g_flushes;
            if (!durable) {
                EXPECT_TRUE(flushes.empty());
                continue;
            }
            ASSERT_EQ(flushes.size(), 2u);
            EXPECT_FALSE(flushes[0].dir);
            EXPECT_EQ(flushes[0].seen, replacing ? "o" : "") << "the file was flushed after its rename";
            EXPECT_TRUE(flushes[1].dir);
            EXPECT_EQ(flushes[1].seen, "\x89") << "the directory was flushed before the rename";
            EXPECT_EQ(list_dir(dir), std::vector<std::string>{"out.png"});
        }
    }
    EXPECT_EQ(g_tmpfile_refused > 0, GetParam());
}

// A write cut short by a file-size limit removes its file in either
// scheme, and the old file stays.
TEST_P(Durable, FailedWriteLeavesNoFile) {
    Image im = pattern(64, 64);
    write_settings settings = default_write_settings();
    g_target = path("out.bmp");
    write_bytes("out.bmp", "old");
    struct rlimit saved, small;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    small = saved;
    small.rlim_cur = 4096;
    void (*handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int err = -1;
    int ok = encode_image(g_target.c_str(), 64, 64, im.pixels.data(), FORMAT_BMP, &settings, &err);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, handler);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(err, EFBIG);
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"out.bmp"});
    EXPECT_EQ(first_byte(g_target), "o");
    EXPECT_EQ(g_tmpfile_refused > 0, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Scheme, Durable, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "NamedFallback" : "Unnamed");
                         });

// Devices and FIFOs are written directly and never flushed.
TEST(DurableDevice, DevicesAreNotFlushed) {
    Image im = pattern(2, 2);
    write_settings settings = default_write_settings();
    settings.durable = 1;
    g_flushes.clear();
    int err = -1;
    EXPECT_EQ(encode_image("/dev/null", 2, 2, im.pixels.data(), FORMAT_BMP, &settings, &err), 1);
    EXPECT_TRUE(g_flushes.empty());
}
