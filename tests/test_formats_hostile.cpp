// Hostile WebP, GIF, HEIC and AVIF files: each made in the test by cutting
// or patching a small valid file, each giving the module's documented
// reason (and, in the sanitizer build, nothing leaked). The valid files
// come from the library's own WebP encoder, hand-written GIF bytes and
// libheif's encoder, so no tool is needed.
#include "formats_support.h"

#include <functional>

#include "gif_guard.h"
#include "heif.h"
#include "codec.h"
#include "guard.h"
#include "load.h"
#include "webp.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The decoders' budget in these tests: 64 MiB of RGBA.
const size_t k_budget = 64u << 20;

// Decodes with the format's module; "" on success, else the reason.
enum Format { WEBP, GIF, HEIF };
std::string reason_of(Format f, const Bytes &b) {
    int w = 0, h = 0;
    const char *why = NULL;
    unsigned char *p = NULL;
    if (f == WEBP) p = webp_decode(b.data(), b.size(), k_budget, &w, &h, &why);
    if (f == HEIF) p = heif_decode_bytes(b.data(), b.size(), k_budget, &w, &h, &why);
    if (f == GIF) {
        uint64_t sw = 0, sh = 0;
        why = guard_gif(b.data(), b.size(), &sw, &sh);
        decode_guard g = {NULL, 0, sw, sh};
        if (!why) p = codec_decode(b.data(), (int)b.size(), decode_budget(&g, b.size()), &w, &h, &why);
    }
    free(p);
    return p ? "" : why ? why : "(no reason)";
}

void put_le16(Bytes &b, size_t at, unsigned v) { b[at] = (uint8_t)v, b[at + 1] = (uint8_t)(v >> 8); }
void put_le24(Bytes &b, size_t at, unsigned v) { put_le16(b, at, v), b[at + 2] = (uint8_t)(v >> 16); }
void put_le32(Bytes &b, size_t at, uint32_t v) { put_le16(b, at, v & 0xFFFF), put_le16(b, at + 2, v >> 16); }
void put_be32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (24 - 8 * i));
}
Bytes cut(Bytes b, size_t n) { return b.resize(std::min(n, b.size())), b; }
// A box's 32-bit size, at its start.
size_t be_size(const Bytes &b, size_t at) {
    return (size_t)b[at] << 24 | (size_t)b[at + 1] << 16 | (size_t)b[at + 2] << 8 | b[at + 3];
}

// Where the last box or chunk of that name stands.
size_t find(const Bytes &b, const char *tag) {
    std::string s(b.begin(), b.end());
    size_t at = s.rfind(tag);
    EXPECT_NE(at, std::string::npos) << tag;
    return at;
}

// ---- WebP: a lossless 8 x 8 still from the library's encoder, and an
// animation built around its bitstream.

Bytes webp_still() {
    Image im = pattern(8, 8);
    Bytes out;
    webp_settings s = {0, 1};
    int err = 0;
    webp_encode(8, 8, im.pixels.data(), &s,
                [](void *c, const unsigned char *d, size_t n) { ((Bytes *)c)->insert(((Bytes *)c)->end(), d, d + n); },
                &out, &err);
    return out;
}

void append(Bytes &b, const char *tag, const Bytes &data) {
    b.insert(b.end(), tag, tag + 4);
    size_t at = b.size();
    b.resize(at + 4);
    put_le32(b, at, (uint32_t)data.size());
    b.insert(b.end(), data.begin(), data.end());
    if (data.size() & 1) b.push_back(0);
}

// RIFF/WEBP with VP8X (animation), ANIM and the given frames of the
// still's VP8L chunk at (0, 0); canvas w x h.
Bytes webp_animation(int frames, unsigned w, unsigned h) {
    Bytes still = webp_still(), body = {'W', 'E', 'B', 'P'}, vp8x(10, 0), anim(6, 0);
    vp8x[0] = 0x02;
    put_le24(vp8x, 4, w - 1), put_le24(vp8x, 7, h - 1);
    append(body, "VP8X", vp8x);
    append(body, "ANIM", anim);
    Bytes frame(16, 0);
    put_le24(frame, 6, 7), put_le24(frame, 9, 7), put_le24(frame, 12, 100);
    frame.insert(frame.end(), still.begin() + 12, still.end());  // the VP8L chunk whole
    for (int i = 0; i < frames; i++) append(body, "ANMF", frame);
    Bytes file(8 + body.size(), 0);
    memcpy(file.data(), "RIFF", 4);
    put_le32(file, 4, (uint32_t)body.size());
    memcpy(file.data() + 8, body.data(), body.size());
    return file;
}

// ---- GIF: a 2 x 2 picture of a 2-colour global table, LZW size 2.

Bytes gif_file() {
    return {'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, 0x80, 0, 0,  // screen, global table of 2
            0, 0, 0, 255, 255, 255,                                  // black, white
            0x21, 0xF9, 4, 1, 0, 0, 1, 0,                            // transparent index 1
            0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0,                         // image 2 x 2 at 0, 0
            2, 3, 0x44, 0x02, 0x05, 0,                               // LZW: clear 0 1 1 0 end
            0x3B};
}
// Where the image descriptor, the LZW code size and the trailer stand.
const size_t k_gif_descriptor = 27, k_gif_lzw = 37, k_gif_trailer = 43;

// ---- HEIF: a 16 x 8 HEVC image from libheif's encoder.

Bytes heif_file(heif_compression_format format = heif_compression_HEVC, bool alpha = true) {
    Image im = pattern(16, 8);
    return encode_heif(im, 1, format, alpha);
}

// The file with every image of its size (the primary grid and its alpha
// grid; not the 64 x 64 tiles) declaring side x side in its ispe box.
Bytes heif_sides(uint32_t side) {
    Bytes b = heif_file();
    static const uint8_t own[8] = {0, 0, 0, 16, 0, 0, 0, 8};
    for (size_t at = 0; at + 16 <= b.size(); at++)
        if (!memcmp(&b[at], "ispe", 4) && !memcmp(&b[at + 8], own, 8))
            put_be32(b, at + 8, side), put_be32(b, at + 12, side);
    return b;
}

// The file with every grid item (stored in idat by libheif's writer: 8
// bytes each, 16-bit sides) declaring an output of side x side.
Bytes heif_grid_sides(unsigned side) {
    Bytes b = heif_file();
    size_t at = find(b, "idat") + 4, end = at - 8 + be_size(b, at - 8);
    for (; at + 8 <= end; at += 8) {
        b[at + 4] = (uint8_t)(side >> 8), b[at + 5] = (uint8_t)side;
        b[at + 6] = (uint8_t)(side >> 8), b[at + 7] = (uint8_t)side;
    }
    return b;
}

struct HostileCase {
    const char *name;
    Format format;
    std::function<Bytes()> make;
    const char *reason;
};

const HostileCase k_cases[] = {
    // WebP
    {"webp_valid", WEBP, webp_still, ""},
    {"webp_truncated_half", WEBP, [] { Bytes b = webp_still(); return cut(b, b.size() / 2); }, "truncated"},
    {"webp_truncated_header", WEBP, [] { return cut(webp_still(), 10); }, "truncated"},
    {"webp_riff_size_past_end", WEBP, [] { Bytes b = webp_still(); put_le32(b, 4, 1 << 20); return b; }, "truncated"},
    {"webp_chunk_size_past_riff", WEBP, [] { Bytes b = webp_still(); put_le32(b, 16, 0xFFFFFFF0u); return b; },
     "bad container"},
    {"webp_bitstream_garbage", WEBP, [] { Bytes b = webp_still(); for (size_t i = 25; i < b.size(); i++) b[i] = 0xFF; return b; },
     "bitstream error"},
    {"webp_huge_declared_sides", WEBP, [] {
         // The VP8L header's 14-bit sides, both at their largest.
         Bytes b = webp_still();
         uint32_t v = 16383u | 16383u << 14 | (uint32_t)(b[24] >> 4) << 28;
         put_le32(b, 21, v);
         return b;
     }, "too large"},
    {"webp_animation_valid", WEBP, [] { return webp_animation(2, 8, 8); }, ""},
    {"webp_animation_zero_frames", WEBP, [] { return webp_animation(0, 8, 8); }, "bad container"},
    {"webp_animation_huge_canvas", WEBP, [] { return webp_animation(1, 16000, 16000); }, "too large"},
    {"webp_animation_canvas_past_limit", WEBP, [] { return webp_animation(1, 1u << 24, 8); }, "too large"},
    {"webp_animation_frame_outside", WEBP, [] { return webp_animation(1, 4, 4); }, "bad container"},
    // GIF
    {"gif_valid", GIF, gif_file, ""},
    {"gif_signature", GIF, [] { Bytes b = gif_file(); b[4] = '8'; return b; }, "bad signature"},
    {"gif_truncated_screen", GIF, [] { return cut(gif_file(), 10); }, "truncated"},
    {"gif_truncated_table", GIF, [] { return cut(gif_file(), 16); }, "truncated"},
    {"gif_truncated_extension", GIF, [] { return cut(gif_file(), 22); }, "truncated"},
    {"gif_truncated_descriptor", GIF, [] { return cut(gif_file(), k_gif_descriptor + 5); }, "truncated"},
    {"gif_truncated_data", GIF, [] { return cut(gif_file(), k_gif_lzw + 3); }, "truncated"},
    {"gif_no_terminator", GIF, [] { return cut(gif_file(), k_gif_trailer - 1); }, "truncated"},
    {"gif_sub_block_past_end", GIF, [] { Bytes b = gif_file(); b[k_gif_lzw + 1] = 200; return b; }, "truncated"},
    {"gif_zero_screen", GIF, [] { Bytes b = gif_file(); put_le16(b, 6, 0); return b; }, "bad logical screen"},
    {"gif_huge_screen", GIF, [] { Bytes b = gif_file(); put_le16(b, 6, 65535), put_le16(b, 8, 65535); return b; },
     "too large"},
    {"gif_screen_without_data", GIF, [] { Bytes b = gif_file(); put_le16(b, 6, 20000), put_le16(b, 8, 20000); return b; },
     "too little data"},
    {"gif_frame_without_data", GIF, [] {
         Bytes b = gif_file();
         put_le16(b, 6, 5000), put_le16(b, 8, 10);
         put_le16(b, k_gif_descriptor + 5, 5000), put_le16(b, k_gif_descriptor + 7, 10);
         return b;
     }, "too little data"},
    {"gif_zero_frames", GIF, [] { Bytes b = cut(gif_file(), 19); b.push_back(0x3B); return b; }, "no frames"},
    {"gif_frame_outside_screen", GIF, [] { Bytes b = gif_file(); put_le16(b, k_gif_descriptor + 1, 1); return b; },
     "bad image descriptor"},
    {"gif_no_colour_table", GIF, [] {
         Bytes b = gif_file();
         b[10] = 0;
         b.erase(b.begin() + 13, b.begin() + 19);
         return b;
     }, "missing colour table"},
    {"gif_lzw_size_0", GIF, [] { Bytes b = gif_file(); b[k_gif_lzw] = 0; return b; }, "bad LZW code size"},
    {"gif_lzw_size_12", GIF, [] { Bytes b = gif_file(); b[k_gif_lzw] = 12; return b; }, "bad LZW code size"},
    {"gif_control_size_5", GIF, [] { Bytes b = gif_file(); b[21] = 5; return b; }, "bad extension"},
    {"gif_unknown_block", GIF, [] { Bytes b = gif_file(); b[19] = 0x99; return b; }, "unknown block"},
    {"gif_no_clear_code", GIF, [] { Bytes b = gif_file(); b[k_gif_lzw + 2] = 0x00; return b; }, "no clear code"},
    // HEIC
    {"heic_valid", HEIF, [] { return heif_file(); }, ""},
    {"heic_truncated_half", HEIF, [] { Bytes b = heif_file(); return cut(b, b.size() / 2); }, "invalid file"},
    {"heic_truncated_ftyp", HEIF, [] { return cut(heif_file(), 12); }, "invalid file"},
    {"heic_box_size_past_end", HEIF, [] { Bytes b = heif_file(); put_be32(b, find(b, "meta") - 4, 0x7FFFFFF0u); return b; },
     "invalid file"},
    {"heic_huge_declared_sides", HEIF, [] { return heif_sides(60000); }, "too large"},
    {"heic_sides_past_budget", HEIF, [] { return heif_sides(20000); }, "too large"},
    {"heic_grid_output_huge", HEIF, [] { return heif_grid_sides(60000); }, "too large"},
    {"heic_grid_output_past_budget", HEIF, [] { return heif_grid_sides(20000); }, "too large"},
    {"heic_grid_tile_of_unknown_type", HEIF, [] {
         // The grid's tile retyped: libheif itself would assert and abort.
         Bytes b = heif_file();
         std::string s(b.begin(), b.end());
         size_t at = s.find("hvc1", s.find("iinf"));
         memcpy(&b[at], "hvcX", 4);
         return b;
     }, "invalid file"},
    {"heic_no_primary_image", HEIF, [] { Bytes b = heif_file(); size_t at = find(b, "pitm") + 8; b[at] = 0x7F, b[at + 1] = 0x7F; return b; },
     "invalid file"},
    {"heic_coded_data_garbage", HEIF, [] {
         Bytes b = heif_file();
         for (size_t i = find(b, "mdat") + 4; i < b.size(); i++) b[i] = 0x5A;
         return b;
     }, "invalid file"},
    // AVIF
    {"avif_valid", HEIF, [] { return heif_file(heif_compression_AV1); }, ""},
    {"avif_extent_past_end", HEIF, [] {
         // The image item's one extent (iloc version 0, 4-byte offset,
         // length and base offset) given a length past the end of the file.
         Bytes b = heif_file(heif_compression_AV1, false);
         size_t at = find(b, "iloc");
         b[at + 26] = 1;
         return b;
     }, "truncated"},
    {"avif_empty_extent", HEIF, [] {
         // The same extent of length 0: the decoder gets no data.
         Bytes b = heif_file(heif_compression_AV1, false);
         size_t at = find(b, "iloc");
         put_be32(b, at + 26, 0);
         return b;
     }, "decoder error"},
    {"avif_overlay_primary", HEIF, [] {
         // The primary item retyped as an overlay, whose canvas libheif
         // would allocate at any size its data declares.
         Bytes b = heif_file(heif_compression_AV1, false);
         size_t at = find(b, "av01");
         memcpy(&b[at], "iovl", 4);
         return b;
     }, "unsupported feature"},
    {"avif_truncated_data", HEIF, [] { Bytes b = heif_file(heif_compression_AV1); return cut(b, b.size() - 10); },
     "truncated"},
};

class FormatsHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(FormatsHostile, GivesTheDocumentedReason) {
    const HostileCase &c = GetParam();
    Bytes b = c.make();
    ASSERT_FALSE(b.empty()) << "no fixture (libheif without an HEVC encoder?)";
    EXPECT_EQ(reason_of(c.format, b), c.reason);
}

INSTANTIATE_TEST_SUITE_P(Files, FormatsHostile, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<HostileCase> &i) { return std::string(i.param.name); });

// Every cut of the valid files fails with a reason and no crash or leak;
// only the whole file (and, for GIF, any cut after the image's data)
// decodes.
TEST(FormatsHostileCuts, EveryLength) {
    struct { Format f; Bytes b; size_t decodes_from; } files[] = {
        {WEBP, webp_still(), 0}, {WEBP, webp_animation(2, 8, 8), 0}, {GIF, gif_file(), k_gif_trailer},
        {HEIF, heif_file(), 0}, {HEIF, heif_file(heif_compression_AV1), 0}};
    for (auto &file : files) {
        ASSERT_FALSE(file.b.empty());
        size_t whole = file.b.size(), from = file.decodes_from ? file.decodes_from : whole;
        for (size_t n = 1; n <= whole; n++) {
            std::string why = reason_of(file.f, cut(file.b, n));
            if (n >= from) EXPECT_EQ(why, "") << "format " << file.f << " cut at " << n;
            else EXPECT_NE(why, "") << "format " << file.f << " cut at " << n << " of " << whole;
        }
    }
}

}  // namespace
