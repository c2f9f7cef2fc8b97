// The writer's durable mode, called through the internal archive: this
// program replaces fsync to record what is flushed and when. Without it no
// flush is made; with it the file is flushed before it takes the target's
// name, and the directory after.
#include "support.h"

#include <sys/syscall.h>

#include "internal.h"

namespace {

struct Flush {
    bool dir;          // a directory, else a file
    std::string seen;  // the target's first byte at that moment ("" when absent)
};
std::vector<Flush> g_flushes;
std::string g_target;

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

using Durable = Scratch;

TEST_F(Durable, FlushesTheFileBeforeItsRenameAndTheDirectoryAfter) {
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
}

// Devices and FIFOs are written directly and never flushed.
TEST_F(Durable, DevicesAreNotFlushed) {
    Image im = pattern(2, 2);
    write_settings settings = default_write_settings();
    settings.durable = 1;
    g_flushes.clear();
    int err = -1;
    EXPECT_EQ(encode_image("/dev/null", 2, 2, im.pixels.data(), FORMAT_BMP, &settings, &err), 1);
    EXPECT_TRUE(g_flushes.empty());
}
