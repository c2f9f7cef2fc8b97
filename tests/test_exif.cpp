// EXIF orientation (src/exif.h): the eight transforms against hand-rotated
// pixels, the reader on JPEG and PNG files made here with the codec and an
// EXIF block spliced in, a table of broken blocks that must read as 1, and
// the corpus read without a fault.
#include "support.h"

#include "exif.h"

// Returns the whole PNG as one malloc'd buffer and its length through out_len, so the fixtures
// need no temporary file. png_with copies the bytes and then frees the buffer.
extern "C" unsigned char *stbi_write_png_to_mem(const unsigned char *pixels, int stride_bytes, int x,
                                                int y, int n, int *out_len);

namespace {

using Bytes = std::string;

// ---- Transforms.

TEST(OrientPixels, AllEightAgainstRotatedLabels) {
    // The stored image, one label per pixel:  A B C
    //                                         D E F
    // and how each orientation displays it, row by row.
    struct Case {
        // w and h are the displayed size: orientations 5 to 8 swap the stored 3 x 2 to 2 x 3. For
        // 6, "DAEBFC" reads as the rows DA, EB, FC, so the stored left column, taken from bottom
        // to top, becomes the first row.
        int orientation, w, h;
        const char *rows;
    };
    // The values 0 and 9 lie outside the defined range 1 to 8 and must act as orientation 1: a
    // plain copy, not a refusal.
    const Case cases[] = {
        {1, 3, 2, "ABCDEF"}, {2, 3, 2, "CBAFED"}, {3, 3, 2, "FEDCBA"}, {4, 3, 2, "DEFABC"},
        {5, 2, 3, "ADBECF"}, {6, 2, 3, "DAEBFC"}, {7, 2, 3, "FCEBDA"}, {8, 2, 3, "CFBEAD"},
        {0, 3, 2, "ABCDEF"}, {9, 3, 2, "ABCDEF"},
    };
    unsigned char src[6 * 4];
    // Red carries the label and alpha a second number tied to it, 250 for A up to 255 for F. A
    // transform that moved the channels separately would break that pairing even if the labels
    // came out in order.
    for (int i = 0; i < 6; i++) src[i * 4] = (unsigned char)('A' + i), src[i * 4 + 1] = 1, src[i * 4 + 2] = 2, src[i * 4 + 3] = (unsigned char)(250 + i);
    for (const Case &c : cases) {
        int w = 0, h = 0;
        unsigned char *out = orient_pixels(src, 3, 2, c.orientation, &w, &h);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(w, c.w) << c.orientation;
        EXPECT_EQ(h, c.h) << c.orientation;
        std::string got;
        for (int i = 0; i < 6; i++) {
            got += (char)out[i * 4];
            EXPECT_EQ(out[i * 4 + 3], 250 + (out[i * 4] - 'A')) << "pixel moved whole";
        }
        EXPECT_EQ(got, c.rows) << "orientation " << c.orientation;
        // The result belongs to the caller even when nothing is turned. src is a local array, so
        // orient_pixels must return a new buffer for orientation 1 as well, or this free would be
        // invalid.
        free(out);
    }
}

TEST(OrientPixels, InverseTurnsRestoreTheImage) {
    // 6 then 8, 5 then 5, 7 then 7, 3 then 3 give back the stored bytes, on
    // an odd-sized image.
    Image im = pattern(7, 4);
    // The quarter turns 6 and 8 undo each other, and the mirrorings and the half turn undo
    // themselves. Only the first element spells out std::pair; the braced ones after it take their
    // type from it.
    for (auto [a, b] : {std::pair{6, 8}, {8, 6}, {5, 5}, {7, 7}, {3, 3}, {2, 2}, {4, 4}}) {
        int w1, h1, w2, h2;
        unsigned char *once = orient_pixels(im.pixels.data(), 7, 4, a, &w1, &h1);
        ASSERT_NE(once, nullptr);
        // The second call takes the size reported by the first, 4 x 7 after a quarter turn, so a
        // wrong w1 or h1 spoils the restored bytes too.
        unsigned char *twice = orient_pixels(once, w1, h1, b, &w2, &h2);
        ASSERT_NE(twice, nullptr);
        EXPECT_EQ(w2, 7);
        EXPECT_EQ(h2, 4);
        EXPECT_EQ(memcmp(twice, im.pixels.data(), im.pixels.size()), 0) << a << " then " << b;
        free(once), free(twice);
    }
}

TEST(OrientPixels, RefusesEmptyAndHugeImages) {
    unsigned char px[4] = {0};
    int w, h;
    EXPECT_EQ(orient_pixels(px, 0, 1, 6, &w, &h), nullptr);
    EXPECT_EQ(orient_pixels(px, 1, -1, 6, &w, &h), nullptr);
    EXPECT_EQ(orient_pixels(nullptr, 1, 1, 6, &w, &h), nullptr);
    // The pixels would take (2^31 - 1)^2 * 4 bytes, just under 2^64, so the product does not wrap
    // in an unsigned 64-bit size and the request really is enormous. px holds a single pixel, so
    // the refusal must also come before any pixel is read.
    EXPECT_EQ(orient_pixels(px, INT32_MAX, INT32_MAX, 6, &w, &h), nullptr);  // too large to hold
}

// ---- Fixtures.

void put16(Bytes &s, unsigned v, bool big) {
    if (big) s += (char)(v >> 8), s += (char)v;
    else s += (char)v, s += (char)(v >> 8);
}
// The halves follow the same byte order as the bytes within them: 0x00010006 becomes 00 01 00 06
// when big and 06 00 01 00 when little.
void put32(Bytes &s, uint32_t v, bool big) {
    if (big) put16(s, v >> 16, true), put16(s, v & 0xFFFF, true);
    else put16(s, v & 0xFFFF, false), put16(s, v >> 16, false);
}

// One directory entry, which tiff() writes as 12 bytes: tag 2, type 2, count 4, value 4. The
// fields are not checked against each other, so the tests can build entries that contradict
// themselves.
struct Entry {
    unsigned tag, type;
    uint32_t count, value;
};

// A TIFF block: header, IFD0 at offset 8 with these entries, next-IFD
// offset, and (for entries other than orientation) nothing further.
Bytes tiff(bool big, std::vector<Entry> entries, uint32_t next_ifd = 0) {
    // Offsets that the broken cases rely on: byte order at 0, magic 42 at 2, IFD0 offset at 4,
    // entry count at 8, entries from 10 in steps of 12, then the 4-byte next-IFD offset.
    Bytes s = big ? "MM" : "II";
    put16(s, 42, big), put32(s, 8, big), put16(s, (unsigned)entries.size(), big);
    for (const Entry &e : entries) {
        put16(s, e.tag, big), put16(s, e.type, big), put32(s, e.count, big);
        // A SHORT (type 3) sits in the first two bytes of the 4-byte value field, with padding
        // after it. This matters in big-endian blocks, where 6 is 00 06 00 00 as a SHORT but 00 00
        // 00 06 as a LONG.
        if (e.type == 3) put16(s, e.value, big), put16(s, 0, big);
        else put32(s, e.value, big);
    }
    put32(s, next_ifd, big);
    return s;
}

// Two other entries come first, so a reader must step through the directory to reach the
// orientation. The block is 8 + 2 + 3 * 12 + 4 = 50 bytes long, with the orientation entry at
// offset 34 and its value at 42.
Bytes oriented(int value, bool big = false, unsigned type = 3) {
    return tiff(big, {{0x0100, 4, 1, 8}, {0x010F, 2, 4, 0x6E6F6B}, {0x0112, type, 1, (uint32_t)value}});
}

// The codec's writer may hand over its output in several pieces, so each one is appended to the
// string passed as context.
void collect(void *context, void *data, int size) { ((Bytes *)context)->append((const char *)data, (size_t)size); }

// Encoded once, on first use, and shared after that. jpeg_with cuts it after its first two bytes,
// the SOI marker, so nothing may be put in front of them here.
const Bytes &plain_jpeg() {
    static Bytes jpg = [] {
        Image im = pattern(8, 4);
        Bytes b;
        EXPECT_TRUE(stbi_write_jpg_to_func(collect, &b, 8, 4, 4, im.pixels.data(), 90));
        return b;
    }();
    return jpg;
}

// The big-endian length counts its own two bytes but not the marker: a 50-byte block with the
// 6-byte Exif prefix gives 58. The payload must stay within 65533 bytes for the length to fit.
Bytes segment(unsigned marker, const Bytes &payload) {
    Bytes s = "\xFF";
    s += (char)marker;
    put16(s, (unsigned)payload.size() + 2, true);
    return s + payload;
}

// The codec's JPEG with these segments right after SOI.
Bytes jpeg_with(const Bytes &segments) { return plain_jpeg().substr(0, 2) + segments + plain_jpeg().substr(2); }
Bytes jpeg_exif(const Bytes &tiff_block) { return jpeg_with(segment(0xE1, Bytes("Exif\0\0", 6) + tiff_block)); }


// The length counts the data alone, while the CRC covers type and data. A nonzero crc_delta leaves
// the chunk well formed except for a wrong checksum.
Bytes chunk(const char *type, const Bytes &data, int crc_delta = 0) {
    Bytes s;
    put32(s, (uint32_t)data.size(), true);
    Bytes body = Bytes(type, 4) + data;
    put32(body, crc32_of(body) + (uint32_t)crc_delta, true);
    return s + body;
}

// The codec's PNG with this chunk before IDAT (or, after_idat, after it).
Bytes png_with(const Bytes &extra, bool after_idat = false) {
    Image im = pattern(5, 3);
    int len = 0;
    unsigned char *p = stbi_write_png_to_mem(im.pixels.data(), 5 * 4, 5, 3, 4, &len);
    EXPECT_NE(p, nullptr);
    Bytes png((const char *)p, (size_t)len);
    free(p);
    // The type name follows the 4-byte length, so stepping back 4 finds the start of the chunk. To
    // pass the chunk, the later offset adds the big-endian data length and 12 bytes for length,
    // type and CRC.
    size_t idat = png.find("IDAT") - 4;
    size_t at = after_idat ? idat + 12 + ((size_t)(unsigned char)png[idat] << 24 | (size_t)(unsigned char)png[idat + 1] << 16 |
                                          (size_t)(unsigned char)png[idat + 2] << 8 | (unsigned char)png[idat + 3])
                           : idat;
    return png.substr(0, at) + extra + png.substr(at);
}

int orientation_of(const Bytes &file) { return exif_orientation((const unsigned char *)file.data(), file.size()); }

// Still a file the codec decodes: the splice itself is well formed.
bool decodes(const Bytes &file) {
    int w, h, n;
    unsigned char *px = stbi_load_from_memory((const unsigned char *)file.data(), (int)file.size(), &w, &h, &n, 4);
    free(px);
    return px != nullptr;
}

// ---- Reader.

TEST(ExifOrientation, EveryValueInJpegAndPng) {
    for (int v = 1; v <= 8; v++)
        for (bool big : {false, true})
            for (unsigned type : {3u, 4u}) {
                Bytes block = oriented(v, big, type);
                Bytes jpg = jpeg_exif(block), png = png_with(chunk("eXIf", block));
                EXPECT_EQ(orientation_of(jpg), v) << "JPEG, big " << big << ", type " << type;
                EXPECT_EQ(orientation_of(png), v) << "PNG, big " << big << ", type " << type;
                if (v == 6 && type == 3) {
                    EXPECT_TRUE(decodes(jpg));
                    EXPECT_TRUE(decodes(png));
                }
            }
}

TEST(ExifOrientation, FoundPastOtherSegmentsAndChunks) {
    // An APP1 segment that does not begin with the Exif prefix must not end the search. The
    // explicit lengths here keep the bytes after an embedded NUL, which would otherwise end the
    // string.
    Bytes xmp = segment(0xE1, Bytes("http://ns.adobe.com/xap/1.0/\0<x/>", 34));
    Bytes app0 = segment(0xE0, Bytes("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
    Bytes exif = segment(0xE1, Bytes("Exif\0\0", 6) + oriented(8));
    EXPECT_EQ(orientation_of(jpeg_with(app0 + xmp + exif)), 8);
    EXPECT_EQ(orientation_of(jpeg_with(app0 + Bytes("\xFF\xFF\xFF", 3) + exif)), 8);  // fill bytes
    EXPECT_EQ(orientation_of(jpeg_with(segment(0xFE, "a comment") + exif)), 8);
    // Placed by the codec's writer after its own APP0 and tables.
    Bytes jpg = plain_jpeg();
    // The start-of-scan marker: the block goes directly before it, the last place where it still
    // counts. Behind that marker the same block must be ignored, as the broken cases below check.
    size_t sos = jpg.find("\xFF\xDA");
    EXPECT_EQ(orientation_of(jpg.substr(0, sos) + exif + jpg.substr(sos)), 8);
    // PNG: after a text chunk; an eXIf that repeats "Exif\0\0" is tolerated.
    EXPECT_EQ(orientation_of(png_with(chunk("tEXt", Bytes("Comment\0x", 9)) + chunk("eXIf", oriented(7)))), 7);
    EXPECT_EQ(orientation_of(png_with(chunk("eXIf", Bytes("Exif\0\0", 6) + oriented(5)))), 5);
    // Without any block.
    EXPECT_EQ(orientation_of(plain_jpeg()), 1);
    EXPECT_EQ(orientation_of(png_with("")), 1);
}

TEST(ExifOrientation, BrokenBlocksGiveOne) {
    // The unbroken block must read as 6 first; otherwise the cases below could all give 1 without
    // their particular damage being the reason.
    Bytes good = oriented(6);
    ASSERT_EQ(orientation_of(jpeg_exif(good)), 6);
    struct Case {
        const char *what;
        Bytes file;
    };
    // Overwrites bytes without changing the length, so all other offsets and the segment length
    // stay true and only the named field is wrong.
    auto with = [&](size_t at, const Bytes &bytes) { return good.substr(0, at) + bytes + good.substr(at + bytes.size()); };
    // Some cases tempt a lax reader with a plausible 6. With a count of 4, the entries would need
    // 10 + 48 = 58 bytes of a 50-byte block, and the whole directory is refused although the
    // orientation entry is intact. The LONG 0x10006 has 6 in its low half, so the range check must
    // see all 32 bits. An MM header turns the little-endian magic 2A 00 into 0x2A00.
    std::vector<Case> cases = {
        {"byte order IM", jpeg_exif(with(0, "IM"))},
        {"byte order ii", jpeg_exif(with(0, "ii"))},
        {"MM header on II fields", jpeg_exif(with(0, "MM"))},
        {"magic 43", jpeg_exif(with(2, Bytes("\x2B\0", 2)))},
        {"IFD0 past the end", jpeg_exif(with(4, Bytes("\xF0\xFF\xFF\xFF", 4)))},
        {"IFD0 at 0x7FFFFFFF", jpeg_exif(with(4, Bytes("\xFF\xFF\xFF\x7F", 4)))},
        {"IFD0 inside the header", jpeg_exif(with(4, Bytes("\4\0\0\0", 4)))},
        {"IFD0 at 0 (the header loops on itself)", jpeg_exif(with(4, Bytes("\0\0\0\0", 4)))},
        {"IFD0 at its last two bytes", jpeg_exif(with(4, Bytes("\x30\0\0\0", 4)))},
        {"entry count 0xFFFF", jpeg_exif(with(8, "\xFF\xFF"))},
        {"entry count one too many", jpeg_exif(with(8, Bytes("\4\0", 2)))},
        {"type BYTE", jpeg_exif(oriented(6, false, 1))},
        {"type RATIONAL", jpeg_exif(oriented(6, false, 5))},
        {"type 0", jpeg_exif(oriented(6, false, 0))},
        {"count 0", jpeg_exif(tiff(false, {{0x0112, 3, 0, 6}}))},
        {"count 2", jpeg_exif(tiff(false, {{0x0112, 3, 2, 6}}))},
        {"count 0xFFFFFFFF", jpeg_exif(tiff(false, {{0x0112, 3, 0xFFFFFFFF, 6}}))},
        {"value 0", jpeg_exif(oriented(0))},
        {"value 9", jpeg_exif(oriented(9))},
        {"value 0xFFFF", jpeg_exif(oriented(0xFFFF))},
        {"LONG value 0x10006", jpeg_exif(oriented(0x10006, false, 4))},
        {"next IFD loops to IFD0, no tag", jpeg_exif(tiff(false, {{0x0100, 4, 1, 8}}, 8))},
        {"no orientation tag", jpeg_exif(tiff(true, {{0x0100, 4, 1, 8}, {0x0101, 4, 1, 8}}))},
        {"Exif with one NUL", jpeg_with(segment(0xE1, Bytes("Exif\0", 5) + good))},
        {"Exif in APP2", jpeg_with(segment(0xE2, Bytes("Exif\0\0", 6) + good))},
        {"APP1 length past the file", jpeg_with(Bytes("\xFF\xE1\xFF\xF0" "Exif\0\0", 10) + good)},
        {"APP1 length 1", jpeg_with(Bytes("\xFF\xE1\0\1", 4) + segment(0xE1, Bytes("Exif\0\0", 6) + good))},
        {"APP1 length 0", jpeg_with(Bytes("\xFF\xE1\0\0", 4))},
        {"garbage between segments", jpeg_with(Bytes("\0\0", 2) + segment(0xE1, Bytes("Exif\0\0", 6) + good))},
        {"scan before the block", plain_jpeg().substr(0, plain_jpeg().find("\xFF\xDA")) + "\xFF\xDA" +
                                       segment(0xE1, Bytes("Exif\0\0", 6) + good)},
        {"EOI before the block", jpeg_with(Bytes("\xFF\xD9", 2) + segment(0xE1, Bytes("Exif\0\0", 6) + good))},
        {"only SOI and a marker", Bytes("\xFF\xD8\xFF\xE1\0\x20", 6)},
        {"PNG eXIf with a wrong CRC", png_with(chunk("eXIf", good, 1))},
        {"PNG eXIf after IDAT", png_with(chunk("eXIf", good), true)},
        {"PNG eXIf cut short", png_with("").substr(0, 33) + chunk("eXIf", good).substr(0, 20)},
        {"PNG chunk length 0xFFFFFFF0", png_with(Bytes("\xFF\xFF\xFF\xF0", 4) + chunk("eXIf", good).substr(4))},
        {"PNG eXIf of a broken block", png_with(chunk("eXIf", with(0, "XX")))},
        {"PNG without signature", png_with(chunk("eXIf", good)).substr(1)},
        {"empty", ""},
        {"not an image", "just some text, long enough"},
    };
    // Every cut of the block, with the segment length telling the truth or
    // still claiming the whole block.
    for (size_t n = 0; n < 22; n++) {
        cases.push_back({"block cut", jpeg_exif(good.substr(0, n))});
        Bytes whole = jpeg_exif(good);
        // Keeps SOI, marker, segment length and Exif prefix (2 + 2 + 2 + 6 bytes) plus n bytes of
        // the block, while the length still claims 58. The reader must trust the end of the file
        // over that length.
        cases.push_back({"file cut", whole.substr(0, 2 + 2 + 2 + 6 + n)});
    }
    for (const Case &c : cases) EXPECT_EQ(orientation_of(c.file), 1) << c.what;
}

TEST(ExifOrientation, CorpusReadsWithoutFault) {
    std::string dir = QUILTRA_CORPUS_DIR;
    if (access((dir + "/MANIFEST.tsv").c_str(), R_OK) != 0) GTEST_SKIP() << "no corpus at " << dir;
    int files = 0, oriented_files = 0;
    for (const char *kind : {"jpeg", "png"}) {
        std::vector<std::string> stack = {dir + "/" + kind};
        // Walks the subdirectories with an explicit stack.
        while (!stack.empty()) {
            std::string d = stack.back();
            stack.pop_back();
            for (const std::string &name : list_dir(d)) {
                std::string p = d + "/" + name;
                struct stat st;
                if (stat(p.c_str(), &st) != 0) continue;
                if (S_ISDIR(st.st_mode)) {
                    stack.push_back(p);
                    continue;
                }
                FILE *f = fopen(p.c_str(), "rb");
                ASSERT_NE(f, nullptr) << p;
                Bytes b((size_t)st.st_size, '\0');
                size_t got = fread(&b[0], 1, b.size(), f);
                fclose(f);
                // An exactly sized copy, so a read past the end is caught.
                std::vector<unsigned char> exact(b.begin(), b.begin() + (long)got);
                // An empty file arrives here with size 0 and possibly a null pointer, and must
                // still give a value from 1 to 8.
                int v = exif_orientation(exact.data(), exact.size());
                EXPECT_TRUE(v >= 1 && v <= 8) << p;
                // The one oriented file there: a big-endian eXIf chunk, 6.
                if (name == "F-exif-chunk-early.png") {
                    EXPECT_EQ(v, 6);
                }
                files++, oriented_files += v != 1;
            }
        }
    }
    // Keeps the test from passing on a nearly empty walk; the next check also fails if the known
    // oriented file is not there.
    EXPECT_GT(files, 100);
    EXPECT_GE(oriented_files, 1);
}

}  // namespace
