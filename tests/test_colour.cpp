// ICC conversion (src/colour.h): a pixel table against Little CMS called
// directly with the documented rule, Adobe RGB against the colour
// formulae, the same bytes in any runs and on any threads, profiles that
// are ignored with the pixels kept, and ImageMagick's -profile result.
#include "meta_support.h"

#include <thread>

#include "colour.h"

namespace {

// Every 17th level of each channel, with alpha stepping through its range
// so alpha is seen to be copied whatever the colour.
Pixels colour_table() {
    Pixels px;
    int i = 0;
    for (int r = 0; r < 256; r += 17)
        for (int g = 0; g < 256; g += 17)
            for (int b = 0; b < 256; b += 17, i++)
                px.insert(px.end(), {(uint8_t)r, (uint8_t)g, (uint8_t)b, (uint8_t)(i * 37)});
    return px;
}

// The documented rule, spelled out with Little CMS's own calls; to its
// sRGB when to is empty.
Pixels direct_lcms(const Bytes &profile, const Pixels &in, const Bytes &to = "") {
    cmsHPROFILE src = cmsOpenProfileFromMem(profile.data(), (cmsUInt32Number)profile.size());
    cmsHPROFILE dst = to.empty() ? cmsCreate_sRGBProfile() : cmsOpenProfileFromMem(to.data(), (cmsUInt32Number)to.size());
    cmsHTRANSFORM t = cmsCreateTransform(src, TYPE_RGBA_8, dst, TYPE_RGBA_8, INTENT_PERCEPTUAL,
                                         cmsFLAGS_NOCACHE | cmsFLAGS_COPY_ALPHA);
    Pixels out(in.size());
    EXPECT_NE(t, nullptr);
    if (t) cmsDoTransform(t, in.data(), out.data(), (cmsUInt32Number)(in.size() / 4));
    if (t) cmsDeleteTransform(t);
    cmsCloseProfile(src), cmsCloseProfile(dst);
    return out;
}

Pixels to_srgb(const Bytes &profile, Pixels px, int *result = nullptr) {
    int r = colour_to_srgb((const unsigned char *)profile.data(), profile.size(), px.data(), (int)(px.size() / 4), 1);
    if (result) *result = r;
    return px;
}

TEST(Colour, MatchesLittleCmsCalledDirectly) {
    std::vector<std::pair<std::string, Bytes>> profiles = {
        {"Adobe RGB made here", adobe_profile()},
        {"wide gamut made here, tabulated curves", rgb_profile(0.7347, 0.2653, 0.1152, 0.8264, 0.1566, 0.0177, 1.8, 1024)},
        {"sRGB made here", srgb_profile()},
    };
    for (const char *name : {"compatibleWithAdobeRGB1998.icc", "AdobeRGB1998.icc", "ProPhotoRGB.icc", "sRGB.icc"}) {
        Bytes p = system_profile(name);
        if (p.empty()) printf("%s not installed: its case did not run\n", name);
        else profiles.push_back({name, p});
    }
    Pixels table = colour_table();
    for (auto &[name, profile] : profiles) {
        int r = 0;
        Pixels got = to_srgb(profile, table, &r);
        ASSERT_EQ(r, COLOUR_OK) << name;
        EXPECT_EQ(got, direct_lcms(profile, table)) << name;
        for (size_t i = 3; i < table.size(); i += 4) ASSERT_EQ(got[i], table[i]) << name << ": alpha copied";
    }
    // A few values pinned for the profile made here, so that a change of
    // Little CMS's arithmetic shows: black, white and grey stay, and a
    // saturated Adobe green leaves sRGB's gamut; mid grey lightens by one
    // level, sRGB's curve lying below a pure 2.2 gamma there.
    Pixels pins = {0, 0, 0, 255, 255, 255, 255, 0, 128, 128, 128, 9, 0, 255, 0, 255};
    Pixels got = to_srgb(adobe_profile(), pins);
    EXPECT_EQ(Pixels(got.begin(), got.begin() + 12), Pixels({0, 0, 0, 255, 255, 255, 255, 0, 129, 129, 129, 9}));
    EXPECT_EQ(got[12], 0);
    EXPECT_EQ(got[13], 255);
    EXPECT_EQ(got[14], 0);
}

// sRGB's encoding of a linear value.
double srgb_encode(double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * pow(v, 1 / 2.4) - 0.055; }

TEST(Colour, AdobeToSrgbAgreesWithTheFormulae) {
    // Adobe RGB (1998) to XYZ, and XYZ to linear sRGB, both for D65 white.
    const double to_xyz[3][3] = {{0.5767309, 0.1855540, 0.1881852}, {0.2973769, 0.6273491, 0.0752741},
                                 {0.0270343, 0.0706872, 0.9911085}};
    const double to_srgb_linear[3][3] = {{3.2404542, -1.5371385, -0.4985314}, {-0.9692660, 1.8760108, 0.0415560},
                                         {0.0556434, -0.2040259, 1.0572252}};
    Pixels table = colour_table();
    Pixels got = to_srgb(adobe_profile(), table);
    int compared = 0, worst = 0;
    for (size_t i = 0; i < table.size(); i += 4) {
        double lin[3], xyz[3] = {0, 0, 0}, out[3] = {0, 0, 0};
        for (int c = 0; c < 3; c++) lin[c] = pow(table[i + c] / 255.0, 563.0 / 256.0);
        for (int r = 0; r < 3; r++)
            for (int c = 0; c < 3; c++) xyz[r] += to_xyz[r][c] * lin[c];
        bool inside = true;
        for (int r = 0; r < 3; r++) {
            for (int c = 0; c < 3; c++) out[r] += to_srgb_linear[r][c] * xyz[c];
            inside = inside && out[r] >= 0 && out[r] <= 1;
        }
        if (!inside) continue;  // out of sRGB's gamut: clipped, not compared
        for (int c = 0; c < 3; c++) {
            int want = (int)lround(255 * srgb_encode(out[c]));
            worst = std::max(worst, abs(got[i + c] - want));
        }
        compared++;
    }
    EXPECT_GT(compared, 1000);
    EXPECT_LE(worst, 1);
}

TEST(Colour, SameBytesInAnyRunsAndOnAnyThreads) {
    Bytes profile = system_profile("compatibleWithAdobeRGB1998.icc");
    if (profile.empty()) profile = adobe_profile();
    Image im = pattern(251, 67);  // odd sides, every pixel different
    for (size_t i = 0; i < im.pixels.size(); i++) im.pixels[i] = (uint8_t)(im.pixels[i] * 7 + i / 13);
    size_t count = im.pixels.size() / 4;
    colour_transform *t = nullptr;
    ASSERT_EQ(colour_open((const unsigned char *)profile.data(), profile.size(), nullptr, 0, &t), COLOUR_OK);
    Pixels whole = im.pixels;
    colour_apply(t, whole.data(), count);
    // One pixel at a time, in runs of uneven lengths, and four threads
    // sharing the transform over interleaved bands.
    Pixels single = im.pixels, runs = im.pixels, threaded = im.pixels;
    for (size_t i = 0; i < count; i++) colour_apply(t, single.data() + i * 4, 1);
    for (size_t at = 0, n = 1; at < count; at += n, n = n * 3 % 1000 + 1) colour_apply(t, runs.data() + at * 4, std::min(n, count - at));
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; k++)
        threads.emplace_back([&, k] {
            for (int row = k; row < im.height; row += 4) colour_apply(t, threaded.data() + (size_t)row * im.width * 4, (size_t)im.width);
        });
    for (std::thread &th : threads) th.join();
    colour_close(t);
    EXPECT_EQ(single, whole);
    EXPECT_EQ(runs, whole);
    EXPECT_EQ(threaded, whole);
    EXPECT_NE(whole, im.pixels);
    // And a transform of its own, as colour_to_srgb makes.
    EXPECT_EQ(to_srgb(profile, im.pixels), whole);
}

TEST(Colour, ConvertsBetweenProfiles) {
    Bytes adobe = adobe_profile(), srgb = srgb_profile();
    Pixels table = colour_table();
    // To the sRGB profile as bytes: the same as to the built-in one.
    Pixels via_bytes = table;
    colour_transform *t = nullptr;
    ASSERT_EQ(colour_open((const unsigned char *)adobe.data(), adobe.size(), (const unsigned char *)srgb.data(),
                          srgb.size(), &t),
              COLOUR_OK);
    colour_apply(t, via_bytes.data(), table.size() / 4);
    colour_close(t);
    EXPECT_EQ(via_bytes, to_srgb(adobe, table));
    // sRGB into Adobe RGB, as Little CMS does it.
    Pixels into = table;
    ASSERT_EQ(colour_open((const unsigned char *)srgb.data(), srgb.size(), (const unsigned char *)adobe.data(),
                          adobe.size(), &t),
              COLOUR_OK);
    colour_apply(t, into.data(), table.size() / 4);
    colour_close(t);
    EXPECT_NE(into, table);
    EXPECT_EQ(into, direct_lcms(srgb, table, adobe));
}

// An RGB monitor profile whose only tag is an A2B0 lut16 table of 255
// grid points: Little CMS would need about 100 MB for its table, which
// the file does not hold.
Bytes clut_bomb() {
    Bytes tag = "mft2" + Bytes(4, '\0') + Bytes("\3\3\xFF\0", 4);
    for (int i = 0; i < 9; i++) tag += i % 4 == 0 ? Bytes("\0\1\0\0", 4) : Bytes(4, '\0');  // identity matrix
    tag += Bytes("\0\2\0\2", 4) + Bytes(64, '\0');
    Bytes p = srgb_profile().substr(0, 128);
    p.replace(12, 4, "mntr"), p.replace(16, 4, "RGB "), p.replace(20, 4, "XYZ ");
    uint32_t offset = 128 + 4 + 12, size = (uint32_t)(offset + tag.size());
    Bytes be;
    put32o(be, size, true);
    p.replace(0, 4, be);
    Bytes dir;
    put32o(dir, 1, true), dir += "A2B0", put32o(dir, offset, true), put32o(dir, (uint32_t)tag.size(), true);
    return p + dir + tag;
}

TEST(Colour, IgnoredProfilesKeepThePixels) {
    Bytes adobe = adobe_profile();
    auto patched = [&](size_t at, const Bytes &b) { Bytes s = adobe; return s.replace(at, b.size(), b); };
    auto be = [](uint32_t v) { Bytes s; put32o(s, v, true); return s; };
    uint32_t tags = get32o(adobe, 128, true);
    Bytes device_link;
    {
        cmsHPROFILE a = cmsOpenProfileFromMem(adobe.data(), (cmsUInt32Number)adobe.size()), s = cmsCreate_sRGBProfile();
        cmsHTRANSFORM x = cmsCreateTransform(a, TYPE_RGB_8, s, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
        device_link = save_profile(cmsTransform2DeviceLink(x, 4.3, 0));
        cmsDeleteTransform(x), cmsCloseProfile(a), cmsCloseProfile(s);
    }
    Bytes garbage_tags = adobe;
    for (size_t i = 132 + 12 * tags; i < garbage_tags.size(); i++) garbage_tags[i] = (char)(i * 131);
    Bytes huge = be(16 << 20) + adobe.substr(4) + Bytes((16 << 20) - adobe.size(), '\0');
    const std::pair<const char *, Bytes> cases[] = {
        {"CMYK", cmyk_profile()},
        {"grey", gray_profile()},
        {"Lab", save_profile(cmsCreateLab4Profile(NULL))},
        {"device link", device_link},
        {"empty", ""},
        {"131 bytes", adobe.substr(0, 131)},
        {"cut short", adobe.substr(0, adobe.size() - 1)},
        {"declared size 0", patched(0, be(0))},
        {"no acsp", patched(36, "xxxx")},
        {"version 5", patched(8, "\5")},
        {"class abstract", patched(12, "abst")},
        {"tag count beyond the file", patched(128, be(0x10000000))},
        {"tag past the declared size", patched(132 + 8, be(0xFFFFFF00u))},
        {"tag inside the tag table", patched(132 + 4, be(128))},
        {"garbage tag data", garbage_tags},
        {"16 MiB", huge},
        {"a table needing 100 MB", clut_bomb()},
    };
    Pixels table = colour_table();
    for (auto &[what, profile] : cases) {
        int r = -2;
        EXPECT_EQ(to_srgb(profile, table, &r), table) << what;
        EXPECT_EQ(r, COLOUR_IGNORED) << what;
        colour_transform *t = (colour_transform *)1;
        EXPECT_EQ(colour_open((const unsigned char *)adobe.data(), adobe.size(), (const unsigned char *)profile.data(),
                              profile.size(), &t),
                  COLOUR_IGNORED)
            << what << " as the destination";
        EXPECT_EQ(t, nullptr);
    }
    EXPECT_TRUE(colour_profile_usable((const unsigned char *)adobe.data(), adobe.size()));
    EXPECT_TRUE(colour_profile_usable((const unsigned char *)clut_bomb().data(), clut_bomb().size()));
    int r = 0;
    EXPECT_EQ(to_srgb(adobe, {}, &r), Pixels{});
    EXPECT_EQ(r, COLOUR_IGNORED);  // no pixels
}

TEST_F(Scratch, ColourWithinTwoLevelsOfImageMagick) {
    Bytes adobe = system_profile("compatibleWithAdobeRGB1998.icc"), srgb = system_profile("sRGB.icc");
    if (adobe.empty() || srgb.empty()) GTEST_SKIP() << "icc-profiles-free is not installed";
    if (!have_tool("convert")) GTEST_SKIP() << "ImageMagick's convert is missing";
    // A photo-like picture: smooth saturated gradients and a few edges.
    Image im{160, 96, Pixels(160 * 96 * 4)};
    for (int y = 0; y < im.height; y++)
        for (int x = 0; x < im.width; x++) {
            uint8_t *p = im.at(x, y);
            p[0] = (uint8_t)(x * 255 / 159), p[1] = (uint8_t)(y * 255 / 95), p[2] = (uint8_t)((x + y) % 64 * 4);
            p[3] = 255;
        }
    std::string in = write_png("in.png", im), icc = write_bytes("adobe.icc", adobe), to = write_bytes("srgb.icc", srgb);
    std::string tagged = path("tagged.png"), out = path("out.png");
    int status = 0;
    run_output("convert '" + in + "' -profile '" + icc + "' '" + tagged + "'", &status);
    ASSERT_EQ(status, 0);
    run_output("convert '" + tagged + "' -profile '" + to + "' '" + out + "'", &status);
    ASSERT_EQ(status, 0);
    Image want = load(out);
    ASSERT_EQ(want.width, im.width);
    Pixels got = to_srgb(adobe, im.pixels);
    int worst = 0;
    for (size_t i = 0; i < got.size(); i++) worst = std::max(worst, abs(got[i] - want.pixels[i]));
    EXPECT_LE(worst, 2);
    printf("largest difference from ImageMagick: %d levels\n", worst);
}

}  // namespace
