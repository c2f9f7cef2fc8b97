// The overlay and blend spans at every level of cpu.h this machine runs,
// against the rules of tests/reference.h: every alpha pair, every byte
// pair, spans of every length up to a few chunks. The public calls (in
// tests/test_exact.cpp) run only the machine's best level.
#include "reference.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "cpu.h"
#include "kernels.h"

namespace {

const int kLevels[] = {KERNEL_SCALAR, KERNEL_SSE2, KERNEL_AVX2};
const double kWeights[] = {0.0, 1.0, 0.5, 0.45, 0.75, 0.7, 0.3, 0.25, 0.1, 0.999};

TEST(Kernels, OverlaySpansGiveTheRuleAtEveryLevel) {
    // Row y of the canvas has alpha y, column x of the top alpha x; the
    // spans are cut into lengths 1..37 so the chunk tails are met too.
    std::vector<uint8_t> canvas(256 * 256 * 4), top(256 * 256 * 4);
    for (int y = 0; y < 256; y++)
        for (int x = 0; x < 256; x++) {
            uint8_t *d = &canvas[(size_t)(y * 256 + x) * 4], *s = &top[(size_t)(y * 256 + x) * 4];
            for (int c = 0; c < 3; c++) d[c] = (uint8_t)(x * 7 + y * 13 + c * 85), s[c] = (uint8_t)(x * 3 + y * 29 + c * 101);
            d[3] = (uint8_t)y, s[3] = (uint8_t)x;
        }
    for (int level : kLevels) {
        if (!cpu_runs(level)) continue;
        for (double opacity : kWeights) {
            overlay_weights w;
            overlay_weights_init(&w, opacity);
            std::vector<uint8_t> got = canvas, want = canvas;
            for (size_t i = 0; i < 256 * 256; i++) ref_overlay_pixel(&want[i * 4], &top[i * 4], opacity);
            for (size_t at = 0, len = 1; at < 256 * 256; at += len, len = len % 37 + 1) {
                size_t n = at + len > 256 * 256 ? 256 * 256 - at : len;
                ASSERT_EQ(overlay_span_using(level, &got[at * 4], &top[at * 4], (int)n, &w), 1);
            }
            EXPECT_TRUE(got == want) << "level " << level << ", opacity " << opacity;
        }
    }
    EXPECT_EQ(overlay_span_using(-1, canvas.data(), top.data(), 1, nullptr), 0);
}

TEST(Kernels, BlendSpansGiveTheRuleAtEveryLevel) {
    // a's bytes count up, b's count up 256 times slower: every pair meets.
    std::vector<uint8_t> a(65536), b(65536);
    for (size_t i = 0; i < 65536; i++) a[i] = (uint8_t)i, b[i] = (uint8_t)(i >> 8);
    for (int level : kLevels) {
        if (!cpu_runs(level)) continue;
        for (double wb : kWeights) {
            blend_weights w;
            blend_weights_init(&w, 1.0 - wb, wb);
            std::vector<uint8_t> both(65536), only_a(65536), only_b(65536);
            ASSERT_EQ(blend_span_using(level, both.data(), a.data(), b.data(), 65536, &w), 1);
            ASSERT_EQ(blend_span_using(level, only_a.data(), a.data(), nullptr, 65536, &w), 1);
            ASSERT_EQ(blend_span_using(level, only_b.data(), nullptr, b.data(), 65536, &w), 1);
            for (size_t i = 0; i < 65536; i++) {
                ASSERT_EQ(both[i], ref_blend_value(a[i], b[i], 1.0 - wb, wb)) << "level " << level << " at " << i;
                ASSERT_EQ(only_a[i], ref_blend_value(a[i], 0, 1.0 - wb, wb)) << "level " << level << " at " << i;
                ASSERT_EQ(only_b[i], ref_blend_value(0, b[i], 1.0 - wb, wb)) << "level " << level << " at " << i;
            }
        }
    }
}

}  // namespace
