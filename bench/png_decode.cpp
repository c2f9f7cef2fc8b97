// The PNG decoder beside the codec and beside libdeflate inflating the
// same file's data alone, side by side in one process: each round times
// every method once on every file, in turn, and the medians are printed
// with their ratios to the inflate.
//
//   quiltra_bench_png_decode ROUNDS FILE.png...
//
// bench/png_decode.sh makes the files and runs Pillow beside it.
#include <libdeflate.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_util.h"
#include "codec.h"
#include "guard.h"
#include "internal.h"
#include "load.h"
#include "png_decode.h"

namespace {

typedef std::vector<unsigned char> Bytes;

uint32_t be32(const unsigned char *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// The file's joined IDAT data and the size it inflates to.
Bytes idat_of(const Bytes &f) {
    Bytes z;
    for (size_t p = 8; p + 12 <= f.size();) {
        uint32_t len = be32(&f[p]), type = be32(&f[p + 4]);
        if (type == 0x49444154u) z.insert(z.end(), f.begin() + (long)p + 8, f.begin() + (long)p + 8 + len);
        if (type == 0x49454e44u) break;
        p += 12 + len;
    }
    return z;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s ROUNDS FILE.png...\n", argv[0]);
        return 2;
    }
    int rounds = atoi(argv[1]);
    struct File {
        std::string name;
        Bytes bytes, idat;
        int w = 0, h = 0;
        size_t raw = 0;
        std::vector<double> t[4];
    };
    std::vector<File> files;
    for (int i = 2; i < argc; i++) {
        File f;
        f.name = argv[i];
        FILE *in = fopen(argv[i], "rb");
        if (!in) return perror(argv[i]), 1;
        int c;
        while ((c = fgetc(in)) != EOF) f.bytes.push_back((unsigned char)c);
        fclose(in);
        f.idat = idat_of(f.bytes);
        unsigned char *px = NULL;
        if (png_decode(f.bytes.data(), f.bytes.size(), NULL, &px, &f.w, &f.h) != PNG_DECODED) {
            fprintf(stderr, "%s: the decoder declines it\n", argv[i]);
            return 1;
        }
        free(px);
        // What the data inflates to, for the inflate's buffer.
        std::vector<unsigned char> out((size_t)f.w * f.h * 8 + f.h + 64);
        libdeflate_decompressor *d = libdeflate_alloc_decompressor();
        libdeflate_zlib_decompress(d, f.idat.data(), f.idat.size(), out.data(), out.size(), &f.raw);
        libdeflate_free_decompressor(d);
        files.push_back(f);
    }
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    Bytes out;
    for (int r = 0; r < rounds + 1; r++) {
        for (File &f : files) {
            // libdeflate alone, into a buffer of the file's raw size.
            out.resize(f.raw);
            double t0 = now();
            size_t got = 0;
            libdeflate_zlib_decompress(d, f.idat.data(), f.idat.size(), out.data(), f.raw, &got);
            double t1 = now();
            // Ours, pixels in a fresh malloc block as the loader gets them.
            unsigned char *px = NULL;
            int w, h;
            png_decode(f.bytes.data(), f.bytes.size(), NULL, &px, &w, &h);
            double t2 = now();
            free(px);
            // Ours, scalar unfiltering.
            png_decode_options scalar = {{0, 0, 0}, 0, NULL, NULL, PNG_UNFILTER_SCALAR};
            double t3 = now();
            png_decode(f.bytes.data(), f.bytes.size(), &scalar, &px, &w, &h);
            double t4 = now();
            free(px);
            // The codec, as the loader calls it today.
            const char *why = NULL;
            double t5 = now();
            unsigned char *cp = codec_decode(f.bytes.data(), (int)f.bytes.size(), 0, &w, &h, &why);
            double t6 = now();
            free(cp);
            if (r == 0) continue;  // a warm-up round
            f.t[0].push_back(t1 - t0), f.t[1].push_back(t2 - t1);
            f.t[2].push_back(t4 - t3), f.t[3].push_back(t6 - t5);
        }
    }
    libdeflate_free_decompressor(d);
    printf("| file | size | inflate alone | ours | ratio | ours, scalar | ratio | codec | ratio |\n");
    printf("| --- | --- | --- | --- | --- | --- | --- | --- | --- |\n");
    for (File &f : files) {
        double t[4];
        for (int k = 0; k < 4; k++) t[k] = median(f.t[k]) * 1e3;
        std::string base = f.name.substr(f.name.find_last_of('/') + 1);
        printf("| %s | %dx%d | %.2f ms | %.2f ms | %.2f | %.2f ms | %.2f | %.2f ms | %.2f |\n", base.c_str(),
               f.w, f.h, t[0], t[1], t[1] / t[0], t[2], t[2] / t[0], t[3], t[3] / t[0]);
    }
    return 0;
}
