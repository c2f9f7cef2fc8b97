// JPEG encoder alone: the library's encoder on each of its paths against the
// codec's writer, on a photograph and an 800 x 600 scaling of it, in
// megapixels per second (median of RUNS, the encoders taking turns).
//
//   quiltra_bench_jpeg PHOTO [RUNS [PPM_DIR]]
//
// PHOTO is a JPEG (bench/jpeg.sh passes the 3840 x 2160 workload photo).
// With PPM_DIR the two images are also written there as big.ppm and
// small.ppm, so that other encoders (bench/jpeg.sh: Pillow, cjpeg) get the
// very same pixels.
#include "bench_util.h"
#include "stb_resize.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cpu.h"
#include "jpeg_encode.h"

namespace {

struct Image {
    int w, h;
    std::vector<unsigned char> px;  // RGBA
};

size_t s_bytes;  // output size, so that nothing is optimised away
void count_codec(void *, void *, int size) { s_bytes += (size_t)size; }
void count_ours(void *, const unsigned char *, size_t size) { s_bytes += size; }

// Scaled to cover w x h, cropped to the centre.
Image cover(const Image &src, int w, int h) {
    double s = std::max((double)w / src.w, (double)h / src.h);
    int sw = std::max(w, (int)(src.w * s + 0.999)), sh = std::max(h, (int)(src.h * s + 0.999));
    std::vector<unsigned char> big((size_t)sw * sh * 4);
    stbir_resize_uint8(src.px.data(), src.w, src.h, 0, big.data(), sw, sh, 0, 4);
    Image out{w, h, std::vector<unsigned char>((size_t)w * h * 4)};
    int x0 = (sw - w) / 2, y0 = (sh - h) / 2;
    for (int y = 0; y < h; y++)
        memcpy(&out.px[(size_t)y * w * 4], &big[((size_t)(y0 + y) * sw + x0) * 4], (size_t)w * 4);
    return out;
}

void write_ppm(const std::string &path, const Image &im) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) fprintf(stderr, "cannot write %s\n", path.c_str()), exit(1);
    fprintf(f, "P6\n%d %d\n255\n", im.w, im.h);
    for (size_t i = 0; i < im.px.size(); i += 4) fwrite(&im.px[i], 1, 3, f);
    fclose(f);
}

// -1 is the codec's writer, else a jpeg_path.
double encode_seconds(int who, const Image &im, int quality) {
    double t = now();
    if (who < 0) stbi_write_jpg_to_func(count_codec, NULL, im.w, im.h, 4, im.px.data(), quality);
    else jpeg_encode_using(who, im.w, im.h, im.px.data(), quality, 0, count_ours, NULL);
    return now() - t;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s PHOTO [RUNS [PPM_DIR]]\n", argv[0]);
        return 2;
    }
    int runs = argc > 2 ? atoi(argv[2]) : 9;
    Image big{0, 0, {}};
    int n = 0;
    unsigned char *px = stbi_load(argv[1], &big.w, &big.h, &n, 4);
    if (!px) return fprintf(stderr, "cannot decode %s\n", argv[1]), 1;
    big.px.assign(px, px + (size_t)big.w * big.h * 4);
    stbi_image_free(px);
    Image small = cover(big, 800, 600);
    if (argc > 3) write_ppm(std::string(argv[3]) + "/big.ppm", big), write_ppm(std::string(argv[3]) + "/small.ppm", small);

    std::vector<int> who = {-1, KERNEL_SCALAR};
    if (cpu_runs(KERNEL_SSE2)) who.push_back(KERNEL_SSE2);
    if (cpu_runs(KERNEL_AVX2)) who.push_back(KERNEL_AVX2);
    const char *names[] = {"best", "library, scalar", "library, SSE2", "library, AVX2"};

    printf("| image | quality | encoder | MP/s | ratio to the codec |\n|---|---|---|---|---|\n");
    for (const Image *im : {&big, &small}) {
        for (int quality : {90, 95}) {
            // Small images run many times per sample, so that one sample is
            // about as long as a large one.
            int reps = std::max(1, 8000000 / (im->w * im->h));
            std::vector<std::vector<double>> t(who.size());
            for (int r = 0; r < runs; r++)
                for (size_t k = 0; k < who.size(); k++) {
                    size_t i = (k + r) % who.size();  // the order turns each run
                    double s = 0;
                    for (int j = 0; j < reps; j++) s += encode_seconds(who[i], *im, quality);
                    t[i].push_back(s / reps);
                }
            double codec = median(t[0]);
            for (size_t k = 0; k < who.size(); k++) {
                double m = median(t[k]);
                printf("| %d×%d | %d (%s) | %s | %.1f | %.2f |\n", im->w, im->h, quality,
                       quality <= 90 ? "4:2:0" : "4:4:4", who[k] < 0 ? "codec (stb)" : names[who[k]],
                       im->w * (double)im->h / m / 1e6, codec / m);
            }
        }
    }
    return s_bytes == 0;
}
