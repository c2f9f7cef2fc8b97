// Helpers for tests that call the _ex forms: inputs from paths, encoded
// bytes and raw pixels, default options, and memory outputs taken over by
// the test. Included after support.h.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support.h"

inline quiltra_image from_path(const std::string &p) { return quiltra_image{p.c_str(), NULL, 0, 0, 0, 0}; }
inline quiltra_image from_bytes(const std::string &b) { return quiltra_image{NULL, b.data(), b.size(), 0, 0, 0}; }
inline quiltra_image from_bytes(const std::vector<uint8_t> &b) {
    return quiltra_image{NULL, b.data(), b.size(), 0, 0, 0};
}
// Raw 8-bit RGBA pixels, rows packed.
inline quiltra_image raw(const Image &im) {
    return quiltra_image{NULL, im.pixels.data(), im.pixels.size(), im.width, im.height, 0};
}
inline quiltra_image from_pixels(const Image &im) { return raw(im); }

// All-zero options of today's size.
inline quiltra_options options() {
    quiltra_options o{};
    o.size = sizeof o;
    return o;
}

// Options with a background (and flatten), or with the encoder's settings.
inline quiltra_options options_with(uint32_t background, int flatten = 0) {
    quiltra_options o{};
    o.size = sizeof o;
    o.background = background;
    o.flatten = flatten;
    return o;
}

inline quiltra_options encoder(int quality, int effort) {
    quiltra_options o{};
    o.size = sizeof o;
    o.jpeg_quality = quality, o.png_effort = effort;
    return o;
}

// A memory output of the format (0: the call's own choice).
inline quiltra_output memory(int format) { return quiltra_output{NULL, format, NULL, 0, 0, 0}; }

// Runs a call writing RGBA to memory: the canvas, or an empty image after a
// failure recorded in the test. A success leaves no error behind.
inline Image run(const std::function<int(quiltra_output *)> &call) {
    quiltra_output out = memory(QUILTRA_FORMAT_RGBA);
    if (!call(&out)) {
        ADD_FAILURE() << "call failed: " << last_error();
        return Image{};
    }
    EXPECT_EQ(quiltra_last_error_code(), QUILTRA_OK);
    EXPECT_EQ(last_error(), "");
    const uint8_t *p = (const uint8_t *)out.data;
    Image im{out.width, out.height, Pixels(p, p + out.size)};
    quiltra_free(out.data);
    return im;
}

// A memory output's block, taken over by the test.
struct Block {
    std::vector<uint8_t> bytes;
    int width = 0, height = 0;
};

inline Block take(quiltra_output &out) {
    Block b;
    b.bytes.assign((uint8_t *)out.data, (uint8_t *)out.data + out.size);
    b.width = out.width, b.height = out.height;
    quiltra_free(out.data);
    out.data = NULL;
    return b;
}

inline Image as_image(const Block &b) {
    Image im{b.width, b.height, b.bytes};
    EXPECT_EQ(b.bytes.size(), (size_t)b.width * b.height * 4);
    return im;
}

// A solid image of the colour 0xRRGGBBAA.
inline Image fill(int w, int h, uint32_t c) {
    return solid(w, h, c >> 24, c >> 16 & 255, c >> 8 & 255, c & 255);
}

// Copies src into dst at (x, y), cutting what falls outside dst.
inline void paste_clipped(Image &dst, const Image &src, int x, int y) {
    for (int r = 0; r < src.height; r++)
        for (int k = 0; k < src.width; k++)
            if (x + k >= 0 && x + k < dst.width && y + r >= 0 && y + r < dst.height)
                memcpy(dst.at(x + k, y + r), src.at(k, r), 4);
}

// Nearest-neighbour sampling as the rule states it: output (x, y) is
// source pixel (x w / tw, y h / th), divisions truncating.
inline Image nearest_reference(const Image &src, int tw, int th) {
    Image out = fill(tw, th, 0);
    for (int y = 0; y < th; y++)
        for (int x = 0; x < tw; x++) memcpy(out.at(x, y), src.at(x * src.width / tw, y * src.height / th), 4);
    return out;
}

// Pixels with every kind of alpha, from a seed.
inline Image varied(int w, int h, unsigned seed) {
    Image im = pattern(w, h);
    for (size_t i = 0; i < im.pixels.size(); i++) im.pixels[i] = (uint8_t)(im.pixels[i] * 37 + seed * 101 + i * 13);
    for (size_t i = 3; i < im.pixels.size(); i += 16) im.pixels[i] = 0;
    for (size_t i = 7; i < im.pixels.size(); i += 16) im.pixels[i] = 255;
    return im;
}
