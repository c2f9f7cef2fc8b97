// The avatar job: many photos, each covered to a 128 x 128 JPEG with the
// area filter, one process. Uses the library's public interface only.
//
//   quiltra_bench_avatars make DIR [COUNT]     writes COUNT (500) photo-like
//                                              JPEGs a0000.jpg ... of varied
//                                              sizes and shapes into DIR
//   quiltra_bench_avatars run DIR OUT [JOBS]   covers every a*.jpg of DIR to
//                                              OUT/a*.jpg, JOBS files at once
//                                              (default 1), each call on one
//                                              thread; prints the wall ms
#include <quiltra.h>

#include <dirent.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

static double now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Smooth light, a few soft shapes and fine grain: decodes and scales like
// a photo, not like flat colour or pure noise.
static std::vector<unsigned char> photo(int w, int h, unsigned seed) {
    // Widening w to size_t first keeps the whole byte count, four per pixel, out of int
    // arithmetic.
    std::vector<unsigned char> p((size_t)w * h * 4);
    double cx[4], cy[4], r[4], col[4][3];
    // The generator's state depends on the seed alone and unsigned arithmetic wraps, so a given
    // size and seed give the same pixels on every run.
    unsigned v = seed * 2654435761u + 1;
    auto rnd = [&v]() { return (v = v * 1103515245u + 12345u) >> 8 & 0xFFFF; };
    for (int k = 0; k < 4; k++) {
        // The radius runs from 0.15 to just under 0.65 of the shorter side, so it is never zero
        // when d divides by it below.
        cx[k] = rnd() % w, cy[k] = rnd() % h, r[k] = (rnd() % 1000 + 300) / 2000.0 * std::min(w, h);
        for (int c = 0; c < 3; c++) col[k][c] = rnd() % 256;
    }
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            double base[3] = {60.0 + 120.0 * x / w, 80.0 + 90.0 * y / h, 150.0 - 80.0 * (x + y) / (w + h)};
            for (int k = 0; k < 4; k++) {
                double d = hypot(x - cx[k], y - cy[k]) / r[k];
                // The weight falls from 0.8 at the centre to 0 at the rim, so a shape has no hard
                // edge: halfway out, d = 0.5 gives 0.75 * 0.8 = 0.6.
                double a = d < 1 ? (1 - d * d) * 0.8 : 0;
                for (int c = 0; c < 3; c++) base[c] = base[c] * (1 - a) + col[k][c] * a;
            }
            unsigned char *q = &p[((size_t)y * w + x) * 4];
            for (int c = 0; c < 3; c++) {
                // Grain of -6 to 6 can push a channel past either end, and without the clamp the
                // cast would wrap, turning 258 into 2.
                int g = (int)(base[c] + (int)(rnd() % 13) - 6);
                q[c] = (unsigned char)(g < 0 ? 0 : g > 255 ? 255 : g);
            }
            q[3] = 255;
        }
    return p;
}

static int make(const char *dir, int count) {
    static const double shapes[] = {1.0, 4.0 / 3, 3.0 / 4, 16.0 / 9, 9.0 / 16, 3.0 / 2};
    for (int i = 0; i < count; i++) {
        // Widths stay within 256 to 1024: image 0 is 256 wide, image 1 is 645, and image 2 wraps
        // round to 265.
        int w = 256 + (i * 389) % 769;
        int h = (int)(w / shapes[i % 6]);
        std::vector<unsigned char> px = photo(w, h, (unsigned)i);
        quiltra_image in = {NULL, px.data(), px.size(), w, h, 0};
        char path[4096];
        snprintf(path, sizeof path, "%s/a%04d.jpg", dir, i);
        quiltra_options opt = {};
        opt.size = sizeof opt;
        opt.jpeg_quality = 85;
        quiltra_output out = {path, QUILTRA_JPEG, NULL, 0, 0, 0};
        // The first failure ends the job with status 1; pictures already written stay in the
        // directory.
        if (!quiltra_concat_ex(&in, 1, &out, 0, &opt)) return fprintf(stderr, "%s\n", quiltra_last_error()), 1;
    }
    return 0;
}

// Shared by all workers. The names and paths are filled in before the threads start and only read
// afterwards; the two atomics are all that changes while they run.
struct job {
    std::vector<std::string> names;
    std::string dir, out;
    std::atomic<size_t> next{0};
    std::atomic<int> failed{0};
};

static void *worker(void *arg) {
    job *j = (job *)arg;
    // The atomic increment hands each index to exactly one thread, so a worker that draws small
    // files simply takes more. Each worker stops on its first index past the end: three names and
    // two workers leave next at 5.
    for (size_t i; (i = j->next++) < j->names.size();) {
        std::string in_path = j->dir + "/" + j->names[i], out_path = j->out + "/" + j->names[i];
        quiltra_image in = {in_path.c_str(), NULL, 0, 0, 0, 0};
        quiltra_output out = {out_path.c_str(), QUILTRA_JPEG, NULL, 0, 0, 0};
        quiltra_options opt = {};
        opt.size = sizeof opt;
        opt.fit = QUILTRA_FIT_COVER;
        opt.filter = QUILTRA_AREA;
        opt.jpeg_quality = 80;
        if (!quiltra_resize_ex(&in, &out, 128, 128, &opt)) {
            fprintf(stderr, "%s\n", quiltra_last_error());
            // A failed file does not stop the others; it only turns the final status to 1.
            j->failed = 1;
        }
    }
    return NULL;
}

static int run(const char *dir, const char *out, int jobs) {
    job j;
    j.dir = dir, j.out = out;
    DIR *d = opendir(dir);
    if (!d) return perror(dir), 1;
    for (dirent *e; (e = readdir(d));)
        if (e->d_name[0] == 'a' && strstr(e->d_name, ".jpg")) j.names.push_back(e->d_name);
    closedir(d);
    // readdir promises no order, so sorting makes workers claim the files in the same sequence
    // each run.
    std::sort(j.names.begin(), j.names.end());
    // Listing and sorting stay outside the timing, while starting and joining the threads fall
    // inside it.
    double t0 = now_ms();
    // Zero, a negative count or text that atoi reads as 0 still gives one worker.
    std::vector<pthread_t> threads((size_t)std::max(jobs, 1));
    for (pthread_t &t : threads) pthread_create(&t, NULL, worker, &j);
    // The job lives on this stack frame, so every worker must finish before the function returns.
    for (pthread_t &t : threads) pthread_join(t, NULL);
    printf("%zu files in %.1f ms\n", j.names.size(), now_ms() - t0);
    return j.failed;
}

int main(int argc, char **argv) {
    if (argc >= 3 && !strcmp(argv[1], "make")) return make(argv[2], argc > 3 ? atoi(argv[3]) : 500);
    if (argc >= 4 && !strcmp(argv[1], "run")) return run(argv[2], argv[3], argc > 4 ? atoi(argv[4]) : 1);
    fprintf(stderr, "usage: quiltra_bench_avatars make DIR [COUNT] | run DIR OUT [JOBS]\n");
    return 2;
}
