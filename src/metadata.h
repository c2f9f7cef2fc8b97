// metadata.h: the EXIF, XMP and ICC blocks of JPEG, PNG and WebP files:
// found in a file's bytes, copied out within fixed limits, and written into
// encoded output bytes. metadata.cpp calls only the C library, libdeflate
// and the byte helpers (bytes.h); nothing of the library above it.
//
// Every reader takes hostile input: offsets are checked in 64 bits against
// the bytes there are, every walk moves forward and ends with the file, and
// a block that is malformed or beyond its limit is left out, never a
// failure. What each format holds and where it is looked for:
//   JPEG  markers walked from SOI up to SOS or EOI, stopping at the first
//         byte that is not a marker. EXIF: the first APP1 starting
//         "Exif\0\0". XMP: the first APP1 starting
//         "http://ns.adobe.com/xap/1.0/\0" (the standard packet; extended
//         XMP segments are not read). ICC: every APP2 starting
//         "ICC_PROFILE\0" with its sequence number and count, joined in
//         sequence order; the profile is left out unless the segments
//         carry one count (1..255) and each number 1..count exactly once.
//   PNG   chunks walked from the signature up to IEND, stopping at a length
//         beyond 2^31 - 1 or past the file. A chunk is used only when its
//         CRC matches. EXIF: the first eXIf before the first IDAT (a
//         leading "Exif\0\0" is tolerated); XMP: the first iTXt of keyword
//         "XML:com.adobe.xmp" anywhere, its text plain or zlib-compressed;
//         ICC: the first iCCP before the first IDAT (keyword of 1..79
//         bytes, method 0, a zlib stream). Only the first chunk of each
//         kind is ever considered: a broken first one is not replaced by a
//         later one.
//   WebP  the RIFF chunks of an extended file (first chunk VP8X), within
//         both the file and the RIFF size: the first "EXIF" (a leading
//         "Exif\0\0" is tolerated), "XMP " and "ICCP". The VP8X flags are
//         not consulted. A simple (VP8 or VP8L) file holds none.
//   BMP   holds none.
// The limits below are those of the copies; a block beyond its limit is
// left out whole, never cut. An ICC profile must also look like one: at
// least 132 bytes, "acsp" at offset 36, and a declared size (its first
// four bytes) of at least 132 and at most the bytes there are.
#pragma once

#include <stddef.h>

enum {
    // What one JPEG APP1 segment holds after "Exif\0\0": 65535 - 2 - 6.
    META_EXIF_MAX = 65527,
    META_XMP_MAX = 1 << 20,
    META_ICC_MAX = 4 << 20,
    // The largest XMP packet a JPEG takes in its one standard APP1 segment
    // (65535 - 2 - 29); a longer one is not written into a JPEG.
    META_JPEG_XMP_MAX = 65504,
};

// A file's blocks, each a malloc'd copy (NULL and 0 when absent). exif is
// the TIFF block itself (starting "II" or "MM", no "Exif\0\0"); its TIFF
// structure is not checked here (exif_rewrite does that). xmp is the
// packet's bytes as stored, icc the profile.
struct meta_blocks {
    unsigned char *exif;
    size_t exif_size;
    unsigned char *xmp;
    size_t xmp_size;
    unsigned char *icc;
    size_t icc_size;
};

// Fills *m with the blocks of the JPEG, PNG or WebP file (anything else
// holds none). Returns 1, or 0 when out of memory, with *m empty then.
int meta_read(const unsigned char *file, size_t size, meta_blocks *m);
// Frees the copies and empties *m.
void meta_free(meta_blocks *m);

// The ICC profile alone, as meta_read finds it, from the first n bytes of
// a file of file_size bytes: 1 with *icc set (malloc'd) or NULL when the
// file has none; 0 when out of memory; META_ICC_MORE when those bytes end
// before the profile or the image data (a longer prefix is needed). With n
// equal to file_size the answer is never META_ICC_MORE.
enum { META_ICC_MORE = -1 };
int meta_read_icc(const unsigned char *file, size_t n, size_t file_size, unsigned char **icc,
                  size_t *icc_n);

// The EXIF block of a JPEG or PNG file by the rules above, as a view into
// the file (any size the container allows); 0 when there is none.
int meta_find_exif(const unsigned char *file, size_t size, const unsigned char **tiff,
                   size_t *tiff_size);

// What meta_embed returns.
enum { META_EMBED_NOMEM = 0, META_EMBED_OK = 1, META_EMBED_UNKNOWN = -1 };

// A copy of the encoded JPEG, PNG or WebP file with exactly the blocks of
// m in it: every EXIF, XMP and ICC block the file held is taken out, and
// those of m that the format can hold are put in (a NULL or empty block
// puts none in). The image data is copied as it is. Where they go:
//   JPEG  after SOI and the APP0 segment that directly follows it, if any:
//         APP1 "Exif\0\0" + EXIF, APP1 XMP (only up to META_JPEG_XMP_MAX
//         bytes), then the ICC profile in APP2 segments of at most 65519
//         bytes each, numbered from 1.
//   PNG   right after IHDR: iCCP (keyword "ICC profile", the profile
//         deflated by libdeflate at level 9), eXIf, then iTXt
//         "XML:com.adobe.xmp" with the packet uncompressed and empty
//         language and translated keyword. An sRGB chunk is taken out
//         when an ICC profile goes in.
//   WebP  an extended file: VP8X first (made from a simple file's VP8 or
//         VP8L header, the canvas its size and the alpha flag VP8L's
//         alpha bit; an existing VP8X kept with its alpha and animation
//         flags), ICCP right after it, EXIF and "XMP " at the end; the ICC,
//         EXIF and XMP flags say which are there, and the RIFF size is set.
//         A simple file given no blocks stays simple.
// Blocks beyond META_EXIF_MAX, META_XMP_MAX or META_ICC_MAX are left out.
// Returns META_EMBED_OK with the new file in *out (a malloc block of
// *out_size bytes), META_EMBED_NOMEM, or META_EMBED_UNKNOWN when file is
// not a JPEG (SOI, markers up to SOS), PNG (signature, IHDR first, chunks
// up to IEND) or WebP (RIFF "WEBP" with a VP8, VP8L or VP8X first chunk)
// whose structure the writer can follow; BMP holds no metadata and is
// UNKNOWN too. *out is NULL on every failure.
int meta_embed(const unsigned char *file, size_t size, const meta_blocks *m, unsigned char **out,
               size_t *out_size);
