// Metadata and colour through the operations (the header's "Metadata and
// colour"): a table over input and output formats and operations showing
// make, copyright, XMP and the ICC profile surviving, Orientation 1 after
// orient, no thumbnail, the sizes updated; which input speaks for each
// operation; the colour rules (keep, srgb, auto, ignore) against Little CMS
// called directly; the Adobe RGB photo against ImageMagick; zero options
// and inputs without blocks giving the bytes as before, over the corpus;
// the same bytes on any number of threads; the messages.
#include "meta_support.h"

#include "exif.h"
#include "metadata.h"

namespace {

// The tests compare this packet byte for byte with what comes out, so a rewritten or reformatted
// packet fails even if it means the same.
const Bytes k_xmp =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:rights>(c) Ada Photographer</dc:rights>"
    "</rdf:Description></rdf:RDF></x:xmpmeta>";

// An empty string stands for no block of that kind, so a caller gives just the blocks it wants and
// "" for the others.
Bytes with_blocks(const Bytes &file, const Bytes &exif, const Bytes &xmp, const Bytes &icc) {
    return embed(file, Blocks{exif, xmp, icc});
}
// Embedding three empty blocks takes out what the file carried. The corpus test relies on the
// result being byte for byte the file written without blocks.
Bytes stripped(const Bytes &file) { return with_blocks(file, "", "", ""); }

// A photo-like picture: smooth saturated gradients, opaque.
Image photo_pixels(int w, int h) {
    // The cast comes first so that the whole product is computed in size_t and not in int.
    Image im{w, h, Pixels((size_t)w * h * 4)};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t *p = im.at(x, y);
            // The ranges stay inside a byte, so no cast wraps: red runs from 40 to below 220,
            // green from 200 down to above 50, blue from 30 to 79. At 48 x 32 the last column has
            // red 40 + 47 * 180 / 48 = 216 and the last row green 200 - 31 * 150 / 32 = 55.
            p[0] = (uint8_t)(40 + x * 180 / w), p[1] = (uint8_t)(200 - y * 150 / h), p[2] = (uint8_t)(30 + (x + y) % 50);
            p[3] = 255;
        }
    return im;
}

// A smooth photo: a sky-to-grass gradient with soft shapes, the kind of
// picture whose decode the codec and libjpeg agree on to a level.
Image smooth_photo(int w, int h) {
    Image im{w, h, Pixels((size_t)w * h * 4)};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t *p = im.at(x, y);
            double t = (double)y / h, u = (double)x / w;
            // Sky falls from 1 at the top row to 0 at half height, and grass rises from 0 there
            // towards 1 at the bottom. At most one of them is above 0, and they meet at 0, so
            // there is no edge between them.
            double sky = t < 0.5 ? 1 - 2 * t : 0, grass = t >= 0.5 ? 2 * t - 1 : 0;
            // A round glow centred at 70% of the width and 20% of the height. It is 1 at the
            // centre and has dropped to exp(-0.4), about 0.67, at a distance of 0.1.
            double sun = exp(-((u - 0.7) * (u - 0.7) + (t - 0.2) * (t - 0.2)) * 40);
            // The weights keep the three channels within 0..255 without clamping, which the casts
            // depend on. At the centre of the glow sky is 0.6, so red is 60 + 24 + 150 = 234; blue
            // goes from about 244 at the top down towards 30 at the bottom. Check these sums again
            // when changing a weight.
            p[0] = (uint8_t)lround(60 + 40 * sky + 150 * sun + 30 * grass);
            p[1] = (uint8_t)lround(110 + 60 * sky + 100 * sun + 90 * grass - 20 * u);
            p[2] = (uint8_t)lround(120 + 120 * sky + 20 * sun - 90 * grass);
            p[3] = 255;
        }
    return im;
}

// Little CMS's own transform with the library's rule, on opaque pixels.
Pixels lcms_convert(const Pixels &in, const Bytes &from, const Bytes &to) {
    // An empty string means sRGB on either side, the same way an untagged image is treated. The
    // tables of expected conversions below use "" in that sense.
    cmsHPROFILE a = from.empty() ? cmsCreate_sRGBProfile() : cmsOpenProfileFromMem(from.data(), (cmsUInt32Number)from.size());
    cmsHPROFILE b = to.empty() ? cmsCreate_sRGBProfile() : cmsOpenProfileFromMem(to.data(), (cmsUInt32Number)to.size());
    // Little CMS leaves extra channels of the output unwritten unless cmsFLAGS_COPY_ALPHA is
    // given, and the expected pictures need alpha 255 to compare equal.
    cmsHTRANSFORM t = cmsCreateTransform(a, TYPE_RGBA_8, b, TYPE_RGBA_8, INTENT_PERCEPTUAL,
                                         cmsFLAGS_NOCACHE | cmsFLAGS_COPY_ALPHA);
    Pixels out(in.size());
    // The count is in pixels, not bytes, hence the division by the four channels.
    cmsDoTransform(t, in.data(), out.data(), (cmsUInt32Number)(in.size() / 4));
    cmsDeleteTransform(t), cmsCloseProfile(a), cmsCloseProfile(b);
    return out;
}

// The fixture of the tests here: an RGB profile other than sRGB to tag inputs with, and short ways
// to build options, wrap bytes as an input and take an output back as bytes or pixels.
class MetaOps : public Scratch {
protected:
    // Read when the fixture is constructed. An empty result makes SetUp put a made profile in its
    // place, so the tests that use this member run without the system package; the ImageMagick
    // test asks for the system file itself and skips without it.
    Bytes adobe = system_profile("compatibleWithAdobeRGB1998.icc");
    void SetUp() override {
        Scratch::SetUp();
        if (adobe.empty()) adobe = adobe_profile();  // icc-profiles-free missing: the same primaries, made here
    }
    // Value initialisation leaves the fields not named here at zero, and size tells the library
    // which struct it was given. Metadata and colour are plain ints so that Messages can pass
    // values out of range, such as 2 or -1.
    quiltra_options opts(int metadata, int colour, int orient = 0) {
        quiltra_options o{};
        o.size = sizeof o, o.metadata = metadata, o.colour = colour, o.orient = orient;
        return o;
    }
    // The image points into b and copies nothing, so b has to outlive each call that uses the
    // image. Passing a temporary would leave a dangling pointer.
    static quiltra_image mem(const Bytes &b) { return quiltra_image{NULL, b.data(), b.size(), 0, 0, 0}; }
    // The output in memory as bytes ("" on failure, with the message in why).
    static Bytes bytes_of(quiltra_output &o) {
        // The bytes are copied before the library's buffer is released. The data pointer in o is
        // not reset, so an output can be taken once and must be filled by another call before it
        // is taken again; width and height stay readable.
        Bytes s = o.data ? Bytes((const char *)o.data, o.size) : "";
        quiltra_free(o.data);
        return s;
    }
    // The picture goes through a scratch file because load takes a path. The name is fixed, so
    // each call replaces the file of the one before, while the returned Image stands on its own.
    Image decode(const Bytes &b) { return load(write_bytes("decoded", b)); }
};

// ---- The table: blocks through overlay and resize.

TEST_F(MetaOps, BlocksSurviveOverlayAndResizeInEveryFormat) {
    Image px = photo_pixels(48, 32);
    // The flag must agree with the one given to shorts and rationals in the checks below, and 6 is
    // the Orientation expected back when orient is off.
    Bytes camera = camera_tiff(false, 6);
    struct In {
        const char *name;
        Bytes file;
    };
    std::vector<In> inputs = {{"JPEG", with_blocks(jpeg_of(px), camera, k_xmp, adobe)},
                              {"PNG", with_blocks(png_of(px), camera, k_xmp, adobe)}};
    // WebP files are read and written by the library only once its WebP
    // codec is in: the rows run when this build reads what cwebp makes.
    std::vector<std::pair<const char *, int>> outputs = {{"JPEG", QUILTRA_FORMAT_JPEG}, {"PNG", QUILTRA_FORMAT_PNG}};
#ifdef QUILTRA_FORMAT_WEBP
    outputs.push_back({"WebP", QUILTRA_FORMAT_WEBP});
#else
    printf("this build writes no WebP: the WebP output rows did not run\n");
#endif
    if (have_tool("cwebp")) {
        run_output("cwebp -quiet -q 90 '" + write_png("p.png", px) + "' -o '" + path("p.webp") + "'");
        Bytes webp = with_blocks(read_all(path("p.webp")), camera, k_xmp, adobe);
        quiltra_image w = mem(webp);
        // With the three result pointers NULL the probe answers one question, whether this build
        // can read the file at all.
        if (quiltra_probe(&w, NULL, NULL, NULL)) inputs.push_back({"WebP", webp});
        else printf("this build reads no WebP (%s): the WebP rows did not run\n", quiltra_last_error());
    }
    // The logo carries no blocks, so whatever is found in an output has come from the photo. At 8
    // x 6 and placed at 4, 4 it lies inside the photo whether or not that has been turned.
    Bytes logo = png_of(solid(8, 6, 255, 0, 0, 128));
    for (const In &in : inputs)
        for (auto [out_name, format] : outputs)
            for (int orient : {0, 1})
                for (const char *op : {"overlay", "resize"}) {
                    // Two inputs, two formats, orient off and on and two operations make 16 rows,
                    // or 36 when WebP is both read and written. The trace names the row in a
                    // failure, since the checks are shared.
                    SCOPED_TRACE(std::string(in.name) + " -> " + out_name + ", " + op + (orient ? ", orient" : ""));
                    quiltra_image photo = mem(in.file), top = mem(logo);
                    quiltra_output o = {NULL, format, NULL, 0, 0, 0};
                    quiltra_options opt = opts(QUILTRA_METADATA_KEEP, QUILTRA_COLOUR_KEEP, orient);
                    int ok = strcmp(op, "overlay") == 0 ? quiltra_overlay_ex(&photo, &top, &o, 4, 4, 1.0f, &opt)
                                                        : quiltra_resize_ex(&photo, &o, 24, 24, &opt);
                    ASSERT_TRUE(ok) << quiltra_last_error();
                    // The size is taken from the output and not written out as numbers, because
                    // Orientation 6 is a quarter turn that swaps the sides under orient, and
                    // resize scales as well. The EXIF pixel sizes below must follow it.
                    int w = o.width, h = o.height;
                    Bytes out = bytes_of(o);
                    Blocks b = read_blocks(out);
                    EXPECT_EQ(b.xmp, k_xmp);
                    EXPECT_EQ(b.icc, adobe) << "the profile byte for byte";
                    ReadTiff t = read_tiff(b.exif);
                    ASSERT_TRUE(t.ok) << t.why;
                    EXPECT_EQ(t.get("ifd0", 0x010F).value, Bytes("Canon\0", 6));
                    EXPECT_EQ(t.get("ifd0", 0x8298).value, Bytes("(c) Ada Photographer\0", 21));
                    // Once orient has turned the pixels the tag must say 1, or a viewer would turn
                    // them a second time. Without orient the pixels lie as stored, so the 6 has to
                    // stay.
                    EXPECT_EQ(t.get("ifd0", 0x0112).value, shorts({orient ? 1u : 6u}, false));
                    EXPECT_EQ(t.ifd0_next, 0u) << "no IFD1 (thumbnail)";
                    // PixelXDimension and, below it, PixelYDimension. Copied from the input
                    // unchanged, they would give the photo's size and not that of the resized or
                    // turned picture.
                    EXPECT_EQ(t.get("exif", 0xA002).value, shorts({(unsigned)w}, false));
                    EXPECT_EQ(t.get("exif", 0xA003).value, shorts({(unsigned)h}, false));
                    // The latitude is three rationals, 48/1, 51/1 and 2424/100, or 24 bytes. That
                    // does not fit in a TIFF entry's four-byte value field, so the entry holds an
                    // offset, and reading the value back shows that the offset still points at it
                    // after the rewrite.
                    EXPECT_EQ(t.get("gps", 0x0002).value, rationals(0x0002, {48, 1, 51, 1, 2424, 100}, false).value);
                    // Pillow reads the same.
                    if (have_pillow()) {
                        std::map<std::string, std::string> m = pillow_metadata(write_bytes("out", out));
                        EXPECT_EQ(m["make"], "Canon");
                        EXPECT_EQ(m["copyright"], "(c) Ada Photographer");
                        EXPECT_EQ(m["orientation"], orient ? "1" : "6");
                        EXPECT_EQ(m["ifd1_tags"], "0");
                        EXPECT_EQ(m["icc"], hex_of(adobe));
                        EXPECT_EQ(m["xmp"], hex_of(k_xmp));
                    }
                }
}

// ---- Which input speaks for the output.

TEST_F(MetaOps, TheChosenInputOfEachOperation) {
    Image px = photo_pixels(20, 12);
    // Make and XMP both carry the given name, for example "First" and "<First/>", and the
    // orientations differ too, so each block of an output can be traced to its input.
    auto tagged = [&](const char *make, unsigned orientation) {
        std::vector<TIfd> d(1);
        d[0].entries = {ascii(0x010F, make), short1(0x0112, orientation, false)};
        return with_blocks(jpeg_of(px), build_tiff(false, d), "<" + std::string(make) + "/>", "");
    };
    Bytes first = tagged("First", 6), second = tagged("Second", 3);
    quiltra_options opt = opts(QUILTRA_METADATA_KEEP, QUILTRA_COLOUR_IGNORE);
    // Sums up an output as make/orientation: a Make of "First" with its NUL and an Orientation of
    // 6 give "First/6". The NUL is cut off by taking one byte less, and an output without readable
    // EXIF or without Make gives "none".
    auto made_by = [&](const Bytes &out) {
        ReadTiff t = read_tiff(read_blocks(out).exif);
        if (!t.ok || !t.has("ifd0", 0x010F)) return std::string("none");
        const Bytes &v = t.get("ifd0", 0x010F).value;
        return v.substr(0, v.size() - 1) + "/" + std::to_string(get16o(t.get("ifd0", 0x0112).value, 0, false));
    };
    quiltra_image a = mem(first), b = mem(second), missing = {"/nonexistent/x.jpg", NULL, 0, 0, 0, 0};
    quiltra_output o = {NULL, QUILTRA_FORMAT_JPEG, NULL, 0, 0, 0};
    ASSERT_TRUE(quiltra_overlay_ex(&a, &b, &o, 0, 0, 0.5f, &opt));
    EXPECT_EQ(made_by(bytes_of(o)), "First/6") << "overlay: the base, its orientation kept";
    // The inputs are swapped compared with the overlay above, so the expected answer changes to
    // Second. A rule tied to the image and not to its place among the arguments would fail one of
    // the two.
    ASSERT_TRUE(quiltra_blend_ex(&b, &a, &o, 0.5f, &opt));
    EXPECT_EQ(made_by(bytes_of(o)), "Second/3") << "blend: a";
    // The unreadable image stands first on purpose: the first input listed and the first one
    // placed then differ, and the blocks must come from the latter. This needs skip_unreadable,
    // which stays set for the calls after it.
    quiltra_image list[] = {missing, b, a};
    opt.skip_unreadable = 1;
    ASSERT_TRUE(quiltra_concat_ex(list, 3, &o, 0, &opt));
    EXPECT_EQ(made_by(bytes_of(o)), "Second/1") << "concat: the first placed; a strip is shown as laid out";
    ASSERT_TRUE(quiltra_grid_ex(list, 3, &o, 2, 8, &opt));
    EXPECT_EQ(made_by(bytes_of(o)), "Second/1") << "grid: likewise";
    ASSERT_TRUE(quiltra_resize_ex(&a, &o, 10, 10, &opt));
    EXPECT_EQ(made_by(bytes_of(o)), "First/6");
    ASSERT_TRUE(quiltra_crop_ex(&b, &o, 2, 2, 5, 5, &opt));
    EXPECT_EQ(made_by(bytes_of(o)), "Second/3") << "crop: the input";
    ASSERT_TRUE(quiltra_text_ex(&a, "(c)", &o, 1, 1, 1.0f, &opt));
    EXPECT_EQ(made_by(bytes_of(o)), "First/6") << "text: the base";
    quiltra_layer layers[2] = {};
    for (quiltra_layer &l : layers) l.size = sizeof l, l.image = b, l.opacity = 0.5f;
    ASSERT_TRUE(quiltra_composite_ex(&a, layers, 2, &o, &opt));
    EXPECT_EQ(made_by(bytes_of(o)), "First/6") << "composite: the base";
    // XMP goes with the EXIF of the same input.
    ASSERT_TRUE(quiltra_blend_ex(&b, &a, &o, 0.5f, &opt));
    EXPECT_EQ(read_blocks(bytes_of(o)).xmp, "<Second/>");
    // Dropped: nothing.
    opt.metadata = QUILTRA_METADATA_DROP;
    ASSERT_TRUE(quiltra_overlay_ex(&a, &b, &o, 0, 0, 0.5f, &opt));
    Blocks none = read_blocks(bytes_of(o));
    // The joined string is empty only if none of the three blocks was written.
    EXPECT_EQ(none.exif + none.xmp + none.icc, "");
}

// ---- Colour.

TEST_F(MetaOps, ColourRulesAgainstLittleCms) {
    Image base = photo_pixels(40, 30), top = photo_pixels(10, 8);
    // Stepping by 4 changes the red channel alone, and XOR keeps the values within a byte: 40
    // becomes 114.
    for (size_t i = 0; i < top.pixels.size(); i += 4) top.pixels[i] ^= 0x5A;  // other colours than the base
    // A third colour space, different from Adobe RGB and from sRGB, so that a conversion to the
    // wrong target or from the wrong source shows in the pixels.
    Bytes wide = rgb_profile(0.7347, 0.2653, 0.1152, 0.8264, 0.1566, 0.0177, 1.8);
    // PNG inputs: their pixels are exactly what is converted.
    Bytes base_adobe = with_blocks(png_of(base), "", "", adobe), base_plain = png_of(base);
    Bytes top_plain = png_of(top), top_wide = with_blocks(png_of(top), "", "", wide), top_adobe = with_blocks(png_of(top), "", "", adobe);
    // One row of the colour table. Each from/to pair is the conversion the library should have
    // made before blending, which the test repeats through lcms_convert; profile is what the
    // output must carry, with "" for an untagged file.
    struct Case {
        const char *what;
        int colour;
        const Bytes *b, *t;
        Bytes base_from, base_to, top_from, top_to;  // the conversion each had ("=": none)
        Bytes profile;                               // written with the output
    };
    // An empty string already means sRGB to lcms_convert, so "not converted" needs a marker of its
    // own that can be neither sRGB nor a profile.
    const Bytes keep = "=";
    const Case cases[] = {
        {"keep: an untagged top comes into the base's Adobe RGB", QUILTRA_COLOUR_KEEP, &base_adobe, &top_plain, keep, keep, "", adobe, adobe},
        {"keep: a wide-gamut top comes into Adobe RGB", QUILTRA_COLOUR_KEEP, &base_adobe, &top_wide, keep, keep, wide, adobe, adobe},
        {"keep: an Adobe top over an untagged base comes into sRGB", QUILTRA_COLOUR_KEEP, &base_plain, &top_adobe, keep, keep, adobe, "", ""},
        {"keep: the same profile, nothing converted", QUILTRA_COLOUR_KEEP, &base_adobe, &top_adobe, keep, keep, keep, keep, adobe},
        {"srgb: each tagged input to sRGB", QUILTRA_COLOUR_SRGB, &base_adobe, &top_wide, adobe, "", wide, "", ""},
        {"srgb: an untagged top stays", QUILTRA_COLOUR_SRGB, &base_adobe, &top_plain, adobe, "", keep, keep, ""},
        {"auto: two profiles, so sRGB", QUILTRA_COLOUR_AUTO, &base_adobe, &top_wide, adobe, "", wide, "", ""},
        {"auto: one profile, so keep", QUILTRA_COLOUR_AUTO, &base_adobe, &top_plain, keep, keep, "", adobe, adobe},
        {"auto: none at all", QUILTRA_COLOUR_AUTO, &base_plain, &top_plain, keep, keep, keep, keep, ""},
        {"ignore: pixels as decoded, no profile", QUILTRA_COLOUR_IGNORE, &base_adobe, &top_wide, keep, keep, keep, keep, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        quiltra_image b = mem(*c.b), t = mem(*c.t);
        quiltra_output o = {NULL, QUILTRA_FORMAT_PNG, NULL, 0, 0, 0};
        quiltra_options opt = opts(QUILTRA_METADATA_DROP, c.colour);
        // The 10 x 8 top at 5, 7 lies wholly inside the 40 x 30 base and leaves most of it
        // uncovered, so one output shows the conversion of both inputs.
        ASSERT_TRUE(quiltra_overlay_ex(&b, &t, &o, 5, 7, 1.0f, &opt)) << quiltra_last_error();
        Bytes out = bytes_of(o);
        EXPECT_EQ(read_blocks(out).icc, c.profile);
        Image want = base;
        if (c.base_from != keep) want.pixels = lcms_convert(base.pixels, c.base_from, c.base_to);
        Image t_want = top;
        if (c.top_from != keep) t_want.pixels = lcms_convert(top.pixels, c.top_from, c.top_to);
        paste(want, t_want, 5, 7);  // opaque, opacity 1: the top's pixels as they are
        // PNG loses nothing, so the pixels must match exactly, with no tolerance for rounding.
        EXPECT_TRUE(same_image(decode(out), want));
        // composite of that one layer: the same rule, as its inputs are
        // settled one by one.
        quiltra_layer layer = {};
        layer.size = sizeof layer, layer.image = t, layer.x = 5, layer.y = 7, layer.opacity = 1.0f;
        quiltra_output co = {NULL, QUILTRA_FORMAT_PNG, NULL, 0, 0, 0};
        ASSERT_TRUE(quiltra_composite_ex(&b, &layer, 1, &co, &opt)) << quiltra_last_error();
        // This compares whole files, so besides the pixels the profile and the encoding must agree
        // with the overlay's.
        EXPECT_EQ(bytes_of(co), out);
    }
}

// Concat and grid settle on one colour space for the whole list and bring each image into it.
// Running with 1 and with 4 threads shows that the choice does not depend on how the images are
// shared out.
TEST_F(MetaOps, ListsChooseTheirColourSpace) {
    Image a = photo_pixels(12, 10), b = photo_pixels(10, 12);
    Bytes wide = rgb_profile(0.7347, 0.2653, 0.1152, 0.8264, 0.1566, 0.0177, 1.8);
    Bytes pa = with_blocks(png_of(a), "", "", adobe), pb_wide = with_blocks(png_of(b), "", "", wide),
          pb_adobe = with_blocks(png_of(b), "", "", adobe), pb_plain = png_of(b);
    struct Case {
        const char *what;
        int colour;
        const Bytes *second;
        Bytes a_from, a_to, b_from, b_to, profile;
    };
    const Bytes keep = "=";
    const Case cases[] = {
        {"auto, two profiles: sRGB", QUILTRA_COLOUR_AUTO, &pb_wide, adobe, "", wide, "", ""},
        {"auto, one profile: kept, the untagged one converted into it", QUILTRA_COLOUR_AUTO, &pb_plain, keep, keep, "", adobe, adobe},
        {"auto, the same profile: kept", QUILTRA_COLOUR_AUTO, &pb_adobe, keep, keep, keep, keep, adobe},
        {"keep: the first's space", QUILTRA_COLOUR_KEEP, &pb_wide, keep, keep, wide, adobe, adobe},
        {"srgb", QUILTRA_COLOUR_SRGB, &pb_wide, adobe, "", wide, "", ""},
    };
    for (const Case &c : cases)
        for (int grid : {0, 1})
            for (int threads : {1, 4}) {
                SCOPED_TRACE(std::string(c.what) + (grid ? ", grid" : ", concat") + ", threads " + std::to_string(threads));
                quiltra_image in[] = {mem(pa), mem(*c.second)};
                quiltra_output o = {NULL, QUILTRA_FORMAT_PNG, NULL, 0, 0, 0};
                quiltra_options opt = opts(QUILTRA_METADATA_DROP, c.colour);
                opt.threads = threads;
                // Cells as large as the images: nothing is scaled.
                ASSERT_TRUE(grid ? quiltra_grid_ex(in, 2, &o, 2, 12, &opt) : quiltra_concat_ex(in, 2, &o, 0, &opt))
                    << quiltra_last_error();
                Bytes out = bytes_of(o);
                EXPECT_EQ(read_blocks(out).icc, c.profile);
                Image wa = a, wb = b;
                if (c.a_from != keep) wa.pixels = lcms_convert(a.pixels, c.a_from, c.a_to);
                if (c.b_from != keep) wb.pixels = lcms_convert(b.pixels, c.b_from, c.b_to);
                // Concat is 12 + 10 = 22 wide, while grid is two cells of 12, so 24. Both are 12
                // high, the height of the taller image.
                Image want{grid ? 24 : 22, 12, Pixels((size_t)(grid ? 24 : 22) * 12 * 4)};
                paste(want, wa, 0, grid ? 1 : 0);  // grid centres the 12 x 10 image in its cell
                // The second image is 10 wide in a cell of 12, so centring moves it by (12 - 10) /
                // 2 = 1 from the cell's edge at 12 to 13. Concat sets it directly after the first.
                paste(want, wb, grid ? 13 : 12, 0);
                EXPECT_TRUE(same_image(decode(out), want));
            }
}

// Files are scanned for their profile by growing prefixes, then whole: a
// profile behind a large chunk is found as in memory, wherever it lies.
TEST_F(MetaOps, AutoFindsAProfileFarIntoAFile) {
    Image a = photo_pixels(12, 10), b = photo_pixels(10, 12);
    Bytes wide = rgb_profile(0.7347, 0.2653, 0.1152, 0.8264, 0.1566, 0.0177, 1.8);
    Bytes pa = with_blocks(png_of(a), "", "", adobe), pb = with_blocks(png_of(b), "", "", wide);
    // Zero means no chunk is inserted at all, the plain case. The other two put 40 KiB and 300 KiB
    // in front of the profile, so that a short prefix of the file does not reach it.
    for (size_t filler : {(size_t)0, (size_t)40 << 10, (size_t)300 << 10}) {
        SCOPED_TRACE("a " + std::to_string(filler) + "-byte chunk before the profile");
        // A tEXt chunk between IHDR (it ends at byte 33) and the profile.
        std::string text = "Comment";
        // The NUL parts keyword and text in a tEXt chunk. It is appended as a character because a
        // string built from a literal would stop at it.
        text += '\0';
        text += std::string(filler, 'x');
        Bytes chunk;
        // The length is written with the high byte first and counts the data alone, without the
        // type. For the 40 KiB case it is 8 + 40960 = 40968, the bytes 00 00 A0 08.
        for (int k = 3; k >= 0; k--) chunk += (char)(text.size() >> (8 * k));
        std::string body = "tEXt" + text;
        // A PNG chunk's CRC covers the type and the data but not the length, which is why body is
        // put together separately from chunk.
        uint32_t crc = crc32_of(body);
        chunk += body;
        for (int k = 3; k >= 0; k--) chunk += (char)(crc >> (8 * k));
        // The 8-byte signature and the 25 bytes of the IHDR chunk make 33. IHDR has to stay the
        // first chunk, so the filler can go no earlier than this.
        Bytes far = filler ? pb.substr(0, 33) + chunk + pb.substr(33) : pb;
        std::string pa_path = write_bytes("a.png", pa), pb_path = write_bytes("b.png", far);
        quiltra_options opt = opts(QUILTRA_METADATA_DROP, QUILTRA_COLOUR_AUTO);
        quiltra_image files[] = {{pa_path.c_str(), NULL, 0, 0, 0, 0}, {pb_path.c_str(), NULL, 0, 0, 0, 0}};
        quiltra_image bytes[] = {mem(pa), mem(far)};
        quiltra_output from_files = {NULL, QUILTRA_FORMAT_PNG, NULL, 0, 0, 0}, from_bytes = from_files;
        ASSERT_TRUE(quiltra_concat_ex(files, 2, &from_files, 0, &opt)) << quiltra_last_error();
        ASSERT_TRUE(quiltra_concat_ex(bytes, 2, &from_bytes, 0, &opt)) << quiltra_last_error();
        Bytes got = bytes_of(from_files);
        // If the scan missed the far profile, auto would see Adobe RGB as the single profile and
        // keep it, and the output would be tagged. An empty profile therefore proves that both
        // were found.
        EXPECT_EQ(read_blocks(got).icc, "");  // two profiles: sRGB, untagged
        EXPECT_EQ(got, bytes_of(from_bytes));
    }
}

// A profile the library cannot use is treated as if the input were untagged: the call succeeds, no
// pixel changes and the block is not passed on, even with metadata set to keep.
TEST_F(MetaOps, UnusableProfilesCountAsNone) {
    Image px = photo_pixels(16, 8);
    Bytes plain = png_of(px);
    // Two profiles for other kinds of colour than RGB, and an RGB one cut short by 8 bytes, so
    // that its length no longer matches its contents.
    for (const Bytes &profile : {cmyk_profile(), gray_profile(), adobe.substr(0, adobe.size() - 8)}) {
        Bytes file = with_blocks(plain, "", "", profile);
        for (int colour : {QUILTRA_COLOUR_KEEP, QUILTRA_COLOUR_SRGB, QUILTRA_COLOUR_AUTO}) {
            quiltra_image in = mem(file);
            quiltra_output o = {NULL, QUILTRA_FORMAT_PNG, NULL, 0, 0, 0};
            quiltra_options opt = opts(QUILTRA_METADATA_KEEP, colour);
            // The box is the picture's own size, so nothing is scaled and the output can be
            // compared with the input file itself.
            ASSERT_TRUE(quiltra_resize_ex(&in, &o, 16, 8, &opt)) << quiltra_last_error();
            Bytes out = bytes_of(o);
            EXPECT_EQ(read_blocks(out).icc, "") << "not written";
            EXPECT_EQ(out, plain) << "the pixels as decoded, no block at all";
        }
    }
}

// The photo: Adobe RGB (1998), converted to sRGB, against
// ImageMagick's colour-managed result on the same JPEG.
TEST_F(MetaOps, AdobePhotoWithinTwoLevelsOfImageMagick) {
    Bytes srgb = system_profile("sRGB.icc"), compatible = system_profile("compatibleWithAdobeRGB1998.icc");
    // The fixture's made profile is no substitute here, since both programs are to work from the
    // installed profiles.
    if (srgb.empty() || compatible.empty()) GTEST_SKIP() << "icc-profiles-free is not installed";
    if (!have_tool("convert")) GTEST_SKIP() << "ImageMagick's convert is missing";
    Bytes camera = camera_tiff(false, 6);
    std::string in = write_bytes("adobe.jpg", with_blocks(jpeg_of(smooth_photo(200, 120), 95), camera, "", compatible));
    std::string to = write_bytes("srgb.icc", srgb), theirs = path("im.png"), their_decode = path("im_decoded.png");
    int status = 0;
    // With a profile embedded in the input, -profile converts from that one to the named one. On
    // an untagged file it would merely attach the profile and leave the pixels alone.
    run_output("convert '" + in + "' -profile '" + to + "' '" + theirs + "'", &status);
    ASSERT_EQ(status, 0);
    // Stripping drops the profile without converting, which gives the pixels as ImageMagick
    // decodes the JPEG.
    run_output("convert '" + in + "' -strip '" + their_decode + "'", &status);
    ASSERT_EQ(status, 0);

    quiltra_image photo = {in.c_str(), NULL, 0, 0, 0, 0};
    std::string ours_path = path("ours.png"), plain_path = path("plain.png");
    quiltra_output o = {ours_path.c_str(), 0, NULL, 0, 0, 0}, p = {plain_path.c_str(), 0, NULL, 0, 0, 0};
    // The second set asks for no conversion, so its output is the library's own decode, the
    // counterpart of ImageMagick's stripped file.
    quiltra_options opt = opts(QUILTRA_METADATA_KEEP, QUILTRA_COLOUR_SRGB), none = opts(0, 0);
    ASSERT_TRUE(quiltra_resize_ex(&photo, &o, 200, 200, &opt)) << quiltra_last_error();
    ASSERT_TRUE(quiltra_resize_ex(&photo, &p, 200, 200, &none));
    Image ours = load(ours_path), im = load(theirs), plain = load(plain_path), im_plain = load(their_decode);
    // The camera block says Orientation 6, yet neither side turns the picture: orient is 0 here,
    // and convert is not given -auto-orient. If one of them did, the loop below would compare
    // unrelated pixels.
    ASSERT_EQ(ours.width, 200);
    ASSERT_EQ(im.width, 200);
    ASSERT_EQ(im_plain.width, 200);
    // The codec's IDCT and colour conversion may differ from libjpeg's by
    // a level or two, which a conversion into a smaller gamut can spread
    // further where a channel is near 0: the rule is held on the pixels
    // both decoders decode alike, and the rest is reported.
    int worst = 0, worst_alike = 0, alike = 0, total = 0;
    double sat_ours = 0, sat_im = 0, sat_plain = 0;
    // HSV saturation scaled to 0..255, so (200, 100, 50) gives 255 * 150 / 200 = 191.25. Black has
    // a maximum of 0 and returns 0, which avoids dividing by it.
    auto sat = [](const uint8_t *q) {
        int mx = std::max({q[0], q[1], q[2]}), mn = std::min({q[0], q[1], q[2]});
        return mx ? 255.0 * (mx - mn) / mx : 0.0;
    };
    for (size_t i = 0; i < ours.pixels.size(); i += 4, total++) {
        int d = 0;
        for (int c = 0; c < 3; c++) d = std::max(d, abs(ours.pixels[i + c] - im.pixels[i + c]));
        worst = std::max(worst, d);
        // Three bytes are compared, leaving alpha out. The strict limit further down applies to
        // the pixels counted here.
        if (memcmp(&plain.pixels[i], &im_plain.pixels[i], 3) == 0) alike++, worst_alike = std::max(worst_alike, d);
        sat_ours += sat(&ours.pixels[i]), sat_im += sat(&im.pixels[i]), sat_plain += sat(&plain.pixels[i]);
    }
    printf("largest difference from ImageMagick: %d levels on the %d of %d pixels both decoders decode alike, "
           "%d on any;\nmean HSV saturation: %.1f converted, %.1f ImageMagick, %.1f read as sRGB without conversion\n",
           worst_alike, alike, total, worst, sat_ours / total, sat_im / total, sat_plain / total);
    // With 24000 pixels more than 21600 must decode alike. Without this check worst_alike could
    // rest on a handful of pixels, or stay 0 because there were none, and pass for nothing.
    EXPECT_GT(alike, total * 9 / 10);
    EXPECT_LE(worst_alike, 2);
    // The mean catches a shift over the whole picture that single pixels might hide. The
    // unconverted figure is printed for comparison and not tested.
    EXPECT_NEAR(sat_ours / total, sat_im / total, 1.0);
    // The output is untagged sRGB and says so in its EXIF.
    Blocks b = read_blocks(read_all(ours_path));
    EXPECT_EQ(b.icc, "");
    // ColorSpace in the EXIF block, where 1 means sRGB.
    EXPECT_EQ(read_tiff(b.exif).get("exif", 0xA001).value, shorts({1}, false));
    // ImageMagick on the library's own decoded pixels, tagged: the
    // conversions alone, pixel for pixel.
    std::string tagged = write_bytes("tagged.png", with_blocks(read_all(plain_path), "", "", compatible));
    std::string same = path("im_same.png");
    run_output("convert '" + tagged + "' -profile '" + to + "' '" + same + "'", &status);
    ASSERT_EQ(status, 0);
    Image im_same = load(same);
    int worst_same = 0;
    for (size_t i = 0; i < ours.pixels.size(); i++)
        if (i % 4 != 3) worst_same = std::max(worst_same, abs(ours.pixels[i] - im_same.pixels[i]));
    // Both results start from the same decoded pixels here, so the limit holds for the whole
    // picture and no pixel is set aside. The loop leaves out alpha, each fourth byte.
    EXPECT_LE(worst_same, 2);
}

// ---- Zero options, and inputs without blocks, give the bytes as before.

TEST_F(MetaOps, KeepingChangesNothingButTheBlocksOverTheCorpus) {
    SKIP_WITHOUT_CORPUS("the corpus comparison");
    int compared = 0, with_blocks_seen = 0;
    for (const std::string &p : files_under(corpus_dir())) {
        quiltra_image in = {p.c_str(), NULL, 0, 0, 0, 0};
        for (int format : {QUILTRA_FORMAT_PNG, QUILTRA_FORMAT_JPEG}) {
            quiltra_output a = {NULL, format, NULL, 0, 0, 0}, b = a, z = a;
            // One set names metadata and colour as 0, the other leaves everything but size
            // untouched; the two must act alike. The third turns keeping on.
            quiltra_options none = opts(0, 0), keep = opts(QUILTRA_METADATA_KEEP, QUILTRA_COLOUR_KEEP), zero{};
            zero.size = sizeof zero;
            int ok = quiltra_resize_ex(&in, &a, 64, 64, &none);
            // Success is compared before anything else, also for files that cannot be read: asking
            // to keep blocks must not make a readable file fail or a broken one pass.
            EXPECT_EQ(quiltra_resize_ex(&in, &z, 64, 64, &zero), ok) << p;
            EXPECT_EQ(quiltra_resize_ex(&in, &b, 64, 64, &keep), ok) << p;
            if (!ok) continue;
            Bytes plain = bytes_of(a), zeroed = bytes_of(z), kept = bytes_of(b);
            EXPECT_EQ(zeroed, plain) << p;
            // Colour keep leaves the only input's pixels alone: with its
            // blocks taken out the file is the plain one.
            EXPECT_EQ(stripped(kept), plain) << p;
            // Adds 1 when keeping changed the file, which after the check above can be due to its
            // blocks alone.
            with_blocks_seen += kept != plain;
            compared++;
        }
    }
    // Guards against a corpus that is empty or mostly unreadable. A file counts at most twice,
    // once per format, so passing takes at least 51 readable files.
    EXPECT_GT(compared, 100);
    printf("%d outputs compared, %d with blocks\n", compared, with_blocks_seen);
}

TEST_F(MetaOps, WithoutBlocksTheBytesAreTheSame) {
    // Every option value on inputs that carry nothing: the files of 0.2.
    Image px = photo_pixels(30, 20);
    Bytes jpg = jpeg_of(px), png = png_of(px), bmp = bmp24_bytes(px);
    for (int format : {QUILTRA_FORMAT_JPEG, QUILTRA_FORMAT_PNG, QUILTRA_FORMAT_BMP}) {
        quiltra_image a = mem(jpg), b = mem(png);
        quiltra_output plain = {NULL, format, NULL, 0, 0, 0};
        // No options at all is the baseline, and each combination below must reproduce it.
        ASSERT_TRUE(quiltra_overlay_ex(&a, &b, &plain, 3, 3, 0.5f, NULL));
        Bytes want = bytes_of(plain);
        for (int metadata : {0, 1})
            for (int colour : {0, 1, 2, 3}) {
                quiltra_output o = {NULL, format, NULL, 0, 0, 0};
                quiltra_options opt = opts(metadata, colour);
                ASSERT_TRUE(quiltra_overlay_ex(&a, &b, &o, 3, 3, 0.5f, &opt));
                EXPECT_EQ(bytes_of(o), want) << format << " " << metadata << " " << colour;
            }
    }
    // BMP holds no blocks: the same bytes whatever the inputs carry.
    Bytes tagged = with_blocks(jpg, camera_tiff(false), k_xmp, adobe);
    quiltra_image a = mem(jpg), t = mem(tagged);
    quiltra_output plain = {NULL, QUILTRA_FORMAT_BMP, NULL, 0, 0, 0}, o = plain;
    quiltra_options keep = opts(QUILTRA_METADATA_KEEP, QUILTRA_COLOUR_KEEP);
    ASSERT_TRUE(quiltra_resize_ex(&a, &plain, 30, 30, NULL));
    ASSERT_TRUE(quiltra_resize_ex(&t, &o, 30, 30, &keep));
    // The two JPEGs hold the same picture, so equal files also show that keep did not convert the
    // pixels of its single input, although BMP has no place to record the profile.
    EXPECT_EQ(bytes_of(o), bytes_of(plain));
}

// ---- Threads, files, messages.

TEST_F(MetaOps, SameBytesOnAnyThreadsAndInFilesAsInMemory) {
    // Large enough for the conversion to run in bands.
    Image base = photo_pixels(900, 700), top = photo_pixels(300, 200);
    // The other value of the flag this time, and Orientation 8, again a quarter turn. Under orient
    // the base becomes 700 x 900, and the 300 x 200 top at 50, 60 still fits inside.
    Bytes b = with_blocks(jpeg_of(base), camera_tiff(true, 8), k_xmp, adobe), t = png_of(top);
    quiltra_image bi = mem(b), ti = mem(t);
    for (int colour : {QUILTRA_COLOUR_KEEP, QUILTRA_COLOUR_SRGB}) {
        Bytes first;
        for (int threads : {1, 2, 8}) {
            quiltra_options opt = opts(QUILTRA_METADATA_KEEP, colour, 1);
            opt.threads = threads;
            quiltra_output o = {NULL, QUILTRA_FORMAT_JPEG, NULL, 0, 0, 0};
            ASSERT_TRUE(quiltra_overlay_ex(&bi, &ti, &o, 50, 60, 0.8f, &opt)) << quiltra_last_error();
            Bytes out = bytes_of(o);
            // The single-thread run comes first and sets the reference for this colour rule; the
            // runs with 2 and 8 threads are held to it.
            if (first.empty()) first = out;
            EXPECT_EQ(out, first) << "colour " << colour << ", threads " << threads;
        }
        std::string file = path("out.jpg");
        quiltra_output f = {file.c_str(), 0, NULL, 0, 0, 0};
        // The thread count is left at zero here, so the file also checks the default against the
        // single-thread bytes.
        quiltra_options opt = opts(QUILTRA_METADATA_KEEP, colour, 1);
        ASSERT_TRUE(quiltra_overlay_ex(&bi, &ti, &f, 50, 60, 0.8f, &opt));
        EXPECT_EQ(read_all(file), first);
    }
}

// The test creates no a.png, yet the errors name the option and not the file, so the options must
// be checked before an input is opened.
TEST_F(MetaOps, Messages) {
    quiltra_image a = {"a.png", NULL, 0, 0, 0, 0};
    quiltra_output o = {path("o.png").c_str(), 0, NULL, 0, 0, 0};
    std::string out = path("o.png");
    o.path = out.c_str();
    quiltra_options bad = opts(2, 0);
    EXPECT_FALSE(quiltra_resize_ex(&a, &o, 10, 10, &bad));
    EXPECT_EQ(last_error(), "resize: metadata must be 0..1");
    EXPECT_EQ(quiltra_last_error_code(), QUILTRA_E_ARGUMENT);
    bad = opts(0, 4);
    EXPECT_FALSE(quiltra_grid_ex(&a, 1, &o, 1, 10, &bad));
    EXPECT_EQ(last_error(), "grid: colour must be 0..3");
    // The lower end of the range, after 4 tried the upper one. The message starts with the
    // operation's name, so three different operations are used.
    bad = opts(0, -1);
    EXPECT_FALSE(quiltra_overlay_ex(&a, &a, &o, 0, 0, 1, &bad));
    EXPECT_EQ(last_error(), "overlay: colour must be 0..3");
    // None of the refused calls may leave an output file behind.
    EXPECT_FALSE(exists(out));
    // By name, as the tool and the bindings set them.
    quiltra_options named = opts(0, 0);
    EXPECT_TRUE(quiltra_option_set(&named, "metadata", "keep"));
    // Both the other spelling of the name and capitals in the value are accepted, while the
    // message further down uses the spelling "colour" and lists the values in order from 0 to 3.
    EXPECT_TRUE(quiltra_option_set(&named, "color", "SRGB"));
    EXPECT_EQ(named.metadata, QUILTRA_METADATA_KEEP);
    EXPECT_EQ(named.colour, QUILTRA_COLOUR_SRGB);
    EXPECT_FALSE(quiltra_option_set(&named, "colour", "p3"));
    EXPECT_EQ(last_error(), "colour: 'p3' is not one of ignore, keep, srgb, auto");
}

}  // namespace
