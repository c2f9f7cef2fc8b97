// ICC conversion and metadata blocks (src/colour.h, src/metadata.h), per
// megapixel, beside what the same pixels cost elsewhere in a call: a copy
// of them, and decoding them from a JPEG of quality 90.
//
//     bash bench/run.sh colour          (or build-bench/bench/quiltra_bench_colour)
//
// The conversion runs on an Adobe RGB (1998) profile made with Little CMS
// (its primaries and gamma 563/256) and on a wide-gamut profile with
// tabulated curves, to Little CMS's sRGB, with the library's rule.
#include <benchmark/benchmark.h>
#include <lcms2.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <quiltra.h>

#include "colour.h"
#include "metadata.h"

extern "C" {
typedef void stbi_write_func(void *context, void *data, int size);
int stbi_write_jpg_to_func(stbi_write_func *func, void *context, int x, int y, int comp, const void *data,
                           int quality);
int stbi_write_png_to_func(stbi_write_func *func, void *context, int x, int y, int comp, const void *data,
                           int stride);
}

namespace {

const int kWidth = 1000, kHeight = 1000;  // one megapixel

// Smooth gradients with a little noise, as a photo has.
const std::vector<unsigned char> &photo() {
    static std::vector<unsigned char> px = [] {
        std::vector<unsigned char> p((size_t)kWidth * kHeight * 4);
        uint32_t state = 1;
        for (int y = 0; y < kHeight; y++)
            for (int x = 0; x < kWidth; x++) {
                unsigned char *q = &p[((size_t)y * kWidth + x) * 4];
                state = state * 1103515245u + 12345u;
                int n = (int)(state >> 28) - 8;
                q[0] = (unsigned char)std::min(255, std::max(0, x * 255 / kWidth + n));
                q[1] = (unsigned char)std::min(255, std::max(0, y * 255 / kHeight + n));
                q[2] = (unsigned char)std::min(255, std::max(0, (x + y) * 255 / (kWidth + kHeight) - n));
                q[3] = 255;
            }
        return p;
    }();
    return px;
}

std::string profile(int wide) {
    cmsCIExyY white = {0.3127, 0.3290, 1.0};
    cmsCIExyYTRIPLE adobe = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    cmsCIExyYTRIPLE gamut = {{0.7347, 0.2653, 1.0}, {0.1152, 0.8264, 1.0}, {0.1566, 0.0177, 1.0}};
    cmsToneCurve *c[3];
    for (int i = 0; i < 3; i++) {
        if (!wide) {
            c[i] = cmsBuildGamma(NULL, 563.0 / 256.0);
            continue;
        }
        std::vector<cmsUInt16Number> t(1024);
        for (int k = 0; k < 1024; k++) t[(size_t)k] = (cmsUInt16Number)(65535 * pow(k / 1023.0, 1.8 + 0.01 * i) + 0.5);
        c[i] = cmsBuildTabulatedToneCurve16(NULL, 1024, t.data());
    }
    cmsHPROFILE p = cmsCreateRGBProfile(&white, wide ? &gamut : &adobe, c);
    cmsUInt32Number n = 0;
    cmsSaveProfileToMem(p, NULL, &n);
    std::string s(n, '\0');
    cmsSaveProfileToMem(p, &s[0], &n);
    cmsCloseProfile(p);
    for (cmsToneCurve *t : c) cmsFreeToneCurve(t);
    return s;
}

void per_pixel(benchmark::State &state) {
    state.SetItemsProcessed((int64_t)state.iterations() * kWidth * kHeight);  // pixels per second
}

// The whole conversion as one call makes it: transform, pixels, release.
void BM_ColourToSrgb(benchmark::State &state) {
    std::string icc = profile((int)state.range(0));
    std::vector<unsigned char> px = photo();
    for (auto _ : state) {
        int r = colour_to_srgb((const unsigned char *)icc.data(), icc.size(), px.data(), kWidth, kHeight);
        if (r != COLOUR_OK) state.SkipWithError("not converted");
        benchmark::DoNotOptimize(px.data());
    }
    per_pixel(state);
}
BENCHMARK(BM_ColourToSrgb)->Arg(0)->Arg(1)->ArgName("wide")->Unit(benchmark::kMillisecond);

// The transform alone, which every call pays once per profile.
void BM_ColourOpen(benchmark::State &state) {
    std::string icc = profile((int)state.range(0));
    for (auto _ : state) {
        colour_transform *t = nullptr;
        colour_open((const unsigned char *)icc.data(), icc.size(), nullptr, 0, &t);
        colour_close(t);
    }
}
BENCHMARK(BM_ColourOpen)->Arg(0)->Arg(1)->ArgName("wide")->Unit(benchmark::kMicrosecond);

// The floor: the megapixel copied.
void BM_Copy(benchmark::State &state) {
    const std::vector<unsigned char> &src = photo();
    std::vector<unsigned char> dst(src.size());
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
    }
    per_pixel(state);
}
BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond);

// What decoding the megapixel from a JPEG of quality 90 costs, through a
// call as a host makes it (the decode, and one copy of the pixels out:
// BM_Copy's time). The codec's own entry points are not called directly:
// outside a call its blocks have no recycle bin to come from and go to.
void BM_JpegDecode(benchmark::State &state) {
    std::string jpg;
    stbi_write_jpg_to_func([](void *c, void *d, int n) { ((std::string *)c)->append((const char *)d, (size_t)n); },
                           &jpg, kWidth, kHeight, 4, photo().data(), 90);
    quiltra_image in = {NULL, jpg.data(), jpg.size(), 0, 0, 0};
    for (auto _ : state) {
        quiltra_output out = {NULL, QUILTRA_FORMAT_RGBA, NULL, 0, 0, 0};
        if (!quiltra_concat_ex(&in, 1, &out, 0, NULL)) state.SkipWithError(quiltra_last_error());
        benchmark::DoNotOptimize(out.data);
        quiltra_free(out.data);
    }
    per_pixel(state);
}
BENCHMARK(BM_JpegDecode)->Unit(benchmark::kMillisecond);

// The blocks of a photo (an 8 KiB EXIF block, a 3 KiB XMP packet, the
// profile) read from a JPEG and written into a PNG, whose iCCP is deflated.
void BM_MetaReadAndEmbed(benchmark::State &state) {
    std::string icc = profile(1), exif = "II*\0\x08\0\0\0" + std::string(8192, '\0'), xmp(3072, ' ');
    std::string jpg, png;
    auto put = [](void *c, void *d, int n) { ((std::string *)c)->append((const char *)d, (size_t)n); };
    stbi_write_jpg_to_func(put, &jpg, 64, 64, 4, photo().data(), 90);
    stbi_write_png_to_func(put, &png, 64, 64, 4, photo().data(), 64 * 4);
    meta_blocks m = {(unsigned char *)exif.data(), exif.size(), (unsigned char *)xmp.data(), xmp.size(),
                     (unsigned char *)icc.data(), icc.size()};
    unsigned char *with = nullptr, *out = nullptr;
    size_t with_n = 0, out_n = 0;
    meta_embed((const unsigned char *)jpg.data(), jpg.size(), &m, &with, &with_n);
    for (auto _ : state) {
        meta_blocks got;
        meta_read(with, with_n, &got);
        meta_embed((const unsigned char *)png.data(), png.size(), &got, &out, &out_n);
        free(out);
        meta_free(&got);
    }
    free(with);
    state.counters["icc_bytes"] = (double)icc.size();
}
BENCHMARK(BM_MetaReadAndEmbed)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
