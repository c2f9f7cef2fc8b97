// PNG filter stage benchmark in MB/s of RGBA pixels: the codec's own stage
// (its line routine once per candidate, tests/png_baseline.cpp) beside each
// implementation of the library's png_filter_rows, on a 1920 x 1080 image.
#include <benchmark/benchmark.h>

#include <vector>

#include "png_baseline.h"
#include "cpu.h"
#include "png_filter.h"

namespace {

enum { W = 1920, H = 1080 };

// 0: photo-like (smooth shading with grain and edges, where Paeth, average
// and sub win), 1: flat areas and stripes (none and sub win), 2: noise.
std::vector<unsigned char> make_pixels(int kind) {
    std::vector<unsigned char> px((size_t)W * H * 4);
    uint32_t s = 12345;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            for (int c = 0; c < 4; c++) {
                s = s * 1664525u + 1013904223u;
                int grain = (int)(s >> 29) - 4, v;
                if (kind == 0) {
                    v = (x * (c + 1) / 9 + y * (3 - c % 3) / 5 + ((x / 7) * (y / 5) % 23)) + grain;
                    if ((x / 240 + y / 180) % 3 == 0) v += 80;
                    if (c == 3) v = x < W / 2 ? 255 : 255 - x * 255 / W;
                } else if (kind == 1) {
                    v = (y / 40) % 2 ? 40 * c : (x / 64) * 9;
                } else {
                    v = (int)(s >> 24);
                }
                px[((size_t)y * W + x) * 4 + c] = (unsigned char)v;
            }
    return px;
}

void set_rate(benchmark::State &state) {
    state.counters["MB/s"] =
        benchmark::Counter(4.0 * W * H * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

void BM_png_filter_codec(benchmark::State &state) {
    std::vector<unsigned char> px = make_pixels((int)state.range(0)), out((size_t)(W * 4 + 1) * H);
    for (auto _ : state) {
        baseline_png_filter(px.data(), W, H, -1, 0, out.data());
        benchmark::ClobberMemory();
    }
    set_rate(state);
}

void BM_png_filter_rows(benchmark::State &state) {
    int kernel = (int)state.range(1);
    if (!cpu_runs(kernel)) return state.SkipWithError("not on this processor");
    std::vector<unsigned char> px = make_pixels((int)state.range(0)), out((size_t)(W * 4 + 1) * H);
    for (auto _ : state) {
        png_filter_rows_using(kernel, px.data(), W, H, 0, H, -1, 0, out.data());
        benchmark::ClobberMemory();
    }
    set_rate(state);
}

}  // namespace

BENCHMARK(BM_png_filter_codec)->ArgName("content")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_png_filter_rows)
    ->ArgNames({"content", "kernel"})
    ->ArgsProduct({{0, 1, 2}, {KERNEL_SCALAR, KERNEL_SSE2, KERNEL_AVX2}});

BENCHMARK_MAIN();
