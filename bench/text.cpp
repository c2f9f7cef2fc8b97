// Text: opening (and so guarding) DejaVu Sans, and drawing a caption and a
// watermark to coverage masks, the steps a captioned sheet or a watermark
// adds to a call. bench/text.sh runs it beside Pillow's FreeType drawing of
// the same strings.
#include <string.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "text.h"

static const char kCaption[] = "IMG_20270103_120000.jpg";
static const char kWatermark[] = "\xc2\xa9 2027 Name";

static void BM_FontOpen(benchmark::State &state) {
    if (access(FONT_DEFAULT_PATH, R_OK) != 0) return state.SkipWithError("no DejaVu Sans");
    for (auto _ : state) {
        font_face f;
        char why[128];
        int e;
        if (font_open_file(FONT_DEFAULT_PATH, &f, why, sizeof why, &e) != FONT_OK) return state.SkipWithError(why);
        font_close(&f);
    }
}
BENCHMARK(BM_FontOpen)->Unit(benchmark::kMillisecond);

static void draw(benchmark::State &state, const char *text, int size, int max_width) {
    font_face f;
    char why[128];
    int e;
    if (font_open_file(FONT_DEFAULT_PATH, &f, why, sizeof why, &e) != FONT_OK) return state.SkipWithError("no font");
    for (auto _ : state) {
        text_mask m;
        if (text_draw(&f, text, strlen(text), size, max_width, &m) != TEXT_OK) state.SkipWithError("draw");
        benchmark::DoNotOptimize(m.coverage);
        text_free(&m);
    }
    font_close(&f);
}

static void BM_Caption14(benchmark::State &state) { draw(state, kCaption, 14, 0); }
static void BM_Watermark48(benchmark::State &state) { draw(state, kWatermark, 48, 0); }
BENCHMARK(BM_Caption14)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Watermark48)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
