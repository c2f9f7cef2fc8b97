// Fonts: the guard that checks a TrueType or OpenType font's bytes before
// stb_truetype reads them, and the font record the text module draws with,
// opened from a file, from bytes or from the default path. Calls only
// truetype.h and the C library.
//
// What the guard accepts: one sfnt font with TrueType (glyf) outlines, or
// the first font of a collection (.ttc); fonts with CFF outlines ("OTTO")
// are refused, since stb_truetype's CFF reader follows offsets and runs
// charstring programs that no structural check can bound. Every table of
// the directory must lie inside the file. The tables stb_truetype reads
// are checked as it reads them:
//   head, hhea, maxp  long enough for the fields read; units per em
//                     16..16384, at least one glyph, at least one long
//                     horizontal metric
//   hmtx              covers every glyph
//   cmap              its encoding records; the subtable stb_truetype picks
//                     (the last Unicode one) has format 0, 4, 6, 12 or 13
//                     and every array it searches inside the table; in
//                     format 4 the binary-search fields are rewritten from
//                     the segment count (in the font's private copy), since
//                     stb_truetype trusts them
//   loca, glyf        offsets in order and inside glyf; every glyph's
//                     contours (end points strictly increasing), flags and
//                     coordinates inside its bytes, read the way
//                     stb_truetype reads them; composite glyphs nested at
//                     most FONT_MAX_DEPTH deep without cycles, at most
//                     FONT_MAX_POINTS outline points once expanded, and
//                     transformed coordinates within 16 bits
//   GPOS              when version 1.0: every pair-adjustment lookup's
//                     coverage, pair sets, class definitions and class
//                     records inside the table
//   kern              when there is no GPOS: the first subtable's pairs
// So every offset stb_truetype follows stays inside the font and every loop
// it runs is bounded by the font's size.
#pragma once

#include <stddef.h>

#include "truetype.h"

enum {
    FONT_MAX_BYTES = 64 << 20,  // font files and bytes: at most 64 MiB
    FONT_MAX_DEPTH = 8,         // composite glyphs inside composite glyphs
    FONT_MAX_POINTS = 32768,    // outline vertices of one glyph, components expanded
};

// Debian's fonts-dejavu-core installs DejaVu Sans here.
#define FONT_DEFAULT_PATH "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"

// What the guard learnt of a font it accepted.
struct font_facts {
    int fontstart;     // offset of the font's table directory
    int units_per_em;  // head
    int ascent, descent, line_gap;  // hhea, font units (descent <= 0 as a rule)
    int glyph_count;   // maxp
};

// Checks size bytes of a font; 1 when stb_truetype may read them, else 0
// with a short reason in why (at most why_size bytes, e.g. "the glyf table
// runs past the end", "glyph 7: composite nesting too deep"). May rewrite
// fields of the bytes as said above: pass the copy that will be read.
int font_guard(unsigned char *bytes, size_t size, font_facts *facts, char *why, size_t why_size);

// An open font: its own checked copy of the bytes and stb_truetype's handle.
struct font_face {
    unsigned char *bytes;
    size_t size;
    font_facts facts;
    tt_font *tt;
};

// Outcomes of font_open_*: FONT_OK, or why it failed.
enum { FONT_OK = 0, FONT_NO_FILE, FONT_TOO_LARGE, FONT_BAD, FONT_NO_MEMORY };

// Copies and guards size bytes into face. On failure face is empty, and
// for FONT_BAD the reason is in why.
int font_open_bytes(const void *data, size_t size, font_face *face, char *why, size_t why_size);
// Reads a regular file whole (FIFOs and devices are refused without
// waiting), then as font_open_bytes. FONT_NO_FILE sets *sys_errno (EISDIR
// for a folder, EINVAL for any other file that is not regular).
int font_open_file(const char *path, font_face *face, char *why, size_t why_size, int *sys_errno);
void font_close(font_face *face);
