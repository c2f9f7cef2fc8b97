// Blend-mode kernels in megapixels per second: each mode's span kernel on
// the rule pixel by pixel and at each level of cpu.h (the chunked loops,
// their AVX2 build), beside today's overlay kernel for over. The pixels are a
// photo-like opaque canvas under a translucent top (the common watermark)
// and an opaque top (a full layer).
#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include "blend_modes.h"
#include "cpu.h"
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

// A level of cpu.h, or -1 for the rule pixel by pixel (the baseline).
void span_at(int kernel, unsigned char *d, const unsigned char *s, int n, const blend_mode_weights *w) {
    if (kernel >= 0) {
        blend_mode_span_using(kernel, d, s, n, w);
        return;
    }
    for (int i = 0; i < n; i++) blend_mode_pixel(d + (size_t)i * 4, s + (size_t)i * 4, w->mode, w->opacity);
}

void bench_mode(benchmark::State &state, int kernel, int mode, int top_alpha) {
    if (kernel >= 0 && !cpu_runs(kernel)) return state.SkipWithError("not available here");
    const Pixels &p = pixels(top_alpha);
    std::vector<unsigned char> d = p.canvas;
    blend_mode_weights w;
    blend_mode_weights_init(&w, mode, 0.8);
    for (auto _ : state) {
        memcpy(d.data(), p.canvas.data(), d.size());
        for (int y = 0; y < H; y++)
            span_at(kernel, d.data() + (size_t)y * W * 4, p.top.data() + (size_t)y * W * 4, W, &w);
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
    static const struct {
        int level;
        const char *name;
    } kernels[] = {{-1, "rule"}, {KERNEL_SCALAR, "scalar"}, {KERNEL_AVX2, "avx2"}};
    for (int top_alpha : {-1, 255}) {
        const char *tops = top_alpha < 0 ? "every_alpha" : "opaque";
        benchmark::RegisterBenchmark((std::string("overlay_kernel/") + tops).c_str(), bench_overlay, top_alpha);
        for (int mode = 0; mode < BLEND_MODE_COUNT; mode++)
            for (const auto &k : kernels)
                benchmark::RegisterBenchmark(
                    (std::string(blend_mode_name(mode)) + "/" + k.name + "/" + tops).c_str(), bench_mode, k.level, mode,
                    top_alpha);
    }
    return 0;
}

const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
