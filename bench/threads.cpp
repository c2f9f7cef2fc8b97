// The call's own threads end to end: one operation of a workload at a given
// thread count, in this process (bench/threads.py runs each in a fresh one
// and reads its time and peak memory), and the maker of the many-photo
// sheet's inputs. Uses the library's public interface only.
//
//   quiltra_bench_threads call JOB THREADS WORKDIR OUT   prints wall ms of the call and of
//                                                        its encoding (after the last progress)
//   quiltra_bench_threads make-many WORKDIR N            writes WORKDIR/many/ (N inputs)
//
// JOB: W4 (64 photos, 8 columns of 256, PNG out), S1000 (the N small
// photos of many/, 40 columns of 96, JPEG out), W1 (overlay, JPEG out),
// W2 (blend, JPEG out).
#include <quiltra.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

static double now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static std::vector<quiltra_image> files(const std::vector<std::string> &paths) {
    std::vector<quiltra_image> v;
    for (const std::string &p : paths) v.push_back(quiltra_image{p.c_str(), NULL, 0, 0, 0, 0});
    return v;
}

static std::vector<std::string> numbered(const std::string &dir, const char *pattern, int n) {
    std::vector<std::string> v;
    char name[64];
    for (int i = 0; i < n; i++) {
        snprintf(name, sizeof name, pattern, i);
        v.push_back(dir + "/" + name);
    }
    return v;
}

static int count_many(const std::string &dir) {
    int n = 0;
    while (access(numbered(dir + "/many", "m%04d.jpg", n + 1)[(size_t)n].c_str(), R_OK) == 0) n++;
    return n;
}

// The time of the last progress call: everything before it is loading and
// placing, everything after it encoding and writing.
static double s_last_progress;
static int note_progress(void *, int, int) {
    s_last_progress = now_ms();
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 4 && !strcmp(argv[1], "make-many")) {
        // 64 re-encodes of the W4 photos fitted to 640 x 640, then the N
        // inputs as links to them in turn: fast to make, and every load a
        // real decode of a small photo.
        std::string dir = argv[2], many = dir + "/many";
        int n = atoi(argv[3]);
        if (system(("mkdir -p '" + many + "'").c_str()) != 0) return 1;
        std::vector<std::string> w4 = numbered(dir, "w4_%02d.jpg", 64);
        std::vector<std::string> small = numbered(many, "small_%02d.jpg", 64);
        quiltra_options o = {};
        o.size = sizeof o;
        o.filter = QUILTRA_AREA;
        for (int i = 0; i < 64; i++) {
            quiltra_image in = {w4[(size_t)i].c_str(), NULL, 0, 0, 0, 0};
            quiltra_output out = {small[(size_t)i].c_str(), 0, NULL, 0, 0, 0};
            if (!quiltra_resize_ex(&in, &out, 640, 640, &o)) return fprintf(stderr, "%s\n", quiltra_last_error()), 1;
        }
        std::vector<std::string> links = numbered(many, "m%04d.jpg", n);
        for (int i = 0; i < n; i++) {
            unlink(links[(size_t)i].c_str());
            char target[32];
            snprintf(target, sizeof target, "small_%02d.jpg", i % 64);
            if (symlink(target, links[(size_t)i].c_str()) != 0) return perror("symlink"), 1;
        }
        return 0;
    }
    if (argc != 6 || strcmp(argv[1], "call")) {
        fprintf(stderr, "usage: %s call JOB THREADS WORKDIR OUT | make-many WORKDIR N\n", argv[0]);
        return 2;
    }
    std::string job = argv[2], dir = argv[4];
    quiltra_options o = {};
    o.size = sizeof o;
    o.threads = atoi(argv[3]);
    o.progress = note_progress;
    quiltra_output out = {argv[5], 0, NULL, 0, 0, 0};
    double t0 = now_ms();
    int ok = 0;
    if (job == "W4") {
        std::vector<std::string> paths = numbered(dir, "w4_%02d.jpg", 64);
        std::vector<quiltra_image> in = files(paths);
        ok = quiltra_grid_ex(in.data(), (int)in.size(), &out, 8, 256, &o);
    } else if (job == "S1000") {
        std::vector<std::string> paths = numbered(dir + "/many", "m%04d.jpg", count_many(dir));
        std::vector<quiltra_image> in = files(paths);
        ok = quiltra_grid_ex(in.data(), (int)in.size(), &out, 40, 96, &o);
    } else if (job == "W1") {
        std::string b = dir + "/w1_base.jpg", t = dir + "/w1_top.png";
        quiltra_image base = {b.c_str(), NULL, 0, 0, 0, 0}, top = {t.c_str(), NULL, 0, 0, 0, 0};
        ok = quiltra_overlay_ex(&base, &top, &out, 100, 100, 0.7f, &o);
    } else if (job == "W2") {
        std::string a = dir + "/w2_a.jpg", b = dir + "/w2_b.jpg";
        quiltra_image ia = {a.c_str(), NULL, 0, 0, 0, 0}, ib = {b.c_str(), NULL, 0, 0, 0, 0};
        ok = quiltra_blend_ex(&ia, &ib, &out, 0.5f, &o);
    } else {
        fprintf(stderr, "unknown job %s\n", job.c_str());
        return 2;
    }
    double t1 = now_ms();
    if (!ok) return fprintf(stderr, "%s\n", quiltra_last_error()), 1;
    // Wall ms of the call, then of its encoding and writing alone.
    printf("%.3f %.3f\n", t1 - t0, t1 - s_last_progress);
    return 0;
}
