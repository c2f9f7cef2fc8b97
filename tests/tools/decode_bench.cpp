// decode_bench: time of the library's guarded decode (pre-scans, zeroing
// allocation hooks, budget) against the plain codec, side by side in one
// run, over every corpus file that both decode. Not part of the test suite.
// Build and run from the repository root, after a release build in build/
// (which makes the internal archive libquiltra_internal.a):
//
//   g++ -std=c++17 -O2 -fwrapv -ffp-contract=off -DPLAIN_PART \
//       -c tests/tools/decode_bench.cpp -o build/bench_plain.o
//   g++ -std=c++17 -O2 -ffp-contract=off -Iinclude -Isrc \
//       tests/tools/decode_bench.cpp build/bench_plain.o build/libquiltra_internal.a \
//       -ldeflate -o build/decode_bench
//   build/decode_bench ../shared/corpus
#ifdef PLAIN_PART
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_image.h>
unsigned char *plain_load(const unsigned char *b, int n, int *w, int *h) {
    int c = 0;
    return stbi_load_from_memory(b, n, w, h, &c, 4);
}
#else
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "codec.h"
#include "guard.h"
#include "internal.h"
#include "load.h"

#include <ftw.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

unsigned char *plain_load(const unsigned char *b, int n, int *w, int *h);

static std::vector<std::string> s_files;
static int collect(const char *path, const struct stat *, int type, struct FTW *) {
    if (type == FTW_F) s_files.push_back(path);
    return 0;
}

static std::vector<unsigned char> read_whole(const std::string &f) {
    std::vector<unsigned char> b;
    FILE *fp = fopen(f.c_str(), "rb");
    unsigned char buf[65536];
    size_t k;
    while (fp && (k = fread(buf, 1, sizeof buf, fp)) > 0) b.insert(b.end(), buf, buf + k);
    if (fp) fclose(fp);
    return b;
}

static double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

int main(int argc, char **argv) {
    if (argc < 2) return fprintf(stderr, "usage: %s CORPUS_DIR [ROUNDS]\n", argv[0]), 2;
    int rounds = argc > 2 ? atoi(argv[2]) : 5;
    nftw(argv[1], collect, 16, FTW_PHYS);
    std::sort(s_files.begin(), s_files.end());
    // Files that the library decodes, except JPEGs that needed inserted
    // tables (the plain codec crashes on those in a long-lived process).
    std::vector<std::string> ok;
    for (const std::string &f : s_files) {
        rgba_image im;
        int format;
        if (!load_rgba(f.c_str(), &im, &format)) continue;
        free(im.pixels);
        std::vector<unsigned char> b = read_whole(f);
        decode_guard g;
        if (!guard_decode(format, b.data(), b.size(), &g) && (!g.copy || format != FORMAT_JPEG))
            ok.push_back(f);
        free(g.copy);
    }
    double t_plain = 0, t_lib = 0;
    for (int r = 0; r < rounds; r++) {
        for (const std::string &f : ok) {
            std::vector<unsigned char> b = read_whole(f);
            int w, h;
            double t0 = now();
            unsigned char *p = plain_load(b.data(), (int)b.size(), &w, &h);
            double t1 = now();
            free(p);
            // The library's path minus the file read: guard, then decode.
            decode_guard g;
            double t2 = now();
            if (!guard_decode(sniff_format(b.data(), (long)b.size()), b.data(), b.size(), &g)) {
                const char *why = NULL;
                p = g.copy ? codec_decode(g.copy, (int)g.copy_size, decode_budget(&g, b.size()), &w, &h, &why)
                           : codec_decode(b.data(), (int)b.size(), decode_budget(&g, b.size()), &w, &h, &why);
                free(p);
            }
            free(g.copy);
            double t3 = now();
            t_plain += t1 - t0, t_lib += t3 - t2;
        }
    }
    printf("| decoder | files | rounds | seconds | ratio |\n|---|---|---|---|---|\n");
    printf("| plain codec | %zu | %d | %.3f | 1.00 |\n", ok.size(), rounds, t_plain);
    printf("| library (guards + hooks) | %zu | %d | %.3f | %.2f |\n", ok.size(), rounds, t_lib, t_lib / t_plain);
    return 0;
}
#endif
