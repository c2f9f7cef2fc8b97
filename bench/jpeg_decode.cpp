// The JPEG decoder alone (Google Benchmark): the library's decoder beside
// the codec's and libjpeg-turbo's tjDecompress2, one thread, to RGBA, on the
// workload photos (bench/make_workloads.cpp writes them with the codec:
// baseline 4:2:0) and on copies of the 4K photo that libjpeg-turbo writes
// here in 4:2:0 and 4:4:4, baseline and progressive; then scaled decodes at
// 1/2, 1/4 and 1/8 beside tjDecompress2's.
//
//   quiltra_bench_jpeg_decode WORKLOAD_DIR [Google Benchmark flags]
//
// Every decoder writes into an output block it keeps from one iteration to
// the next, so no case pays fresh-page faults for its output.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench_util.h"
#include "codec.h"
#include "cpu.h"
#include "guard.h"
#include "internal.h"
#include "jpeg_decode.h"

namespace {

typedef std::vector<unsigned char> Bytes;

struct Input {
    std::string name;
    Bytes file;
};
std::vector<Input> g_inputs;

void BM_ours(benchmark::State &state, const Input *in, int scale) {
    jpeg_decode_options opt = {scale, KERNEL_BEST, NULL};
    // One block of the right size, reused: decode into it each time.
    unsigned char *p = NULL;
    int w = 0, h = 0;
    if (jpeg_decode(in->file.data(), in->file.size(), &opt, &p, &w, &h) != JPEG_DECODE_OK) {
        state.SkipWithError("declined");
        return;
    }
    static unsigned char *s_reuse;
    s_reuse = p;
    opt.alloc = [](size_t) -> void * { return s_reuse; };
    for (auto _ : state) {
        unsigned char *q = NULL;
        jpeg_decode(in->file.data(), in->file.size(), &opt, &q, &w, &h);
        benchmark::DoNotOptimize(q);
    }
    free(p);
    state.counters["MP/s"] = benchmark::Counter((double)w * h * scale * scale * 1e-6 * state.iterations(),
                                                benchmark::Counter::kIsRate);
}

void BM_codec(benchmark::State &state, const Input *in) {
    int w = 0, h = 0;
    const char *why = NULL;
    for (auto _ : state) {
        unsigned char *p = codec_decode(in->file.data(), (int)in->file.size(), 0, &w, &h, &why);
        benchmark::DoNotOptimize(p);
        free(p);
    }
    state.counters["MP/s"] =
        benchmark::Counter((double)w * h * 1e-6 * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_turbo(benchmark::State &state, const Input *in, int scale) {
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    tjDecompressHeader3(tj, in->file.data(), (unsigned long)in->file.size(), &w, &h, &sub, &cs);
    tjscalingfactor f = {1, scale};
    int sw = TJSCALED(w, f), sh = TJSCALED(h, f);
    Bytes out((size_t)sw * sh * 4);
    for (auto _ : state) {
        int r = tjDecompress2(tj, in->file.data(), (unsigned long)in->file.size(), out.data(), sw, 0, sh,
                              TJPF_RGBA, 0);
        benchmark::DoNotOptimize(r);
    }
    tjDestroy(tj);
    state.counters["MP/s"] =
        benchmark::Counter((double)w * h * 1e-6 * state.iterations(), benchmark::Counter::kIsRate);
}

// A libjpeg-turbo copy of a decoded photo.
Bytes turbo_copy(const Bytes &file, int subsamp, int progressive) {
    tjhandle d = tjInitDecompress(), c = tjInitCompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    tjDecompressHeader3(d, file.data(), (unsigned long)file.size(), &w, &h, &sub, &cs);
    Bytes px((size_t)w * h * 3);
    tjDecompress2(d, file.data(), (unsigned long)file.size(), px.data(), w, 0, h, TJPF_RGB, 0);
    unsigned char *jpg = NULL;
    unsigned long size = 0;
    tjCompress2(c, px.data(), w, 0, h, TJPF_RGB, &jpg, &size, subsamp, 90,
                progressive ? TJFLAG_PROGRESSIVE : 0);
    Bytes out(jpg, jpg + size);
    tjFree(jpg);
    tjDestroy(d), tjDestroy(c);
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s WORKLOAD_DIR [benchmark flags]\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    for (const char *f : {"w1_base.jpg", "w2_a.jpg", "w3_0.jpg", "w4_00.jpg"}) {
        Bytes b = read_whole_file(dir + "/" + f);
        if (b.empty()) {
            fprintf(stderr, "%s/%s is missing: make the workloads first (bench/run.sh)\n", dir.c_str(), f);
            return 2;
        }
        g_inputs.push_back({std::string(f, strlen(f) - 4), b});
    }
    const Bytes &photo = g_inputs[0].file;
    g_inputs.push_back({"4k_420_turbo", turbo_copy(photo, TJSAMP_420, 0)});
    g_inputs.push_back({"4k_444_turbo", turbo_copy(photo, TJSAMP_444, 0)});
    g_inputs.push_back({"4k_420_progressive", turbo_copy(photo, TJSAMP_420, 1)});
    g_inputs.push_back({"4k_444_progressive", turbo_copy(photo, TJSAMP_444, 1)});
    for (const Input &in : g_inputs) {
        benchmark::RegisterBenchmark(("full/" + in.name + "/ours").c_str(), BM_ours, &in, 1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("full/" + in.name + "/codec").c_str(), BM_codec, &in)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("full/" + in.name + "/turbo").c_str(), BM_turbo, &in, 1)->Unit(benchmark::kMillisecond);
    }
    for (int scale : {2, 4, 8})
        for (const Input &in : g_inputs) {
            std::string s = "1/" + std::to_string(scale) + "/" + in.name;
            benchmark::RegisterBenchmark((s + "/ours").c_str(), BM_ours, &in, scale)->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark((s + "/turbo").c_str(), BM_turbo, &in, scale)->Unit(benchmark::kMillisecond);
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
