// Writes killed at random points: a child process writes a large PNG, BMP
// or JPEG, new or over an existing file, and is sent SIGKILL after a random
// delay. Afterwards the output is either absent, the old file or the whole
// new one, byte for byte, and the folder holds no temporary file, except
// where unnamed files are had: a kill between the link of the complete
// file under a hidden name and its rename over the old file (two system
// calls, which a loaded machine can preempt between) leaves that name,
// which must then hold the whole new file. Run on
// the scratch folder's file system, on tmpfs (/dev/shm) and, where this
// process may mount one, on a fresh ext4 image. QUILTRA_KILLS sets the
// kills per format and file system (default 10).
#include "support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>

#include <random>

namespace {

Image noise(int w, int h, uint32_t seed) {
    Image im{w, h, Pixels((size_t)w * h * 4)};
    for (uint8_t &v : im.pixels) v = (uint8_t)((seed = seed * 1664525u + 1013904223u) >> 24);
    return im;
}

double now_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

std::string fs_name(const std::string &dir) {
    struct statfs fs;
    if (statfs(dir.c_str(), &fs) != 0) return "?";
    switch ((unsigned long)fs.f_type) {
        case 0xEF53: return "ext4";
        case 0x01021994: return "tmpfs";
        case 0x9123683E: return "btrfs";
        case 0x58465342: return "xfs";
        case 0x794C7630: return "overlayfs";
        default: return "type " + std::to_string((unsigned long)fs.f_type);
    }
}

struct Tally {
    int kills = 0, finished = 0, temps = 0, damaged = 0, between = 0;
};

int kills_per_format() {
    const char *e = getenv("QUILTRA_KILLS");
    return e && atoi(e) > 0 ? atoi(e) : 10;
}

}  // namespace

// Whether files can be created unnamed in dir (else the writer falls back
// to a hidden named file, which any kill while writing leaves behind).
static bool unnamed_files(const std::string &dir) {
    int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

class Kill : public Scratch {
protected:
    // Kills writes of one format in folder dir; input is a file there.
    static void kill_loop(const std::string &dir, const std::string &input, const char *ext, int kills,
                   Tally *t) {
        std::string out = dir + "/out." + ext, old_path = dir + "/old." + ext;
        const char *list[] = {input.c_str()};
        // The new file, and an old one (the same canvas flipped) to replace.
        ASSERT_EQ(quiltra_concat(list, 1, out.c_str(), 0), 1) << last_error();
        std::vector<uint8_t> fresh = read_file(out);
        const char *two[] = {input.c_str(), input.c_str()};
        ASSERT_EQ(quiltra_grid(two, 2, old_path.c_str(), 2, 64), 1) << last_error();
        std::vector<uint8_t> old = read_file(old_path);
        unlink(out.c_str());

        // How long one whole write takes, so the kills fall across all of it.
        double start = now_us();
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(quiltra_concat(list, 1, out.c_str(), 0) == 1 ? 0 : 1);
        int status = 0;
        waitpid(pid, &status, 0);
        double took = now_us() - start;
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        std::mt19937 rng((unsigned)(took * 1000));
        std::uniform_real_distribution<double> delay(0, took * 1.1);
        for (int k = 0; k < kills; k++) {
            bool replacing = k % 2 == 0;
            unlink(out.c_str());
            if (replacing) {
                ASSERT_EQ(link(old_path.c_str(), out.c_str()), 0);
            }
            pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) _exit(quiltra_concat(list, 1, out.c_str(), 0) == 1 ? 0 : 1);
            usleep((useconds_t)delay(rng));
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            t->kills++;
            if (WIFEXITED(status)) t->finished++;
            for (const std::string &name : list_dir(dir))
                if (name[0] == '.') {
                    std::string temp = dir + "/" + name;
                    if (replacing && unnamed_files(dir) && read_file(temp) == fresh)
                        t->between++;
                    else
                        t->temps++;
                    unlink(temp.c_str());
                }
            std::vector<uint8_t> now = read_file(out);
            bool whole = now == fresh || (replacing && now == old) || (!replacing && !exists(out));
            if (!whole) t->damaged++;
        }
        unlink(out.c_str());
        unlink(old_path.c_str());
    }

    void run_in(const std::string &where) {
        // 1200 x 900 of noise: a PNG of 4 MB, a BMP of 4 MB.
        std::string input = where + "/in.bmp";
        Image im = noise(1200, 900, 7);
        ASSERT_TRUE(stbi_write_bmp(input.c_str(), im.width, im.height, 4, im.pixels.data()));
        int kills = kills_per_format();
        for (const char *ext : {"png", "bmp", "jpg"}) {
            SCOPED_TRACE(std::string(ext) + " on " + fs_name(where));
            Tally t;
            kill_loop(where, input, ext, kills, &t);
            printf("[ kills    ] %s on %s: %d kills (%d finished first), %d temporary files left "
                   "(%d between link and rename), %d damaged outputs\n",
                   ext, fs_name(where).c_str(), t.kills, t.finished, t.temps + t.between, t.between,
                   t.damaged);
            EXPECT_EQ(t.temps, 0);
            EXPECT_EQ(t.damaged, 0);
        }
        unlink(input.c_str());
    }
};

TEST_F(Kill, ScratchFolder) { run_in(dir); }

TEST_F(Kill, Tmpfs) {
    char tmpl[] = "/dev/shm/quiltra-kill-XXXXXX";
    if (!mkdtemp(tmpl)) GTEST_SKIP() << "no /dev/shm to write in";
    std::string where = tmpl;
    run_in(where);
    rmdir(where.c_str());
}

// A fresh ext4 image on a loop device; needs the privilege to mount, and
// skips where it is refused.
TEST_F(Kill, Ext4Image) {
    std::string image = path("ext4.img"), where = path("mnt");
    ASSERT_EQ(mkdir(where.c_str(), 0755), 0);
    std::string make = "truncate -s 96M '" + image + "' && mkfs.ext4 -q -F '" + image + "' >/dev/null 2>&1";
    if (geteuid() != 0 || system(make.c_str()) != 0)
        GTEST_SKIP() << "cannot make an ext4 image here (needs root and mkfs.ext4)";
    std::string mount_cmd = "mount -o loop '" + image + "' '" + where + "' 2>/dev/null";
    if (system(mount_cmd.c_str()) != 0) GTEST_SKIP() << "loop mount refused here: ext4 image not tried";
    run_in(where);
    std::string umount_cmd = "umount '" + where + "'";
    EXPECT_EQ(system(umount_cmd.c_str()), 0);
}
