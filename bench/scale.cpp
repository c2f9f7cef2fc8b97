// Scaling benchmarks: one photo-sized image into a contact-sheet cell with
// each filter (resample.h's nearest, area and lanczos3), beside the JPEG decode of the same image, which is
// what a sheet pays per photo anyway. Rates are source megapixels per
// second, so a filter's cost over decoding is the ratio of the rates.
#include <benchmark/benchmark.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <string.h>

#include <cmath>
#include <string>
#include <vector>

#include "kernels.h"
#include "load.h"
#include "resample.h"

namespace {

struct Shape {
    int w, h, tw, th;
};
// arg 0: a 1920 x 1080 photo into a 256-pixel cell (the W4 workload);
// arg 1: a 4000 x 3000 phone photo into the same cell.
const Shape k_shapes[] = {{1920, 1080, 256, 144}, {4000, 3000, 256, 192}};

// A photo-like image: smooth colour fields, edges and fine texture, so the
// JPEG made from it decodes at a photograph's pace. alpha: 255, or a ramp.
std::vector<unsigned char> photo(int w, int h, bool ramp) {
    std::vector<unsigned char> v((size_t)w * h * 4);
    uint32_t s = 12345;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            unsigned char *p = &v[((size_t)y * w + x) * 4];
            s ^= s << 13, s ^= s >> 17, s ^= s << 5;
            double u = (double)x / w, t = (double)y / h;
            double tex = 20 * std::sin(x * 0.31) * std::sin(y * 0.23) + (double)(s % 17) - 8;
            p[0] = (unsigned char)(100 + 80 * u + tex);
            p[1] = (unsigned char)(120 + 60 * std::sin(6 * t + 2 * u) + tex);
            p[2] = (unsigned char)((x / 97 + y / 61) % 2 ? 180 + tex : 60 + tex);
            p[3] = ramp ? (unsigned char)(x * 255 / (w - 1)) : 255;
        }
    return v;
}

void set_rate(benchmark::State &state, const Shape &z) {
    state.counters["MP/s"] =
        benchmark::Counter((double)z.w * z.h * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

void collect(void *context, void *data, int size) {
    ((std::string *)context)->append((const char *)data, (size_t)size);
}

void BM_decode_jpeg(benchmark::State &state) {
    const Shape &z = k_shapes[state.range(0)];
    std::vector<unsigned char> src = photo(z.w, z.h, false);
    std::string jpg;
    stbi_write_jpg_to_func(collect, &jpg, z.w, z.h, 4, src.data(), 90);
    for (auto _ : state) {
        // The library's own path: guards, budget and the codec's decode.
        rgba_image im = {0, 0, NULL};
        int format = 0;
        decode_bytes((const unsigned char *)jpg.data(), jpg.size(), "photo", &im, &format);
        benchmark::DoNotOptimize(im.pixels);
        free(im.pixels);
    }
    set_rate(state, z);
}

// arg 1: 0 opaque, 1 under an alpha ramp. The plan is made in every
// iteration, as a sheet makes one per photo.
void scale_with(benchmark::State &state, int filter) {
    const Shape &z = k_shapes[state.range(0)];
    std::vector<unsigned char> src = photo(z.w, z.h, state.range(1) != 0), canvas((size_t)256 * 256 * 4);
    unsigned char *dst = canvas.data() + (size_t)(256 - z.th) / 2 * 256 * 4;
    for (auto _ : state) {
        resample_plan *p = resample_plan_make(filter, z.w, z.h, z.tw, z.th);
        if (!p || !resample_rows(p, src.data(), (size_t)z.w * 4, dst, 256 * 4, 0, z.th)) state.SkipWithError("failed");
        resample_plan_free(p);
        benchmark::ClobberMemory();
    }
    set_rate(state, z);
}

void BM_scale_nearest(benchmark::State &state) { scale_with(state, RESAMPLE_NEAREST); }
void BM_scale_area(benchmark::State &state) { scale_with(state, RESAMPLE_AREA); }
void BM_scale_lanczos3(benchmark::State &state) { scale_with(state, RESAMPLE_LANCZOS3); }

}  // namespace

BENCHMARK(BM_decode_jpeg)->ArgName("shape")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_scale_nearest)->ArgNames({"shape", "alpha"})->Args({0, 0})->Args({1, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_scale_area)->ArgNames({"shape", "alpha"})->Args({0, 0})->Args({1, 0})->Args({0, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_scale_lanczos3)->ArgNames({"shape", "alpha"})->Args({0, 0})->Args({1, 0})->Args({0, 1})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
