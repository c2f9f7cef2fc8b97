// Pixel-kernel benchmarks in megapixels per second: each kernel of the
// library beside a plain transcription of its rule, the baseline.
//
// The kernels come from the library's internal archive; the baselines are
// the rules of tests/reference.h.
#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include "kernels.h"
#include "resample.h"
#include "reference.h"

namespace {

// ---- Baselines: the rules as written, one pixel at a time.

unsigned char plain_byte(double v) { return ref_byte(v); }

// Overlays in place: d holds the base on entry and the result on return, so a caller that repeats
// the call must restore d first. Both pointers advance four bytes a pixel.
void plain_overlay(unsigned char *d, const unsigned char *s, int n, double opacity) {
    for (int i = 0; i < n; i++, d += 4, s += 4) ref_overlay_pixel(d, s, opacity);
}

// Both images are anchored at the top left of a w x h result, and d must hold w * h * 4 bytes.
void plain_blend(unsigned char *d, const rgba_image &a, const rgba_image &b, int w, int h, double wb) {
    double wa = 1.0 - wb;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < 4; c++) {
                // A pixel outside an image counts as 0 in all four channels but keeps its weight.
                // With wb 0.3, a value of 200 found only in a is passed on as 200 and 0 under
                // weights 0.7 and 0.3.
                double va = x < a.width && y < a.height ? a.pixels[((size_t)y * a.width + x) * 4 + c] : 0.0;
                double vb = x < b.width && y < b.height ? b.pixels[((size_t)y * b.width + x) * 4 + c] : 0.0;
                d[((size_t)y * w + x) * 4 + c] = ref_blend_value(va, vb, wa, wb);
            }
}

void plain_scaled(unsigned char *canvas, int cw, const rgba_image &im, int fw, int fh, int x0, int y0) {
    for (int y = 0; y < fh; y++)
        for (int x = 0; x < fw; x++) {
            // Multiplying before dividing keeps the fraction until the final truncation: for 1080
            // rows into 144, row 143 reads source row 143 * 1080 / 144 = 1072. The 64-bit type
            // keeps the product from overflowing.
            int64_t sy = (int64_t)y * im.height / fh, sx = (int64_t)x * im.width / fw;
            if (sy > im.height - 1) sy = im.height - 1;
            if (sx > im.width - 1) sx = im.width - 1;
            memcpy(canvas + (((size_t)y0 + y) * cw + x0 + x) * 4,
                   im.pixels + ((size_t)sy * im.width + sx) * 4, 4);
        }
}

// Copies to the top row of the canvas without bounds checks, so x0 + im.width must not exceed cw.
void plain_place(unsigned char *canvas, int cw, const rgba_image &im, int x0) {
    for (int y = 0; y < im.height; y++)
        for (int x = 0; x < im.width; x++)
            for (int c = 0; c < 4; c++)
                canvas[((size_t)y * cw + x0 + x) * 4 + c] = im.pixels[((size_t)y * im.width + x) * 4 + c];
}

// ---- Variants measured and not kept, for comparison.

// Blend through a per-call table of all 256 x 256 results.
void table_blend(unsigned char *d, const rgba_image &a, const rgba_image &b, int w, int h, double wb,
                 unsigned char *table) {
    double wa = 1.0 - wb;
    // The value from a is the high byte of the index and the value from b the low byte. Filling
    // takes 65536 evaluations whatever the image size, which is one for every 16 output bytes of a
    // W x H blend.
    for (unsigned va = 0; va < 256; va++)
        for (unsigned vb = 0; vb < 256; vb++) table[va * 256 + vb] = plain_byte(vb * wb + va * wa);
    for (int y = 0; y < h; y++) {
        // A row below an image's last one gets a NULL pointer and length 0, so the loops below
        // never read through it.
        const unsigned char *ra = y < a.height ? a.pixels + (size_t)y * a.width * 4 : NULL;
        const unsigned char *rb = y < b.height ? b.pixels + (size_t)y * b.width * 4 : NULL;
        size_t na = ra ? (size_t)a.width * 4 : 0, nb = rb ? (size_t)b.width * 4 : 0;
        // Since this is the smaller length, at most one of the two tail loops runs. Bytes beyond
        // both images are not written and keep what d held.
        size_t both = na < nb ? na : nb;
        unsigned char *o = d + (size_t)y * w * 4;
        for (size_t i = 0; i < both; i++) o[i] = table[(unsigned)ra[i] << 8 | rb[i]];
        // A low index byte of 0 stands for the absent b: 200 from a looks up entry 51200, which
        // holds 200 * wa.
        for (size_t i = both; i < na; i++) o[i] = table[(unsigned)ra[i] << 8];
        for (size_t i = both; i < nb; i++) o[i] = table[rb[i]];
    }
}

// ---- Fixtures: photo-like bytes, deterministic.

std::vector<unsigned char> noise(size_t n, uint32_t seed) {
    std::vector<unsigned char> v(n);
    // A xorshift state of 0 would stay 0 forever. The added 1 rules that out for seed 0, and the
    // seeds used here, 1 to 6, give non-zero states too.
    uint32_t s = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        s ^= s << 13, s ^= s >> 17, s ^= s << 5;
        v[i] = (unsigned char)s;
    }
    return v;
}

enum { W = 1024, H = 256 };

// Takes the pixels of one iteration. Call it after the timing loop, when iterations() gives the
// full count; kIsRate then divides by the measured time.
void set_rate(benchmark::State &state, double pixels) {
    state.counters["MP/s"] = benchmark::Counter(pixels * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

// Overlay of a W x H block over an opaque base; arg 0 translucent ramp at
// opacity 0.7 (the general case), 1 opaque at opacity 1, 2 fully clear.
std::vector<unsigned char> overlay_top(int kind) {
    std::vector<unsigned char> top = noise((size_t)W * H * 4, 2);
    // The ramp runs along each row: column 0 gets 0, column 512 gets 512 * 255 / 1023 = 127, and
    // column 1023 gets 255.
    for (size_t i = 0; i < (size_t)W * H; i++)
        top[i * 4 + 3] = kind == 0 ? (unsigned char)(i % W * 255 / (W - 1)) : kind == 1 ? 255 : 0;
    return top;
}
// The float 0.7f widened to double is slightly below 0.7, the value a float opacity argument would
// give.
double overlay_opacity(int kind) { return kind == 0 ? (double)0.7f : 1.0; }

void BM_overlay_plain(benchmark::State &state) {
    std::vector<unsigned char> base = noise((size_t)W * H * 4, 1), top = overlay_top((int)state.range(0));
    // The noise fills the alpha bytes too, so they are overwritten to make the base opaque.
    for (size_t i = 0; i < (size_t)W * H; i++) base[i * 4 + 3] = 255;
    std::vector<unsigned char> d = base;
    for (auto _ : state) {
        // The overlay changes d, so without this copy each iteration would composite onto the
        // previous result. The copy is timed here and in BM_overlay_span alike.
        memcpy(d.data(), base.data(), d.size());
        plain_overlay(d.data(), top.data(), W * H, overlay_opacity((int)state.range(0)));
        benchmark::ClobberMemory();
    }
    set_rate(state, (double)W * H);
}

void BM_overlay_span(benchmark::State &state) {
    std::vector<unsigned char> base = noise((size_t)W * H * 4, 1), top = overlay_top((int)state.range(0));
    for (size_t i = 0; i < (size_t)W * H; i++) base[i * 4 + 3] = 255;
    std::vector<unsigned char> d = base;
    for (auto _ : state) {
        memcpy(d.data(), base.data(), d.size());
        // The weights are set up inside the loop so that their cost counts, once per image rather
        // than once per row.
        overlay_weights w;
        overlay_weights_init(&w, overlay_opacity((int)state.range(0)));
        for (int r = 0; r < H; r++) overlay_span(d.data() + (size_t)r * W * 4, top.data() + (size_t)r * W * 4, W, &w);
        benchmark::ClobberMemory();
    }
    set_rate(state, (double)W * H);
}

// Blend of a W x H image with one 7/8 as wide and 7/8 as tall, so both
// one-sided spans are in play. Weight 50% takes the integer path, 30% the
// double one.
struct BlendFixture {
    // The buffers must stay declared before a and b, whose initialisers take their addresses. A
    // copied fixture would still point into the original's buffers.
    std::vector<unsigned char> pa = noise((size_t)W * H * 4, 3), pb = noise((size_t)W * H * 4, 4),
                               d = std::vector<unsigned char>((size_t)W * H * 4);
    // a is 1024 x 224 and b is 896 x 256: rows 0 to 223 end in 128 pixels of a alone, and rows 224
    // to 255 have only b.
    rgba_image a = {W, H * 7 / 8, pa.data()}, b = {W * 7 / 8, H, pb.data()};
};

void BM_blend_plain(benchmark::State &state) {
    BlendFixture f;
    for (auto _ : state) {
        plain_blend(f.d.data(), f.a, f.b, W, H, (double)state.range(0) / 100.0);
        benchmark::ClobberMemory();
    }
    set_rate(state, (double)W * H);
}

void BM_blend_table(benchmark::State &state) {
    BlendFixture f;
    // Only the allocation stays outside the timing; table_blend refills the table in every
    // iteration.
    std::vector<unsigned char> table(65536);
    for (auto _ : state) {
        table_blend(f.d.data(), f.a, f.b, W, H, (double)state.range(0) / 100.0, table.data());
        benchmark::ClobberMemory();
    }
    set_rate(state, (double)W * H);
}

void BM_blend_span(benchmark::State &state) {
    BlendFixture f;
    double wb = (double)state.range(0) / 100.0;
    for (auto _ : state) {
        blend_weights w;
        blend_weights_init(&w, 1.0 - wb, wb);
        for (int y = 0; y < H; y++) {
            const unsigned char *ra = y < f.a.height ? f.a.pixels + (size_t)y * f.a.width * 4 : NULL;
            const unsigned char *rb = y < f.b.height ? f.b.pixels + (size_t)y * f.b.width * 4 : NULL;
            size_t na = ra ? (size_t)f.a.width * 4 : 0, nb = rb ? (size_t)f.b.width * 4 : 0;
            size_t both = na < nb ? na : nb;
            unsigned char *o = f.d.data() + (size_t)y * W * 4;
            blend_span(o, ra, rb, both, &w);
            // NULL marks the side without pixels. In row 0, na is 4096 and nb 3584, so the last
            // 512 bytes come from a alone.
            if (na > both) blend_span(o + both, ra + both, NULL, na - both, &w);
            // From row 224 on, both is 0 and this call handles all 3584 bytes of b's row.
            if (nb > both) blend_span(o + both, NULL, rb + both, nb - both, &w);
        }
        benchmark::ClobberMemory();
    }
    set_rate(state, (double)W * H);
}

// One 1920 x 1080 photo into a 256-pixel cell (256 x 144), in output pixels.
void BM_grid_plain(benchmark::State &state) {
    std::vector<unsigned char> src = noise((size_t)1920 * 1080 * 4, 5), canvas((size_t)256 * 256 * 4);
    rgba_image im = {1920, 1080, src.data()};
    for (auto _ : state) {
        // The top offset centres the picture in the cell: (256 - 144) / 2 = 56.
        plain_scaled(canvas.data(), 256, im, 256, 144, 0, 56);
        benchmark::ClobberMemory();
    }
    set_rate(state, 256.0 * 144);
}

// The grid's nearest scaling, as a call makes it: a plan, then its rows.
void BM_grid_scaled(benchmark::State &state) {
    std::vector<unsigned char> src = noise((size_t)1920 * 1080 * 4, 5), canvas((size_t)256 * 256 * 4);
    for (auto _ : state) {
        // Making and freeing the plan is timed along with the rows.
        resample_plan *p = resample_plan_make(RESAMPLE_NEAREST, 1920, 1080, 256, 144);
        // The destination pointer already starts at canvas row 56, so the row range 0 to 144
        // counts from the picture's top. Both strides are in bytes.
        resample_rows(p, src.data(), (size_t)1920 * 4, canvas.data() + (size_t)56 * 256 * 4, 256 * 4, 0, 144);
        resample_plan_free(p);
        benchmark::ClobberMemory();
    }
    set_rate(state, 256.0 * 144);
}

// Four W x H images side by side.
void BM_concat_plain(benchmark::State &state) {
    std::vector<unsigned char> src = noise((size_t)W * H * 4, 6), canvas((size_t)4 * W * H * 4);
    rgba_image im = {W, H, src.data()};
    for (auto _ : state) {
        // The left edges are 0, 1024, 2048 and 3072, so the four copies fill the canvas exactly.
        for (int i = 0; i < 4; i++) plain_place(canvas.data(), 4 * W, im, i * W);
        benchmark::ClobberMemory();
    }
    set_rate(state, 4.0 * W * H);
}

void BM_concat_rows(benchmark::State &state) {
    std::vector<unsigned char> src = noise((size_t)W * H * 4, 6), canvas((size_t)4 * W * H * 4);
    for (auto _ : state) {
        for (int i = 0; i < 4; i++) place_rows(canvas.data(), 4 * W, src.data(), W, H, i * W, 0);
        benchmark::ClobberMemory();
    }
    set_rate(state, 4.0 * W * H);
}

}  // namespace

BENCHMARK(BM_overlay_plain)->ArgName("kind")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_overlay_span)->ArgName("kind")->Arg(0)->Arg(1)->Arg(2);
// The three blend benchmarks take the same percentages, so their rates compare directly for each
// weight.
BENCHMARK(BM_blend_plain)->ArgName("weight%")->Arg(50)->Arg(30);
BENCHMARK(BM_blend_table)->ArgName("weight%")->Arg(50)->Arg(30);
BENCHMARK(BM_blend_span)->ArgName("weight%")->Arg(50)->Arg(30);
BENCHMARK(BM_grid_plain);
BENCHMARK(BM_grid_scaled);
BENCHMARK(BM_concat_plain);
BENCHMARK(BM_concat_rows);

BENCHMARK_MAIN();
