// Blend-mode kernels in megapixels per second: each mode's span kernel on
// every implementation (the rule pixel by pixel, the chunked loops, their
// AVX2 build), beside today's overlay kernel for over. The pixels are a
// photo-like opaque canvas under a translucent top (the common watermark)
// and an opaque top (a full layer).
#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include "blend_modes.h"
#include "kernels.h"

namespace {

enum { W = 1024, H = 64, N = W * H };

struct Pixels {
    std::vector<unsigned char> canvas, top;
};

// top_alpha < 0: every alpha in turn; else that alpha everywhere.
const Pixels &pixels(int top_alpha) {
    static Pixels sets[2];
    Pixels &p = sets[top_alpha < 0 ? 0 : 1];
    if (p.canvas.empty()) {
        p.canvas.resize((size_t)N * 4), p.top.resize((size_t)N * 4);
        unsigned v = 12345;
        for (size_t i = 0; i < (size_t)N * 4; i++) {
            v = v * 1103515245u + 12345u;
            p.canvas[i] = (unsigned char)(i % 4 == 3 ? 255 : (v >> 16) & 255);
            p.top[i] = (unsigned char)(i % 4 == 3 ? (top_alpha < 0 ? (i / 4) & 255 : top_alpha) : (v >> 8) & 255);
        }
    }
    return p;
}

void bench_mode(benchmark::State &state, int kernel, int mode, int top_alpha) {
    if (!blend_kernel_available(kernel)) return state.SkipWithError("not available here");
    const Pixels &p = pixels(top_alpha);
    std::vector<unsigned char> d = p.canvas;
    blend_mode_weights w;
    blend_mode_weights_init(&w, mode, 0.8);
    for (auto _ : state) {
        memcpy(d.data(), p.canvas.data(), d.size());
        for (int y = 0; y < H; y++)
            blend_mode_span_using(kernel, d.data() + (size_t)y * W * 4, p.top.data() + (size_t)y * W * 4, W, &w);
        benchmark::DoNotOptimize(d.data());
    }
    state.counters["MP/s"] = benchmark::Counter((double)N * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

void bench_overlay(benchmark::State &state, int top_alpha) {
    const Pixels &p = pixels(top_alpha);
    std::vector<unsigned char> d = p.canvas;
    overlay_weights w;
    overlay_weights_init(&w, 0.8);
    for (auto _ : state) {
        memcpy(d.data(), p.canvas.data(), d.size());
        for (int y = 0; y < H; y++)
            overlay_span(d.data() + (size_t)y * W * 4, p.top.data() + (size_t)y * W * 4, W, &w);
        benchmark::DoNotOptimize(d.data());
    }
    state.counters["MP/s"] = benchmark::Counter((double)N * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

int register_all() {
    static const char *kernels[] = {"best", "plain", "vector", "avx2"};
    for (int top_alpha : {-1, 255}) {
        const char *tops = top_alpha < 0 ? "every_alpha" : "opaque";
        benchmark::RegisterBenchmark((std::string("overlay_kernel/") + tops).c_str(), bench_overlay, top_alpha);
        for (int mode = 0; mode < BLEND_MODE_COUNT; mode++)
            for (int k : {BLEND_KERNEL_PLAIN, BLEND_KERNEL_VECTOR, BLEND_KERNEL_AVX2})
                benchmark::RegisterBenchmark(
                    (std::string(blend_mode_name(mode)) + "/" + kernels[k] + "/" + tops).c_str(), bench_mode, k, mode,
                    top_alpha);
    }
    return 0;
}

const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
