// EXIF, XMP and ICC blocks (src/metadata.h) and the EXIF rewrite
// (src/exif.h): blocks written into JPEG, PNG and WebP files and read back,
// what ImageMagick, cwebp and webpmux write read by us and what we write
// read by them, a table of hostile blocks with their documented results,
// and the corpus read without a fault.
#include "meta_support.h"

#include "exif.h"
#include "metadata.h"

// Declared by hand, with C linkage. The buffer it returns belongs to the caller, and zlib() below
// releases it with free once the bytes are copied.
extern "C" unsigned char *stbi_zlib_compress(unsigned char *data, int data_len, int *out_len, int quality);

namespace {

// This literal holds no NUL, so it needs no length. The literals below that do hold NULs are
// passed with an explicit count, since a plain conversion would stop at the first one.
const Bytes k_xmp =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
    "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:rights>(c) Ada Photographer</dc:rights>"
    "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";

// PNG lengths and CRCs and the ICC size field are stored high byte first: 13 becomes 00 00 00 0D.
// RIFF sizes run the other way and use le32s.
Bytes be32s(uint32_t v) {
    Bytes s;
    put32o(s, v, true);
    return s;
}

// ---- JPEG, PNG and WebP pieces.

Bytes segment(unsigned marker, const Bytes &payload) {
    Bytes s = "\xFF";
    s += (char)marker;
    // The length field counts its own two bytes but not the marker, so a payload may hold at most
    // 65535 - 2 = 65533 bytes. Nothing here checks that; callers must keep their pieces short
    // enough.
    put16o(s, (unsigned)payload.size() + 2, true);
    return s + payload;
}
// Encoded on first use and then shared by reference. Callers build new strings from it, so the
// same base bytes stand behind every JPEG case.
const Bytes &plain_jpeg() {
    static Bytes b = jpeg_of(pattern(8, 4));
    return b;
}
// The codec's JPEG (SOI, JFIF APP0, ...) with these segments after SOI.
Bytes jpeg_with(const Bytes &segments) { return plain_jpeg().substr(0, 2) + segments + plain_jpeg().substr(2); }
// The 12 counts the NUL that ends the identifier. With the sequence and count bytes the prefix is
// 14 bytes, which leaves 65533 - 14 = 65519 for the part, the piece size used further down.
// Sequence numbers start at 1; the hostile cases pass other values on purpose.
Bytes icc_segment(int seq, int count, const Bytes &part) {
    return segment(0xE2, Bytes("ICC_PROFILE\0", 12) + (char)seq + (char)count + part);
}
// The identifier is 29 bytes with its NUL, so the longest packet that fits one segment is 65533 -
// 29 = 65504 bytes.
Bytes xmp_segment(const Bytes &x) { return segment(0xE1, Bytes("http://ns.adobe.com/xap/1.0/\0", 29) + x); }

// The CRC covers the type and the data but not the length. A crc_delta other than 0 makes the
// stored CRC wrong while everything else in the chunk stays valid, so a refusal can only come from
// the CRC.
Bytes chunk(const char *type, const Bytes &data, int crc_delta = 0) {
    Bytes body = Bytes(type, 4) + data;
    return be32s((uint32_t)data.size()) + body + be32s(crc32_of(body) + (uint32_t)crc_delta);
}
const Bytes &plain_png() {
    static Bytes b = png_of(pattern(5, 3));
    return b;
}
// The codec's PNG with these chunks before its first IDAT, or after its
// last one.
Bytes png_with(const Bytes &before, const Bytes &after = "") {
    const Bytes &p = plain_png();
    // find lands on the chunk type, and the chunk begins 4 bytes earlier with its length. Without
    // the - 4 the new chunks would be inserted between a length and its type.
    size_t idat = p.find("IDAT") - 4, iend = p.find("IEND") - 4;
    return p.substr(0, idat) + before + p.substr(idat, iend - idat) + after + p.substr(iend);
}
// Gives a complete zlib stream, as iCCP and compressed iTXt hold it. The length comes back through
// n because the stream may contain NULs.
Bytes zlib(const Bytes &data) {
    int n = 0;
    unsigned char *z = stbi_zlib_compress((unsigned char *)data.data(), (int)data.size(), &n, 8);
    Bytes s((const char *)z, (size_t)n);
    free(z);
    return s;
}
// Of the two NULs, the first ends the keyword and the second is compression method 0. An empty
// keyword therefore gives a chunk that starts with its terminator, which is one of the hostile
// cases.
Bytes iccp(const Bytes &profile, const Bytes &keyword = "icc") { return chunk("iCCP", keyword + Bytes("\0\0", 2) + zlib(profile)); }
// After the keyword and its NUL (18 bytes) come the flag, the method and two NULs for an empty
// language tag and an empty translated keyword. Any flag but 0 compresses the text, so the case
// with flag 2 carries a sound stream and only the flag itself is wrong.
Bytes itxt(const Bytes &text, int flag = 0, int method = 0) {
    return chunk("iTXt", Bytes("XML:com.adobe.xmp\0", 18) + (char)flag + (char)method + Bytes("\0\0", 2) +
                             (flag ? zlib(text) : text));
}

Bytes le32s(uint32_t v) { return Bytes{(char)v, (char)(v >> 8), (char)(v >> 16), (char)(v >> 24)}; }
// The size field gives the data's length without the padding, while the chunk itself always takes
// an even number of bytes. Data of 3 bytes is stored with size 3 and one zero behind it, 12 bytes
// in all.
Bytes riff_chunk(const char *fourcc, const Bytes &data) {
    return Bytes(fourcc, 4) + le32s((uint32_t)data.size()) + data + (data.size() & 1 ? Bytes(1, '\0') : "");
}
// An extended WebP container with these chunks after VP8X (the image
// chunk is a stand-in: the readers do not decode it).
Bytes webp_with(const Bytes &chunks, const char *first = "VP8X") {
    // The VP8X payload is four bytes of flags and reserved space, then width - 1 and height - 1 in
    // three bytes each, here a 4 x 4 canvas. The flags stay 0 even when metadata chunks follow, so
    // the readers have to find blocks by their chunks and not by the flags.
    Bytes body = "WEBP" + riff_chunk(first, Bytes("\0\0\0\0\3\0\0\3\0\0", 10)) + chunks;
    // The RIFF size counts "WEBP" and everything after it, but not the 8 bytes of "RIFF" and the
    // size itself.
    return "RIFF" + le32s((uint32_t)body.size()) + body;
}

// ---- Fixtures made by the tools.

class Meta : public Scratch {
protected:
    // cwebp's output for the image with these options; "" without cwebp.
    Bytes cwebp(const Image &im, const std::string &options) {
        if (!have_tool("cwebp")) return "";
        std::string in = write_png("in.png", im), out = path("out.webp");
        int status = 0;
        run_output("cwebp -quiet " + options + " '" + in + "' -o '" + out + "'", &status);
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns Bytes.
        EXPECT_EQ(status, 0) << options;
        return read_all(out);
    }
    // Whether dwebp decodes the bytes to an image of w x h.
    bool dwebp_decodes(const Bytes &webp, int w, int h) {
        std::string in = write_bytes("check.webp", webp), out = path("check.png");
        int status = 0;
        run_output("dwebp -quiet '" + in + "' -o '" + out + "'", &status);
        Image im = load(out);
        // check.png is reused by every call in a test, so a picture from an earlier call may still
        // be there. The size alone would then prove nothing, and the exit status has to be 0 as
        // well.
        return status == 0 && im.width == w && im.height == h;
    }
};

Image alpha_pattern(int w, int h) {
    Image im = pattern(w, h);
    // Alpha stays within 23..219, so no pixel is fully opaque or fully clear and an encoder cannot
    // drop the channel as unused. For example i = 3 gives 23, i = 199 gives 219 and i = 203 gives
    // 23 again.
    for (size_t i = 3; i < im.pixels.size(); i += 4) im.pixels[i] = (uint8_t)(i % 200 + 20);
    return im;
}

// ---- Round trips.

TEST_F(Meta, EveryFormatCarriesTheBlocksBack) {
    Bytes big_icc = adobe_profile(40000);  // 240 KB of curves: four APP2 segments
    // One segment carries at most 65519 bytes of profile, so anything above three times that needs
    // a fourth. If the helper's profile ever shrank, this would stop the test before it quietly
    // lost its case of many segments.
    ASSERT_GT(big_icc.size(), 3u * 65519);
    // Each set is EXIF, XMP, ICC in that order, and an empty string means the block is absent. The
    // last set checks that embedding nothing also reads back as nothing.
    const Blocks sets[] = {
        {camera_tiff(false), k_xmp, adobe_profile()},
        {camera_tiff(true), "", big_icc},
        {"", k_xmp, ""},
        {"", "", ""},
    };
    Image im = pattern(24, 16), alpha = alpha_pattern(24, 16);
    struct File {
        const char *what;
        Bytes bytes;
        // Sends the file to dwebp for the picture check and skips the two checks after it. Byte
        // identity is not asked of WebP here.
        bool webp;
    };
    std::vector<File> files = {{"JPEG", jpeg_of(im), false}, {"PNG", png_of(im), false}};
    // Both tools are needed: cwebp makes the files and dwebp judges the result. Without them the
    // JPEG and PNG cases still run, so this prints a note and does not skip the test.
    if (have_tool("cwebp") && have_tool("dwebp")) {
        files.push_back({"WebP VP8", cwebp(im, "-q 80"), true});
        files.push_back({"WebP VP8L", cwebp(alpha, "-lossless"), true});
        files.push_back({"WebP VP8X + ALPH", cwebp(alpha, "-q 80"), true});
        // Offset 12 is the type of the first chunk, after "RIFF", the size and "WEBP". The check
        // makes sure that this file starts out extended, so that embed has to change an existing
        // VP8X and not only create one.
        EXPECT_EQ(files.back().bytes.substr(12, 4), "VP8X");
    } else {
        printf("cwebp or dwebp missing: the WebP cases did not run\n");
    }
    for (const File &f : files)
        for (const Blocks &b : sets) {
            SCOPED_TRACE(std::string(f.what) + " " + ::testing::PrintToString(b));
            Bytes with = embed(f.bytes, b);
            EXPECT_EQ(read_blocks(with), b);
            if (f.webp) {
                EXPECT_TRUE(dwebp_decodes(with, 24, 16));
                continue;
            }
            // Both files are decoded and compared pixel by pixel, so a block put in the wrong
            // place that harmed the image data would show here even though the blocks read back
            // well.
            EXPECT_TRUE(same_image(load(write_bytes("with", with)), load(write_bytes("plain", f.bytes))));
            // Taking the blocks out again gives the encoder's bytes back.
            EXPECT_EQ(embed(with, Blocks{}), f.bytes);
        }
}

TEST_F(Meta, ReadsWhatImageMagickAndCwebpWrite) {
    if (!have_tool("convert")) GTEST_SKIP() << "ImageMagick's convert is missing";
    Bytes adobe = adobe_profile(), big = adobe_profile(40000);
    std::string png = write_png("in.png", pattern(20, 10));
    // The large profile makes ImageMagick split it over several APP2 segments in the JPEG, which
    // tests the reader's joining on segments that our own writer did not lay out.
    for (const Bytes &profile : {adobe, big})
        for (const char *ext : {"jpg", "png"}) {
            std::string icc = write_bytes("p.icc", profile), out = path(std::string("out.") + ext);
            int status = 0;
            run_output("convert '" + png + "' -profile '" + icc + "' '" + out + "'", &status);
            ASSERT_EQ(status, 0);
            EXPECT_EQ(read_blocks(read_all(out)).icc, profile) << ext << ", " << profile.size() << " bytes";
        }
    // The ImageMagick checks above have already run by now. The test is still reported as skipped,
    // so that the missing cwebp part is noticed.
    if (!have_tool("cwebp")) GTEST_SKIP() << "cwebp is missing: its case did not run";
    // cwebp copies a JPEG's blocks into a WebP of its own making.
    Blocks b{camera_tiff(false), k_xmp, adobe};
    // The JPEG comes from our own writer, so this one case covers two directions: cwebp must
    // understand the segments embed wrote, and read_blocks must understand the WebP that cwebp
    // made from them.
    std::string jpg = write_bytes("in.jpg", embed(jpeg_of(pattern(20, 10)), b)), webp = path("out.webp");
    int status = 0;
    run_output("cwebp -quiet -metadata all '" + jpg + "' -o '" + webp + "'", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(read_blocks(read_all(webp)), b);
}

TEST_F(Meta, PillowImageMagickAndWebpmuxReadWhatWeWrite) {
    unsigned char *exif = nullptr;
    size_t exif_n = 0;
    Bytes camera = camera_tiff(true);
    // The fields are, in order, the orientation, the pixel width, the pixel height and whether the
    // image was converted to sRGB. The values 1, 24 and 16 are looked for again in what Pillow
    // reports below.
    exif_edit edit = {1, 24, 16, 0};
    ASSERT_EQ(exif_rewrite((const unsigned char *)camera.data(), camera.size(), &edit, &exif, &exif_n), EXIF_REWRITE_OK);
    // The block is copied here, so the buffer from exif_rewrite can be freed on the next line.
    Blocks b{Bytes((const char *)exif, exif_n), k_xmp, adobe_profile(40000)};
    free(exif);
    Image im = pattern(24, 16);
    // The first string serves as the file extension, by which the tools' cases are chosen. The two
    // WebP entries share the name with.webp; each is written and read before the next one replaces
    // it.
    std::vector<std::pair<std::string, Bytes>> files = {{"jpg", jpeg_of(im)}, {"png", png_of(im)}};
    if (have_tool("cwebp")) {
        files.push_back({"webp", cwebp(im, "-q 80")});
        files.push_back({"webp", cwebp(alpha_pattern(24, 16), "-lossless")});
    }
    if (!have_pillow()) printf("Pillow is missing: its cases did not run\n");
    if (!have_tool("convert")) printf("ImageMagick is missing: its cases did not run\n");
    for (auto &[ext, plain] : files) {
        SCOPED_TRACE(ext);
        std::string f = write_bytes("with." + ext, embed(plain, b));
        if (have_pillow()) {
            std::map<std::string, std::string> m = pillow_metadata(f);
            EXPECT_EQ(m["make"], "Canon");
            EXPECT_EQ(m["copyright"], "(c) Ada Photographer");
            EXPECT_EQ(m["orientation"], "1");
            EXPECT_EQ(m["pixel_x"], "24");
            EXPECT_EQ(m["pixel_y"], "16");
            EXPECT_EQ(m["date_original"], "2024:05:01 10:20:30");
            EXPECT_EQ(m["gps_latitude"], "(48.0, 51.0, 24.24)");
            // camera_tiff holds a second IFD for the thumbnail, and the rewrite drops it. A
            // nonzero count would mean that a thumbnail of the old picture travelled along.
            EXPECT_EQ(m["ifd1_tags"], "0");
            EXPECT_EQ(m["icc"], hex_of(b.icc));
            EXPECT_EQ(m["xmp"], hex_of(b.xmp));
        }
        if (have_tool("convert") && ext != "webp") {
            int status = 0;
            std::string icc = path("got.icc"), xmp = path("got.xmp");
            run_output("convert '" + f + "' '" + icc + "'", &status);
            EXPECT_EQ(status, 0);
            EXPECT_EQ(read_all(icc), b.icc);
            std::string all = run_output("identify -format '%[EXIF:*]' '" + f + "'");
            // For PNG only the ICC profile is checked through ImageMagick; its EXIF and XMP are
            // left to Pillow above.
            if (ext == "jpg") {
                EXPECT_NE(all.find("exif:Copyright=(c) Ada Photographer"), std::string::npos) << all;
                // ImageMagick 6 files the Interoperability tags under
                // "thumbnail:" too; IFD1 would add Compression and the JPEG's place.
                EXPECT_EQ(all.find("JPEGInterchangeFormat"), std::string::npos) << all;
                EXPECT_EQ(all.find("thumbnail:Compression"), std::string::npos) << all;
                run_output("convert '" + f + "' '" + xmp + "'", &status);
                EXPECT_EQ(read_all(xmp), b.xmp);
            }
        }
    }
    if (!have_tool("webpmux") || !have_tool("cwebp")) GTEST_SKIP() << "webpmux or cwebp missing: its case did not run";
    std::string f = write_bytes("with.webp", embed(cwebp(im, "-lossless"), b));
    // The first element is spelled std::pair to give the list its element type, since the bare
    // braces after it have none of their own.
    for (auto [what, want] : {std::pair{"icc", b.icc}, {"exif", b.exif}, {"xmp", b.xmp}}) {
        int status = 0;
        run_output(std::string("webpmux -get ") + what + " '" + f + "' -o '" + path("got") + "'", &status);
        EXPECT_EQ(status, 0) << what;
        EXPECT_EQ(read_all(path("got")), want) << what;
    }
    // -get above proves that the chunks are there. This proves that the VP8X flags announce them
    // too, which embed must set itself because the source is a plain lossless file.
    EXPECT_NE(run_output("webpmux -info '" + f + "'").find("Features present: ICC profile EXIF metadata XMP metadata"),
              std::string::npos);
}

// ---- Writers.

TEST_F(Meta, EmbedReplacesBlocksAndKeepsLimits) {
    Bytes adobe = adobe_profile(), srgb = srgb_profile();
    // The two sets differ in all three blocks, so a block left over from the first embed cannot
    // pass for one of the second.
    Blocks old{camera_tiff(false), "<old/>", srgb}, now{camera_tiff(true), k_xmp, adobe};
    // A file that held blocks holds exactly the new ones.
    for (const Bytes &f : {jpeg_of(pattern(8, 8)), png_of(pattern(8, 8)), webp_with(riff_chunk("VP8L", "x"))}) {
        Bytes once = embed(f, old);
        EXPECT_EQ(read_blocks(embed(once, now)), now);
        // A block missing from the new set is removed, not kept from the file: only the XMP
        // survives although the file also held EXIF and a profile.
        EXPECT_EQ(read_blocks(embed(once, Blocks{"", k_xmp, ""})), (Blocks{"", k_xmp, ""}));
    }
    // PNG: an sRGB chunk goes when a profile comes in, and stays otherwise.
    Bytes srgb_png = png_with(chunk("sRGB", Bytes(1, '\0')));
    EXPECT_EQ(embed(srgb_png, Blocks{"", "", adobe}).find("sRGB"), std::string::npos);
    EXPECT_NE(embed(srgb_png, Blocks{"", k_xmp, ""}).find("sRGB"), std::string::npos);
    // JPEG: the standard XMP segment holds 65504 bytes; a longer packet is
    // left out of a JPEG but goes into PNG and WebP. Blocks beyond the
    // limits go nowhere.
    Bytes x65504(65504, 'x'), x65505(65505, 'x');
    // The longest packet that fits: 2 length bytes, 29 of identifier and 65504 of packet make
    // 65535, the largest value of a segment's length field.
    EXPECT_EQ(read_blocks(embed(plain_jpeg(), Blocks{"", x65504, ""})).xmp, x65504);
    EXPECT_EQ(read_blocks(embed(plain_jpeg(), Blocks{"", x65505, ""})).xmp, "");
    EXPECT_EQ(read_blocks(embed(plain_png(), Blocks{"", x65505, ""})).xmp, x65505);
    EXPECT_EQ(read_blocks(embed(webp_with(""), Blocks{"", x65505, ""})).xmp, x65505);
    // The block begins as sound EXIF and grows past the limit only by zeros, so its size is the
    // one reason to leave it out.
    Bytes big_exif = camera_tiff(false) + Bytes(META_EXIF_MAX, '\0');
    Bytes big_xmp(META_XMP_MAX + 1, 'x');
    for (const Bytes &f : {plain_jpeg(), plain_png(), webp_with("")})
        EXPECT_EQ(read_blocks(embed(f, Blocks{big_exif, big_xmp, ""})), Blocks{});
    // A simple WebP given no blocks stays as it was.
    Bytes simple = "RIFF" + le32s(4 + 8 + 6) + "WEBP" + riff_chunk("VP8L", Bytes("\x2F\0\0\0\0\0", 6));
    // The RIFF size of 18 is 4 for "WEBP", 8 for the chunk header and 6 of payload. With no blocks
    // to carry, the file must not be wrapped in a VP8X container.
    EXPECT_EQ(embed(simple, Blocks{}), simple);
    // VP8X made from VP8L: the canvas and the alpha bit of its header.
    Bytes vp8l = "RIFF" + le32s(4 + 8 + 6) + "WEBP" + riff_chunk("VP8L", Bytes("\x2F\x63\xC0\x0F\x10\0", 6));
    // After the 0x2F signature the bytes 63 C0 0F 10 read as 0x100FC063, low byte first. Its low
    // 14 bits are 99, the next 14 are 63 and bit 28 is the alpha flag, hence 100 x 64 with alpha.
    Bytes x = embed(vp8l, Blocks{"", k_xmp, ""});
    EXPECT_EQ(x.substr(12, 4), "VP8X");
    // Offset 20 is past the 12 bytes of RIFF header and the 8 of chunk header. The flags 0x14 are
    // 0x10 for alpha plus 0x04 for XMP, and the sides are stored less one, as 0x63 and 0x3F.
    EXPECT_EQ(x.substr(20, 10), Bytes("\x14\0\0\0\x63\0\0\x3F\0\0", 10));  // alpha, XMP; 100 x 64
}

TEST_F(Meta, EmbedRefusesFilesItCannotFollow) {
    Bytes png = plain_png(), jpg = plain_jpeg();
    size_t sos = jpg.find("\xFF\xDA");
    // The cuts are exact. IEND is 12 bytes, so dropping 12 removes it cleanly, while dropping 13
    // also takes the last byte of the chunk before it. The empty extended WebP is 30 bytes, so
    // keeping 28 leaves its RIFF size pointing past the end. The VP8 chunk is 18 bytes, 8 of
    // header and 10 zeros, and the zeros hold no start code.
    const std::pair<const char *, Bytes> cases[] = {
        {"BMP", bmp24_bytes(pattern(2, 2))},
        {"empty", ""},
        {"JPEG without a scan", jpg.substr(0, sos)},
        {"JPEG with garbage in its headers", jpg.substr(0, 20) + "\1\2" + jpg.substr(20)},
        {"JPEG segment past the end", jpg.substr(0, 2) + "\xFF\xE1\xFF\xFF"},
        {"PNG with a chunk before IHDR", png.substr(0, 8) + chunk("tEXt", "a") + png.substr(8)},
        {"PNG without IEND", png.substr(0, png.size() - 12)},
        {"PNG chunk past the end", png.substr(0, png.size() - 13)},
        {"WebP with an unknown first chunk", webp_with("", "ALPH")},
        {"WebP RIFF size past the end", webp_with("").substr(0, 28)},
        {"WebP VP8 without its start code", "RIFF" + le32s(4 + 18) + "WEBP" + riff_chunk("VP8 ", Bytes(10, '\0'))},
    };
    for (auto &[what, file] : cases) {
        int r = 0;
        // An XMP block is passed so that there is something to write. The result code is taken
        // through &r because a refusal is what is wanted here.
        embed(file, Blocks{"", k_xmp, ""}, &r);
        EXPECT_EQ(r, META_EMBED_UNKNOWN) << what;
    }
}

// ---- Readers on hostile blocks.

TEST_F(Meta, HostileBlocksGiveTheDocumentedResult) {
    // Neither half is a whole profile: the first declares more bytes than it holds and the second
    // has no header. They only count when joined in the right order.
    Bytes p = adobe_profile(), half1 = p.substr(0, p.size() / 2), half2 = p.substr(p.size() / 2);
    Bytes tiff = camera_tiff(false);
    // A profile of exactly the limit and one byte more: the header of p with
    // its declared size, then zeros.
    auto sized_profile = [&](size_t n) {
        // The first 132 bytes are the 128-byte ICC header and the tag count, so n must be at least
        // 132. The first four are then replaced by n as the declared size. The tag table is only
        // zeros, yet the profile at the limit is wanted back whole, so the reader must not insist
        // on valid tags.
        Bytes s = p.substr(0, 132) + Bytes(n - 132, '\0');
        return be32s((uint32_t)n) + s.substr(4);
    };
    Bytes icc_max = sized_profile(META_ICC_MAX), icc_over = sized_profile(META_ICC_MAX + 1);
    Bytes icc_16mb = sized_profile(16 << 20);
    auto split = [](const Bytes &s) {
        std::vector<Bytes> parts;
        // The last piece is as long as what remains, and an empty input gives no pieces at all.
        for (size_t at = 0; at < s.size(); at += 65519) parts.push_back(s.substr(at, 65519));
        return parts;
    };
    auto segments_of = [&](const Bytes &s) {
        std::vector<Bytes> parts = split(s);
        Bytes out;
        // Sequence and count are one byte each, so this holds for up to 255 pieces. The profile at
        // the limit takes 65.
        for (size_t i = 0; i < parts.size(); i++) out += icc_segment((int)i + 1, (int)parts.size(), parts[i]);
        return out;
    };
    Bytes bad_acsp = p;
    // Byte 36 is where the "acsp" signature of an ICC header starts. The size field is untouched,
    // so only the signature is wrong.
    bad_acsp[36] = 'X';
    struct Case {
        const char *what;
        Bytes file;
        Blocks want;
    };
    // A want of {} means no blocks at all. A fault in one segment of an ICC sequence loses the
    // whole profile, never a part of it, and a PNG's first iCCP decides even when a good one
    // follows. Blocks beside a damaged one are kept: the XMP before a WebP chunk that runs past
    // the end still counts.
    const Case cases[] = {
        // JPEG ICC sequences.
        {"ICC in two segments", jpeg_with(icc_segment(1, 2, half1) + icc_segment(2, 2, half2)), {"", "", p}},
        {"ICC segments out of order", jpeg_with(icc_segment(2, 2, half2) + icc_segment(1, 2, half1)), {"", "", p}},
        {"ICC segment missing", jpeg_with(icc_segment(1, 2, half1)), {}},
        {"ICC segment twice", jpeg_with(icc_segment(1, 2, half1) + icc_segment(1, 2, half1) + icc_segment(2, 2, half2)), {}},
        {"ICC counts differ", jpeg_with(icc_segment(1, 2, half1) + icc_segment(2, 3, half2)), {}},
        {"ICC sequence 0", jpeg_with(icc_segment(0, 1, p)), {}},
        {"ICC count 0", jpeg_with(icc_segment(1, 0, p)), {}},
        {"ICC sequence beyond the count", jpeg_with(icc_segment(2, 1, p)), {}},
        {"ICC without acsp", jpeg_with(icc_segment(1, 1, bad_acsp)), {}},
        {"ICC declaring more than it holds", jpeg_with(icc_segment(1, 1, p.substr(0, p.size() - 1))), {}},
        {"ICC of 131 bytes", jpeg_with(icc_segment(1, 1, sized_profile(132).substr(0, 131))), {}},
        {"ICC of the limit in 65 segments", jpeg_with(segments_of(icc_max)), {"", "", icc_max}},
        {"ICC one byte over the limit", jpeg_with(segments_of(icc_over)), {}},
        {"ICC after the scan", plain_jpeg() + icc_segment(1, 1, p), {}},
        // JPEG EXIF and XMP.
        {"EXIF, XMP and ICC", jpeg_with(segment(0xE1, Bytes("Exif\0\0", 6) + tiff) + xmp_segment(k_xmp) + icc_segment(1, 1, p)),
         {tiff, k_xmp, p}},
        {"the first XMP", jpeg_with(xmp_segment(k_xmp) + xmp_segment("<second/>")), {"", k_xmp, ""}},
        {"an empty EXIF and XMP", jpeg_with(segment(0xE1, Bytes("Exif\0\0", 6)) + xmp_segment("")), {}},
        {"extended XMP only", jpeg_with(segment(0xE1, Bytes("http://ns.adobe.com/xmp/extension/\0", 35) + k_xmp)), {}},
        {"blocks after garbage", jpeg_with(Bytes("\0", 1) + xmp_segment(k_xmp)), {}},
        // PNG.
        {"iCCP, eXIf, iTXt", png_with(iccp(p) + chunk("eXIf", tiff) + itxt(k_xmp)), {tiff, k_xmp, p}},
        {"iCCP with a wrong CRC", png_with(chunk("iCCP", Bytes("icc\0\0", 5) + zlib(p), 1)), {}},
        {"iCCP with an empty keyword", png_with(iccp(p, "")), {}},
        {"iCCP with a keyword of 80 bytes", png_with(iccp(p, Bytes(80, 'k'))), {}},
        {"iCCP with a keyword of 79 bytes", png_with(iccp(p, Bytes(79, 'k'))), {"", "", p}},
        {"iCCP of method 1", png_with(chunk("iCCP", Bytes("icc\0\1", 5) + zlib(p))), {}},
        {"iCCP with its stream cut", png_with(chunk("iCCP", Bytes("icc\0\0", 5) + zlib(p).substr(0, 40))), {}},
        {"iCCP after IDAT", png_with("", iccp(p)), {}},
        {"a broken iCCP before a good one", png_with(iccp(p, "") + iccp(p)), {}},
        {"iCCP of the limit", png_with(iccp(icc_max)), {"", "", icc_max}},
        {"iCCP inflating to 16 MiB", png_with(iccp(icc_16mb)), {}},
        {"eXIf after IDAT", png_with("", chunk("eXIf", tiff)), {}},
        {"eXIf with Exif\\0\\0", png_with(chunk("eXIf", Bytes("Exif\0\0", 6) + tiff)), {tiff, "", ""}},
        {"eXIf with a wrong CRC", png_with(chunk("eXIf", tiff, 1)), {}},
        {"eXIf over the limit", png_with(chunk("eXIf", tiff + Bytes(META_EXIF_MAX, '\0'))), {}},
        {"iTXt compressed", png_with(itxt(k_xmp, 1)), {"", k_xmp, ""}},
        {"iTXt after IDAT", png_with("", itxt(k_xmp)), {"", k_xmp, ""}},
        {"iTXt inflating past the limit", png_with(itxt(Bytes(META_XMP_MAX + 1, ' '), 1)), {}},
        {"iTXt of flag 2", png_with(itxt(k_xmp, 2)), {}},
        {"iTXt of method 1", png_with(itxt(k_xmp, 1, 1)), {}},
        {"iTXt without its NULs", png_with(chunk("iTXt", Bytes("XML:com.adobe.xmp\0\0\0", 20) + "<x/>")), {}},
        {"iTXt of another keyword", png_with(chunk("iTXt", Bytes("XML:com.adobe.xmpX\0\0\0\0\0", 23) + "<x/>")), {}},
        {"iTXt with a wrong CRC", png_with(chunk("iTXt", Bytes("XML:com.adobe.xmp\0\0\0\0\0", 22) + k_xmp, 1)), {}},
        {"a chunk length past the file", png_with(Bytes("\xFF\xFF\xFF\xF0", 4) + iccp(p).substr(4)), {}},
        // WebP.
        {"WebP ICCP, EXIF, XMP", webp_with(riff_chunk("ICCP", p) + riff_chunk("EXIF", tiff) + riff_chunk("XMP ", k_xmp)),
         {tiff, k_xmp, p}},
        {"WebP EXIF with Exif\\0\\0", webp_with(riff_chunk("EXIF", Bytes("Exif\0\0", 6) + tiff)), {tiff, "", ""}},
        {"WebP odd chunk, padded", webp_with(riff_chunk("XMP ", k_xmp + "!") + riff_chunk("ICCP", p)), {"", k_xmp + "!", p}},
        {"WebP simple file", webp_with(riff_chunk("EXIF", tiff), "VP8L"), {}},
        {"WebP chunk past the RIFF size",
         [&] {
             Bytes f = webp_with(riff_chunk("XMP ", k_xmp) + riff_chunk("ICCP", p));
             // The true RIFF size is f.size() - 8. One less leaves the ICCP chunk at the end
             // reaching past the container by a byte, so it is dropped, while the XMP chunk before
             // it still fits.
             return f.substr(0, 4) + le32s((uint32_t)f.size() - 8 - 1) + f.substr(8);
         }(),
         {"", k_xmp, ""}},
        {"WebP RIFF size past the file", webp_with(riff_chunk("XMP ", k_xmp)).substr(0, 4) + le32s(0xFFFFFFF0u) +
                                              webp_with(riff_chunk("XMP ", k_xmp)).substr(8),
         {"", k_xmp, ""}},
        {"WebP ICCP of 16 MiB", webp_with(riff_chunk("ICCP", icc_16mb)), {}},
        {"WebP XMP of the limit", webp_with(riff_chunk("XMP ", Bytes(META_XMP_MAX, ' '))), {"", Bytes(META_XMP_MAX, ' '), ""}},
        {"WebP XMP over the limit", webp_with(riff_chunk("XMP ", Bytes(META_XMP_MAX + 1, ' '))), {}},
        {"WebP chunk size 0xFFFFFFFF", webp_with(Bytes("XMP \xFF\xFF\xFF\xFF", 8) + k_xmp), {}},
        // Neither.
        {"BMP", bmp24_bytes(pattern(2, 2)), {}},
        {"text", "just some text, long enough", {}},
    };
    for (const Case &c : cases) EXPECT_EQ(read_blocks(c.file), c.want) << c.what;
    // Every cut of a file with all three blocks reads without fault, each
    // block whole or absent.
    Bytes whole = png_with(iccp(p) + chunk("eXIf", tiff) + itxt(k_xmp));
    // The order of the blocks differs from the PNG's, so the cuts lose them in another sequence.
    Bytes jwhole = jpeg_with(segment(0xE1, Bytes("Exif\0\0", 6) + tiff) + icc_segment(1, 1, p) + xmp_segment(k_xmp));
    for (const Bytes &f : {whole, jwhole})
        for (size_t n = 0; n < f.size(); n += 7) {
            // The cut need not leave a readable image. What must never come back is a shortened
            // block, since a caller could not tell it from a whole one.
            Blocks b = read_blocks(f.substr(0, n));
            EXPECT_TRUE(b.exif.empty() || b.exif == tiff) << n;
            EXPECT_TRUE(b.xmp.empty() || b.xmp == k_xmp) << n;
            EXPECT_TRUE(b.icc.empty() || b.icc == p) << n;
        }
    // The orientation reader finds an eXIf of any size, as it always has.
    Bytes big = png_with(chunk("eXIf", tiff + Bytes(META_EXIF_MAX, '\0')));
    // 6 is the orientation in the camera's block. read_blocks refuses an eXIf this large, as the
    // table shows, so this reader must not share that limit.
    EXPECT_EQ(exif_orientation((const unsigned char *)big.data(), big.size()), 6);
}

// ---- EXIF rewrite.

Bytes rewrite(const Bytes &tiff, exif_edit edit, int *result = nullptr) {
    unsigned char *out = nullptr;
    size_t n = 0;
    int r = exif_rewrite((const unsigned char *)tiff.data(), tiff.size(), &edit, &out, &n);
    // With a result pointer the caller judges the code itself. Without one anything but
    // EXIF_REWRITE_OK fails the test, which keeps the calls for sound blocks short.
    if (result) {
        *result = r;
    } else {
        EXPECT_EQ(r, EXIF_REWRITE_OK);
    }
    // out stays null when no block was made. That becomes an empty string, and freeing null is
    // allowed.
    Bytes s = out ? Bytes((const char *)out, n) : "";
    free(out);
    return s;
}

TEST(ExifRewrite, CameraBlockInBothByteOrders) {
    for (bool big : {false, true})
        for (unsigned pixel_type : {3u, 4u}) {
            SCOPED_TRACE(std::string(big ? "MM" : "II") + (pixel_type == 3 ? " SHORT" : " LONG"));
            Bytes in = camera_tiff(big, 6, pixel_type);
            ReadTiff before = read_tiff(in);
            ASSERT_TRUE(before.ok) << before.why;
            // Makes sure that the input does have an IFD1; otherwise the check below that it was
            // dropped would pass without testing anything.
            ASSERT_NE(before.ifd0_next, 0u);

            ReadTiff r = read_tiff(rewrite(in, {1, 640, 70000, 0}));
            ASSERT_TRUE(r.ok) << r.why;
            EXPECT_EQ(r.big, big);
            EXPECT_EQ(r.ifd0_next, 0u) << "IFD1 dropped";
            EXPECT_EQ(r.get("ifd0", 0x0112).value, shorts({1}, big));
            EXPECT_EQ(r.get("ifd0", 0x0112).type, 3u);
            // 640 keeps the stored type; 70000 does not fit a SHORT.
            EXPECT_EQ(r.get("exif", 0xA002).value, pixel_type == 3 ? shorts({640}, big) : longs({640}, big));
            EXPECT_EQ(r.get("exif", 0xA003).value, longs({70000}, big));
            EXPECT_EQ(r.get("exif", 0xA003).type, 4u);
            // Everything else as it was, value for value.
            size_t compared = 0;
            for (auto &[key, e] : before.entries) {
                if (key.first == "ifd1" || key.second == 0x0112 || key.second == 0xA002 || key.second == 0xA003) continue;
                // The values of these three pointers are offsets within the block and may change
                // when it is laid out anew. The IFDs they lead to are compared through their own
                // entries.
                if (key.second == 0x8769 || key.second == 0x8825 || key.second == 0xA005) continue;  // offsets
                ASSERT_TRUE(r.has(key.first, key.second)) << key.first << " " << key.second;
                EXPECT_EQ(r.get(key.first, key.second).value, e.value) << key.first << " " << key.second;
                EXPECT_EQ(r.get(key.first, key.second).type, e.type);
                compared++;
            }
            // Guards against a loop that compares nothing. IFD0 gives 7: its ten tags less the
            // orientation and two pointers. The GPS IFD gives 5, and the other 6 come from the
            // remaining IFDs.
            EXPECT_EQ(compared, 7u + 4u + 2u + 5u);
            EXPECT_EQ(r.entries.size(), before.entries.size());  // read_tiff does not follow IFD1

            // Kept orientation; sizes taken out.
            ReadTiff k = read_tiff(rewrite(in, {0, 0, 0, 0}));
            ASSERT_TRUE(k.ok) << k.why;
            EXPECT_EQ(k.get("ifd0", 0x0112).value, shorts({6}, big));
            EXPECT_FALSE(k.has("exif", 0xA002));
            EXPECT_FALSE(k.has("exif", 0xA003));
            // The result rewritten again is the same block.
            Bytes once = rewrite(in, {1, 10, 20, 1});
            // One pass must settle everything, the order of tags, the layout and the dropped IFD1,
            // so that editing a file again and again does not alter or grow its block.
            EXPECT_EQ(rewrite(once, {1, 10, 20, 1}), once);
            // Converted to sRGB: ColorSpace says so.
            EXPECT_EQ(read_tiff(once).get("exif", 0xA001).value, shorts({1}, big));
        }
}

TEST(ExifRewrite, RewrittenValuesSurviveSorting) {
    // Entries out of order move when sorted; the values set by the rewrite
    // move with them.
    for (bool big : {false, true}) {
        std::vector<TIfd> d(1);
        d[0].entries = {ascii(0x8298, "(c) someone"), short1(0x0112, 6, big), short1(0x0100, 3024, big),
                        ascii(0x010F, "Maker"), long1(0x0101, 4032, big)};
        ReadTiff r = read_tiff(rewrite(build_tiff(big, d), {1, 640, 480, 0}));
        ASSERT_TRUE(r.ok) << r.why;
        // The names carry the tags in decimal: 256 is 0x0100, 257 is 0x0101, 271 is 0x010F, 274 is
        // 0x0112 and 33432 is 0x8298. The input began with the highest of them.
        EXPECT_EQ(r.order, (std::vector<std::string>{"ifd0:256", "ifd0:257", "ifd0:271", "ifd0:274", "ifd0:33432"}));
        EXPECT_EQ(r.get("ifd0", 0x0100).value, shorts({640}, big));
        // The height was a LONG and stays one although 480 would fit a SHORT, just as the width
        // above stays a SHORT.
        EXPECT_EQ(r.get("ifd0", 0x0101).value, longs({480}, big));
        EXPECT_EQ(r.get("ifd0", 0x0112).value, shorts({1}, big));
        EXPECT_EQ(r.get("ifd0", 0x010F).value, Bytes("Maker\0", 6));
    }
}

TEST(ExifRewrite, HostileBlocksGiveTheDocumentedResult) {
    // A const with a constant value can be read in the lambdas below without a capture. All blocks
    // in this table are little-endian.
    const bool big = false;
    auto with_ifds = [](std::vector<TIfd> ifds) { return build_tiff(big, ifds); };
    TIfd make = {{ascii(0x010F, "Canon")}};
    struct Case {
        const char *what;
        Bytes in;
        int result;
        // The IFDs and tags of the result, "ifd:tag" in order, when kept.
        std::vector<std::string> tags;
    };
    Bytes camera = camera_tiff(big);
    // The block is taken by value, so the caller's copy stays intact and camera can be patched
    // afresh for each case.
    auto patch32 = [](Bytes s, size_t at, uint32_t v) {
        Bytes b = longs({v}, big);
        return s.replace(at, 4, b);
    };
    // Entry i of IFD0 at 8 + 2 + 12 i; its value field at + 8.
    auto field = [](int i) { return (size_t)(8 + 2 + 12 * i + 8); };
    std::vector<TIfd> loop_exif(1), loop_interop(2), many(1);
    // The second argument of pointer is an index into the list of IFDs, not an offset. Index 0
    // leads from the Exif pointer straight back to IFD0.
    loop_exif[0].entries = {ascii(0x010F, "Canon"), pointer(0x8769, 0)};
    loop_interop[0].entries = {ascii(0x010F, "Canon"), pointer(0x8769, 1)};
    loop_interop[1].entries = {ascii(0x9003, "2024"), pointer(0xA005, 1)};
    Bytes shared(60000, 'v');
    for (unsigned t = 0; t < 3; t++) many[0].entries.push_back({0x1000 + t, 7, (uint32_t)shared.size(), shared});
    Bytes many_block = with_ifds(many);
    // Three entries sharing one 60000-byte value: 180 kB once laid out.
    for (int i = 1; i < 3; i++) many_block = patch32(many_block, field(i), get32o(many_block, field(0), big));
    // Keeps the header (8), the entry count (2), three entries of 12 bytes (36), the next-IFD
    // offset (4) and the first value: 60050 bytes. The second and third copies are cut off, as all
    // three entries now point at the first.
    many_block.resize(8 + 2 + 36 + 4 + 60000);
    // Loops end after one step: the Exif IFD that is really IFD0 is copied once, without its own
    // pointer. A bad entry or sub-IFD is left out and the rest is kept, as where entry 8 of the
    // camera's IFD0, the Exif pointer, is patched and the GPS IFD survives. The whole block is
    // dropped when nothing useful is left or it would grow too large.
    const Case cases[] = {
        {"the Exif IFD pointing at IFD0", with_ifds(loop_exif), EXIF_REWRITE_OK,
         {"ifd0:271", "ifd0:34665", "exif:271"}},
        {"the Interoperability IFD pointing at the Exif IFD", with_ifds(loop_interop), EXIF_REWRITE_OK,
         {"ifd0:271", "ifd0:34665", "exif:36867", "exif:40965", "interop:36867"}},
        {"next IFD pointing at IFD0", [&] { TIfd d = make; d.next = 0; return with_ifds({d}); }(), EXIF_REWRITE_OK,
         {"ifd0:271"}},
        {"IFD0 past the end", patch32(camera, 4, 0xFFFFFFF0u), EXIF_REWRITE_DROPPED, {}},
        {"IFD0 inside the header", patch32(camera, 4, 4), EXIF_REWRITE_DROPPED, {}},
        {"IFD0's count beyond the block", with_ifds({make}).replace(8, 2, "\x40\0"), EXIF_REWRITE_DROPPED, {}},
        {"the Exif IFD past the end", patch32(camera, field(8), 0x7FFFFFF0u), EXIF_REWRITE_OK,
         {"ifd0:271", "ifd0:272", "ifd0:274", "ifd0:282", "ifd0:283", "ifd0:296", "ifd0:306", "ifd0:33432",
          "ifd0:34853", "gps:0", "gps:1", "gps:2", "gps:3", "gps:4"}},
        {"a value past the end", patch32(with_ifds({make, make}), field(0), 0xFFFFFF00u).substr(0, 8 + 2 + 12 + 4),
         EXIF_REWRITE_DROPPED, {}},
        {"a count beyond the block", [&] { TIfd d = make; d.entries.push_back({0x0131, 2, 0xFFFFFFFF, "x"}); return with_ifds({d}); }(),
         EXIF_REWRITE_OK, {"ifd0:271"}},
        {"count 0 and type 14", [&] { TIfd d = make; d.entries.push_back({0x0131, 2, 0, ""}); d.entries.push_back({0x0132, 14, 1, "x"}); return with_ifds({d}); }(),
         EXIF_REWRITE_OK, {"ifd0:271"}},
        {"tags out of order, one twice", [&] { TIfd d; d.entries = {ascii(0x0110, "B"), ascii(0x010F, "A"), ascii(0x0110, "C")}; return with_ifds({d}); }(),
         EXIF_REWRITE_OK, {"ifd0:271", "ifd0:272"}},
        {"a GPS pointer in the Exif IFD", [&] { std::vector<TIfd> d(2); d[0].entries = {pointer(0x8769, 1)}; d[1].entries = {ascii(0x9003, "x"), pointer(0x8825, 0)}; return with_ifds(d); }(),
         EXIF_REWRITE_OK, {"ifd0:34665", "exif:36867"}},
        {"a pointer of type ASCII", [&] { TIfd d = make; d.entries.push_back({0x8769, 2, 4, "abc"}); return with_ifds({d}); }(),
         EXIF_REWRITE_OK, {"ifd0:271"}},
        {"only thumbnail pointers", [&] { TIfd d; d.entries = {long1(0x0201, 8, big), long1(0x0202, 4, big)}; return with_ifds({d}); }(),
         EXIF_REWRITE_DROPPED, {}},
        {"three entries sharing 60000 bytes", many_block, EXIF_REWRITE_DROPPED, {}},
        {"empty", "", EXIF_REWRITE_DROPPED, {}},
        {"a bare header", Bytes("II*\0\x08\0\0\0", 8), EXIF_REWRITE_DROPPED, {}},
    };
    for (const Case &c : cases) {
        int r = 0;
        // Orientation 1 is asked for in every case, yet the blocks without that tag come back
        // without it: the rewrite changes an orientation that is there and adds none.
        Bytes out = rewrite(c.in, {1, 0, 0, 0}, &r);
        EXPECT_EQ(r, c.result) << c.what;
        if (r != EXIF_REWRITE_OK) {
            EXPECT_EQ(out, "") << c.what;
            continue;
        }
        ReadTiff t = read_tiff(out);
        EXPECT_TRUE(t.ok) << c.what << ": " << t.why;
        EXPECT_EQ(t.order, c.tags) << c.what;
    }
    // Every cut of the camera's block gives a valid block or none.
    for (size_t n = 0; n <= camera.size(); n++) {
        int r = 0;
        Bytes out = rewrite(camera.substr(0, n), {1, 5, 5, 0}, &r);
        // Running out of memory is ruled out by itself, because otherwise it would count as a
        // harmless "no block" and hide a huge size taken from a cut header.
        EXPECT_NE(r, EXIF_REWRITE_NOMEM);
        if (r == EXIF_REWRITE_OK) {
            EXPECT_TRUE(read_tiff(out).ok) << n;
        }
    }
}

// ---- The corpus.

TEST_F(Meta, CorpusReadsAndEmbedsWithoutFault) {
    SKIP_WITHOUT_CORPUS("the metadata readers over the corpus");
    int files = 0, with_blocks = 0;
    Bytes jpg = plain_jpeg(), png = plain_png(), webp = webp_with("");
    for (const std::string &p : files_under(corpus_dir())) {
        std::vector<uint8_t> exact = read_bytes(p);  // exactly sized: a read past the end is caught
        meta_blocks m;
        // Success is expected of every file, including those without blocks. Finding nothing is a
        // normal result and shows only in the empty fields.
        ASSERT_EQ(meta_read(exact.data(), exact.size(), &m), 1) << p;
        // The or of the three pointers is 0 or 1, so a file counts once however many blocks it
        // has.
        files++, with_blocks += m.exif || m.xmp || m.icc;
        // These are copies, so they stay valid after meta_free below and can be embedded in the
        // three files.
        Blocks b{Bytes((const char *)m.exif, m.exif_size), Bytes((const char *)m.xmp, m.xmp_size),
                 Bytes((const char *)m.icc, m.icc_size)};
        if (m.exif) {
            exif_edit edit = {1, 3, 4, 0};
            unsigned char *out = nullptr;
            size_t n = 0;
            int r = exif_rewrite(m.exif, m.exif_size, &edit, &out, &n);
            EXPECT_NE(r, EXIF_REWRITE_NOMEM) << p;
            if (r == EXIF_REWRITE_OK) {
                EXPECT_TRUE(read_tiff(Bytes((const char *)out, n)).ok) << p;
            }
            free(out);
        }
        meta_free(&m);
        // Whatever was found goes into each format and comes back (a JPEG
        // takes a standard XMP packet only).
        for (const Bytes *f : {&jpg, &png, &webp}) {
            Blocks want = b;
            // The only limit that differs between formats. Whatever meta_read returned has already
            // passed the general limits, so PNG and WebP must carry it unchanged.
            if (f == &jpg && want.xmp.size() > META_JPEG_XMP_MAX) want.xmp = "";
            EXPECT_EQ(read_blocks(embed(*f, b)), want) << p;
        }
    }
    // An empty or wrong corpus directory would otherwise pass without reading a single file.
    EXPECT_GT(files, 100);
    printf("%d corpus files, %d with blocks\n", files, with_blocks);
}

}  // namespace
