// The scaling filters end to end: W4 (64 photos into 256-pixel cells) with
// nearest, area and lanczos3, and one 12000 x 8000 JPEG resized to fit
// 200 x 200 with each, through the library's _ex calls in one process.
//
//   quiltra_bench_filters WORKLOAD_DIR [RUNS]   (RUNS >= 5, default 7)
//   quiltra_bench_filters --make-big WORKLOAD_DIR   only make the large JPEG
//
// WORKLOAD_DIR is bench/run.sh's (w4_00..63.jpg, w1_base.jpg); the large
// JPEG is made there once as big_12000x8000.jpg, w1_base.jpg stretched with
// stb's resizer. The three filters run in turn within each run, the order
// rotating from run to run; the ratios are medians of per-run ratios to
// nearest. Uses the library and the codec it exports.
#include "bench_util.h"
#include "stb_resize.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quiltra.h"

namespace {

std::string ms(double s) {
    char b[32];
    if (s >= 1.0) snprintf(b, sizeof b, "%.2f s", s);
    else snprintf(b, sizeof b, "%.0f ms", s * 1e3);
    return b;
}

bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// The 12000 x 8000 JPEG, made once.
bool make_big(const std::string &dir, const std::string &big) {
    if (exists(big)) return true;
    int w, h, n;
    unsigned char *px = stbi_load((dir + "/w1_base.jpg").c_str(), &w, &h, &n, 4);
    if (!px) return false;
    std::vector<unsigned char> out((size_t)12000 * 8000 * 4);
    stbir_resize_uint8(px, w, h, 0, out.data(), 12000, 8000, 0, 4);
    stbi_image_free(px);
    return stbi_write_jpg(big.c_str(), 12000, 8000, 4, out.data(), 90) != 0;
}

const char *kFilters[] = {"nearest", "area", "lanczos3"};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s WORKLOAD_DIR [RUNS] | --make-big WORKLOAD_DIR\n", argv[0]);
        return 2;
    }
    if (argc == 3 && !strcmp(argv[1], "--make-big")) {
        std::string dir = argv[2];
        return make_big(dir, dir + "/big_12000x8000.jpg") ? 0 : 1;
    }
    std::string dir = argv[1];
    int runs = argc >= 3 ? atoi(argv[2]) : 7;
    if (runs < 5) return fprintf(stderr, "RUNS must be at least 5\n"), 2;
    std::string big = dir + "/big_12000x8000.jpg";
    if (!make_big(dir, big)) return fprintf(stderr, "cannot make %s\n", big.c_str()), 1;

    std::vector<std::string> w4;
    char name[64];
    for (int i = 0; i < 64; i++) snprintf(name, sizeof name, "/w4_%02d.jpg", i), w4.push_back(dir + name);
    std::vector<quiltra_image> sheet;
    for (const std::string &p : w4) sheet.push_back(quiltra_image{p.c_str(), NULL, 0, 0, 0, 0});
    quiltra_image one = {big.c_str(), NULL, 0, 0, 0, 0};
    std::string out_w4 = dir + "/filters_w4.png", out_thumb = dir + "/filters_thumb.jpg";

    // job 0: W4, PNG out; job 1: the thumbnail, JPEG out.
    auto run = [&](int job, int filter) {
        quiltra_options o;
        memset(&o, 0, sizeof o);
        o.size = sizeof o;
        o.filter = filter;
        quiltra_output out = {job ? out_thumb.c_str() : out_w4.c_str(), 0, NULL, 0, 0, 0};
        double t0 = now();
        int ok = job ? quiltra_resize_ex(&one, &out, 200, 200, &o)
                     : quiltra_grid_ex(sheet.data(), 64, &out, 8, 256, &o);
        double t = now() - t0;
        if (!ok) {
            fprintf(stderr, "%s\n", quiltra_last_error());
            exit(1);
        }
        return t;
    };

    printf("| job | nearest | area | lanczos3 | area / nearest | lanczos3 / nearest |\n|---|---|---|---|---|---|\n");
    const char *titles[] = {"W4: 64 photos into 256-pixel cells, PNG out", "12000×8000 JPEG to 200 px, JPEG out"};
    for (int job = 0; job < 2; job++) {
        for (int f = 0; f < 3; f++) run(job, f);  // warm the page cache and the allocator
        std::vector<double> t[3], r[3];
        for (int k = 0; k < runs; k++) {
            double got[3];
            for (int i = 0; i < 3; i++) {
                int f = (i + k) % 3;
                got[f] = run(job, f);
            }
            for (int f = 0; f < 3; f++) t[f].push_back(got[f]), r[f].push_back(got[f] / got[0]);
        }
        printf("| %s | %s | %s | %s | %.3f | %.3f |\n", titles[job], ms(median(t[0])).c_str(), ms(median(t[1])).c_str(),
               ms(median(t[2])).c_str(), median(r[1]), median(r[2]));
    }
    printf("\nMedians of %d runs; ratios: medians of per-run ratios to nearest. Filters: %s, %s, %s.\n", runs,
           kFilters[0], kFilters[1], kFilters[2]);
    return 0;
}
