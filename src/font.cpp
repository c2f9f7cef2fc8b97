// The font guard and font records (see font.h). Calls only truetype.h and
// the C library.
//
// Every read below is checked in 64-bit arithmetic against the end of the
// table it belongs to, which itself lies inside the file. The checks follow
// stb_truetype's own reading, field by field, rather than the format's
// documentation alone: where stb_truetype reads something the format would
// not (or skips something it would), the guard does the same, since those
// reads are the ones that must stay inside the bytes.

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "font.h"

namespace {

struct span {
    uint64_t off, len;  // inside the file
};

struct guard_state {
    const unsigned char *b;
    uint64_t size;
    char *why;
    size_t why_size;
};

// A glyph as the composite walk sees it.
struct glyph_note {
    unsigned char state;  // 0 not seen, 1 being expanded, 2 done
    int64_t points;       // outline vertices, components expanded
    double magnitude;     // largest |coordinate| of its vertices
    int nesting;          // composites inside one another, itself included
};

}  // namespace

static unsigned u16(const unsigned char *p) { return (unsigned)p[0] << 8 | p[1]; }
static int s16(const unsigned char *p) { return (int16_t)(uint16_t)u16(p); }
static uint32_t u32(const unsigned char *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static void put16(unsigned char *p, unsigned v) { p[0] = (unsigned char)(v >> 8), p[1] = (unsigned char)v; }

__attribute__((format(printf, 2, 3))) static int fail(guard_state *g, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(g->why, g->why_size, fmt, ap);
    va_end(ap);
    return 0;
}

// The first directory entry with this tag, as stb_truetype's lookup finds
// it; len 0 and off 0 when absent.
static span find_table(const guard_state *g, uint64_t dir, const char *tag) {
    unsigned n = u16(g->b + dir + 4);
    for (unsigned i = 0; i < n; i++) {
        const unsigned char *e = g->b + dir + 12 + 16 * (uint64_t)i;
        if (!memcmp(e, tag, 4)) return span{u32(e + 8), u32(e + 12)};
    }
    return span{0, 0};
}

// ---- cmap

// The subtable at map (inside t) of a format stb_truetype can search, with
// every array it searches inside t; format 4's search fields rewritten.
static int check_cmap_subtable(guard_state *g, unsigned char *b, span t, uint64_t map) {
    uint64_t end = t.off + t.len;
    if (map + 4 > end) return fail(g, "the cmap subtable runs past the end");
    unsigned format = u16(b + map);
    if (format == 0) {
        // Glyph bytes for code points below its length field minus 6.
        uint64_t n = u16(b + map + 2);
        if (n > 6 && map + n > end) return fail(g, "the cmap subtable runs past the end");
        return 1;
    }
    if (format == 6) {
        if (map + 10 > end) return fail(g, "the cmap subtable runs past the end");
        if (map + 10 + 2 * (uint64_t)u16(b + map + 8) > end)
            return fail(g, "the cmap subtable runs past the end");
        return 1;
    }
    if (format == 4) {
        if (map + 14 > end) return fail(g, "the cmap subtable runs past the end");
        unsigned segments = u16(b + map + 6) >> 1;
        if (segments == 0) return fail(g, "the cmap subtable has no segments");
        // End codes, a pad, start codes, deltas and range offsets.
        if (map + 16 + 8 * (uint64_t)segments > end)
            return fail(g, "the cmap subtable runs past the end");
        // The search fields as the format defines them from the count, so
        // that stb_truetype's binary search stays inside the end codes.
        unsigned k = 0;
        while ((2u << k) <= segments) k++;
        unsigned range = 2u << k;  // 2 * the largest power of two <= segments
        put16(b + map + 8, range);
        put16(b + map + 10, k);
        put16(b + map + 12, 2 * segments - range);
        for (unsigned i = 0; i < segments; i++) {
            unsigned last = u16(b + map + 14 + 2 * (uint64_t)i);
            unsigned first = u16(b + map + 16 + 2 * (uint64_t)segments + 2 * i);
            uint64_t ro_at = map + 16 + 6 * (uint64_t)segments + 2 * i;
            unsigned ro = u16(b + ro_at);
            if (ro == 0 || first > last) continue;
            // The glyph of code point last is read from here.
            if (ro_at + ro + 2 * (uint64_t)(last - first) + 2 > end)
                return fail(g, "a cmap segment runs past the end");
        }
        return 1;
    }
    if (format == 12 || format == 13) {
        if (map + 16 > end) return fail(g, "the cmap subtable runs past the end");
        if (map + 16 + 12 * (uint64_t)u32(b + map + 12) > end)
            return fail(g, "the cmap subtable runs past the end");
        return 1;
    }
    return fail(g, "cmap format %u is not supported", format);
}

static int check_cmap(guard_state *g, unsigned char *b, span t) {
    if (t.len < 4) return fail(g, "the cmap table is too short");
    unsigned n = u16(b + t.off + 2);
    if (4 + 8 * (uint64_t)n > t.len) return fail(g, "the cmap table runs past the end");
    // stb_truetype keeps the last record it understands.
    uint64_t map = 0;
    int found = 0;
    for (unsigned i = 0; i < n; i++) {
        const unsigned char *r = b + t.off + 4 + 8 * (uint64_t)i;
        unsigned platform = u16(r), encoding = u16(r + 2);
        if (platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10)))
            map = t.off + (uint64_t)u32(r + 4), found = 1;
    }
    if (!found) return fail(g, "the font has no Unicode character map");
    return check_cmap_subtable(g, b, t, map);
}

// ---- glyf

// A simple glyph of numberOfContours nc at off (length len inside glyf):
// its vertex bound and the largest |coordinate|, read as stb_truetype reads
// them (coordinates summed in 32 bits, kept as 16-bit values).
static int check_simple_glyph(guard_state *g, int glyph, uint64_t off, uint64_t len, int nc,
                              glyph_note *note, unsigned char *flags) {
    const unsigned char *p = g->b + off;
    if (10 + 2 * (uint64_t)nc + 2 > len) return fail(g, "glyph %d runs past its end", glyph);
    unsigned prev = 0;
    for (int c = 0; c < nc; c++) {
        unsigned e = u16(p + 10 + 2 * c);
        if (c > 0 && e <= prev) return fail(g, "glyph %d: contour ends out of order", glyph);
        prev = e;
    }
    uint64_t n = (uint64_t)prev + 1;
    uint64_t pos = 10 + 2 * (uint64_t)nc;
    pos += 2 + u16(p + pos);  // instructions
    // Flags with their repeat counts (into the caller's block of 65536,
    // the most a 16-bit end point allows); stb_truetype stops at n points,
    // so a repeat running past the last point reads nothing more.
    unsigned char f = 0;
    unsigned repeat = 0;
    for (uint64_t i = 0; i < n; i++) {
        if (repeat == 0) {
            if (pos >= len) return fail(g, "glyph %d runs past its end", glyph);
            f = p[pos++];
            if (f & 8) {
                if (pos >= len) return fail(g, "glyph %d runs past its end", glyph);
                repeat = p[pos++];
            }
        } else {
            repeat--;
        }
        flags[i] = f;
    }
    int magnitude = 0;
    for (int axis = 0; axis < 2; axis++) {
        unsigned short_bit = axis ? 4 : 2, same_bit = axis ? 32 : 16;
        int32_t v = 0;
        int lo = 0, hi = 0;
        for (uint64_t i = 0; i < n; i++) {
            unsigned fl = flags[i];
            if (fl & short_bit) {
                if (pos + 1 > len) return fail(g, "glyph %d runs past its end", glyph);
                int d = p[pos++];
                v += (fl & same_bit) ? d : -d;
            } else if (!(fl & same_bit)) {
                if (pos + 2 > len) return fail(g, "glyph %d runs past its end", glyph);
                v += (int16_t)(uint16_t)u16(p + pos);
                pos += 2;
            }
            int stored = (int16_t)(uint16_t)(uint32_t)v;
            lo = stored < lo ? stored : lo, hi = stored > hi ? stored : hi;
        }
        if (-lo > magnitude) magnitude = -lo;
        if (hi > magnitude) magnitude = hi;
    }
    // stb_truetype looks one point ahead when a contour starts off the
    // curve; its loop is replayed here (where contours start and which
    // point it skips) so that the look-ahead never passes the last point.
    uint64_t next_move = 0;
    int j = 0;
    for (uint64_t i = 0; i < n; i++) {
        if (next_move != i) continue;
        if (!(flags[i] & 1)) {
            if (i + 1 >= n) return fail(g, "glyph %d: a contour ends off the curve", glyph);
            if (flags[i + 1] & 1) i++;
        }
        next_move = j < nc ? 1 + (uint64_t)u16(p + 10 + 2 * j) : 0;
        j++;
    }
    note->points = (int64_t)n + 2 * (int64_t)nc;
    note->magnitude = magnitude;
    if (note->points > FONT_MAX_POINTS) return fail(g, "glyph %d has too many points", glyph);
    return 1;
}

struct glyf_tables {
    uint64_t glyf, glyf_len, loca;
    int long_offsets, glyph_count;
    glyph_note *notes;
    unsigned char *flags;  // one simple glyph's flags at a time
};

static void glyph_range(const guard_state *g, const glyf_tables *t, int glyph, uint64_t *off,
                        uint64_t *len) {
    const unsigned char *l = g->b + t->loca;
    uint64_t a = t->long_offsets ? u32(l + 4 * (uint64_t)glyph) : 2 * (uint64_t)u16(l + 2 * glyph);
    uint64_t z = t->long_offsets ? u32(l + 4 * (uint64_t)glyph + 4) : 2 * (uint64_t)u16(l + 2 * glyph + 2);
    *off = t->glyf + a, *len = z - a;
}

// The glyph and, for a composite, its components first; depth counts the
// composites around it.
static int check_glyph(guard_state *g, glyf_tables *t, int glyph, int depth) {
    glyph_note *note = &t->notes[glyph];
    if (note->state == 2) return 1;
    if (note->state == 1) return fail(g, "glyph %d: composite glyphs form a cycle", glyph);
    uint64_t off, len;
    glyph_range(g, t, glyph, &off, &len);
    note->state = 1;
    note->points = 0, note->magnitude = 0, note->nesting = 0;
    if (len > 0) {
        if (len < 10) return fail(g, "glyph %d runs past its end", glyph);
        int nc = s16(g->b + off);
        if (nc > 0 && !check_simple_glyph(g, glyph, off, len, nc, note, t->flags)) return 0;
        if (nc < 0) {
            // depth bounds this walk's own recursion; nesting (which
            // depth + nesting never exceeds for the glyph walked from)
            // bounds stb_truetype's.
            note->nesting = 1;
            if (depth >= FONT_MAX_DEPTH) return fail(g, "glyph %d: composite nesting too deep", glyph);
            const unsigned char *p = g->b + off;
            uint64_t pos = 10;
            unsigned flags;
            do {
                if (pos + 4 > len) return fail(g, "glyph %d runs past its end", glyph);
                flags = u16(p + pos);
                unsigned part = u16(p + pos + 2);
                pos += 4;
                double e = 0, f = 0, a = 1, b = 0, c = 0, d = 1;
                if (flags & 2) {  // offsets; stb_truetype reads no point numbers
                    uint64_t w = flags & 1 ? 2 : 1;
                    if (pos + 2 * w > len) return fail(g, "glyph %d runs past its end", glyph);
                    e = w == 2 ? s16(p + pos) : (int8_t)p[pos];
                    f = w == 2 ? s16(p + pos + 2) : (int8_t)p[pos + 1];
                    pos += 2 * w;
                }
                int scales = flags & 8 ? 1 : flags & 64 ? 2 : flags & 128 ? 4 : 0;
                if (pos + 2 * (uint64_t)scales > len) return fail(g, "glyph %d runs past its end", glyph);
                if (scales == 1) a = d = s16(p + pos) / 16384.0;
                if (scales == 2) a = s16(p + pos) / 16384.0, d = s16(p + pos + 2) / 16384.0;
                if (scales == 4)
                    a = s16(p + pos) / 16384.0, b = s16(p + pos + 2) / 16384.0,
                    c = s16(p + pos + 4) / 16384.0, d = s16(p + pos + 6) / 16384.0;
                pos += 2 * (uint64_t)scales;
                // stb_truetype draws nothing for a component beyond the glyphs.
                if ((int)part >= t->glyph_count) continue;
                if (!check_glyph(g, t, (int)part, depth + 1)) return 0;
                const glyph_note *pn = &t->notes[part];
                if (pn->nesting + 1 > note->nesting) note->nesting = pn->nesting + 1;
                if (note->nesting > FONT_MAX_DEPTH) return fail(g, "glyph %d: composite nesting too deep", glyph);
                note->points += pn->points;
                if (note->points > FONT_MAX_POINTS) return fail(g, "glyph %d has too many points", glyph);
                // stb_truetype stores m * (a x + c y + e) (and likewise for y
                // with n) as a 16-bit value: the bound keeps it in range with
                // room for float rounding.
                double m = sqrt(a * a + b * b), n = sqrt(c * c + d * d);
                double bx = m * ((fabs(a) + fabs(c)) * pn->magnitude + fabs(e));
                double by = n * ((fabs(b) + fabs(d)) * pn->magnitude + fabs(f));
                double mag = bx > by ? bx : by;
                if (!(mag <= 32000.0)) return fail(g, "glyph %d: a component lies out of range", glyph);
                if (mag > note->magnitude) note->magnitude = mag;
            } while (flags & 32);
        }
    }
    note->state = 2;
    return 1;
}

static int check_glyf(guard_state *g, span loca, span glyf, int long_offsets, int glyph_count) {
    uint64_t entry = long_offsets ? 4 : 2;
    if ((uint64_t)(glyph_count + 1) * entry > loca.len) return fail(g, "the loca table is too short");
    glyf_tables t = {glyf.off, glyf.len, loca.off, long_offsets, glyph_count, NULL, NULL};
    uint64_t prev = 0;
    for (int i = 0; i <= glyph_count; i++) {
        const unsigned char *l = g->b + loca.off;
        uint64_t v = long_offsets ? u32(l + 4 * (uint64_t)i) : 2 * (uint64_t)u16(l + 2 * i);
        if (v < prev) return fail(g, "the loca offsets are out of order");
        if (v > glyf.len) return fail(g, "glyph %d lies beyond the glyf table", i > 0 ? i - 1 : 0);
        prev = v;
    }
    t.notes = (glyph_note *)calloc((size_t)glyph_count, sizeof *t.notes);
    t.flags = (unsigned char *)malloc(65536);
    int ok = t.notes && t.flags ? 1 : fail(g, "out of memory");
    for (int i = 0; i < glyph_count && ok; i++) ok = check_glyph(g, &t, i, 0);
    free(t.notes);
    free(t.flags);
    return ok;
}

// ---- GPOS and kern

static int check_coverage(guard_state *g, span t, uint64_t at, int64_t *max_index) {
    uint64_t end = t.off + t.len;
    *max_index = -1;
    if (at + 2 > end) return fail(g, "a GPOS coverage table runs past the end");
    unsigned format = u16(g->b + at);
    if (format != 1 && format != 2) return 1;  // stb_truetype matches nothing
    if (at + 4 > end) return fail(g, "a GPOS coverage table runs past the end");
    unsigned n = u16(g->b + at + 2);
    uint64_t record = format == 1 ? 2 : 6;
    if (at + 4 + record * n > end) return fail(g, "a GPOS coverage table runs past the end");
    if (format == 1) {
        *max_index = (int64_t)n - 1;
    } else {
        for (unsigned i = 0; i < n; i++) {
            const unsigned char *r = g->b + at + 4 + 6 * (uint64_t)i;
            int64_t first = u16(r), last = u16(r + 2), start = u16(r + 4);
            if (last >= first && start + last - first > *max_index) *max_index = start + last - first;
        }
    }
    return 1;
}

static int check_class_def(guard_state *g, span t, uint64_t at) {
    uint64_t end = t.off + t.len;
    if (at + 2 > end) return fail(g, "a GPOS class table runs past the end");
    unsigned format = u16(g->b + at);
    if (format == 1) {
        if (at + 6 > end || at + 6 + 2 * (uint64_t)u16(g->b + at + 4) > end)
            return fail(g, "a GPOS class table runs past the end");
    } else if (format == 2) {
        if (at + 4 > end || at + 4 + 6 * (uint64_t)u16(g->b + at + 2) > end)
            return fail(g, "a GPOS class table runs past the end");
    }
    return 1;  // other formats: stb_truetype reads no further
}

static int check_pair_subtable(guard_state *g, span t, uint64_t st) {
    uint64_t end = t.off + t.len;
    const unsigned char *b = g->b;
    if (st + 4 > end) return fail(g, "a GPOS subtable runs past the end");
    unsigned format = u16(b + st);
    int64_t max_index;
    if (!check_coverage(g, t, st + u16(b + st + 2), &max_index)) return 0;
    if (max_index < 0 || (format != 1 && format != 2)) return 1;
    if (st + 8 > end) return fail(g, "a GPOS subtable runs past the end");
    if (u16(b + st + 4) != 4 || u16(b + st + 6) != 0) return 1;  // value formats it skips
    if (format == 1) {
        if (st + 10 > end) return fail(g, "a GPOS subtable runs past the end");
        uint64_t sets = u16(b + st + 8);
        // The pair set offset is read before the index is compared with
        // the count, so both the offsets read and the sets used must fit.
        uint64_t read = (uint64_t)max_index + 1 > sets ? (uint64_t)max_index + 1 : sets;
        if (st + 10 + 2 * read > end) return fail(g, "a GPOS subtable runs past the end");
        // Each matched index's pair count is read before that comparison
        // too; the pairs themselves only below the count.
        for (uint64_t i = 0; i <= (uint64_t)max_index; i++) {
            uint64_t ps = st + u16(b + st + 10 + 2 * i);
            if (ps + 2 > end || (i < sets && ps + 2 + 4 * (uint64_t)u16(b + ps) > end))
                return fail(g, "a GPOS pair set runs past the end");
        }
        return 1;
    }
    if (st + 16 > end) return fail(g, "a GPOS subtable runs past the end");
    if (!check_class_def(g, t, st + u16(b + st + 8)) || !check_class_def(g, t, st + u16(b + st + 10)))
        return 0;
    if (st + 16 + 2 * (uint64_t)u16(b + st + 12) * u16(b + st + 14) > end)
        return fail(g, "GPOS class records run past the end");
    return 1;
}

static int check_gpos(guard_state *g, span t) {
    const unsigned char *b = g->b;
    uint64_t end = t.off + t.len;
    if (t.len < 4) return fail(g, "the GPOS table is too short");
    if (u16(b + t.off) != 1 || u16(b + t.off + 2) != 0) return 1;  // a version it ignores
    if (t.len < 10) return fail(g, "the GPOS table is too short");
    uint64_t list = t.off + u16(b + t.off + 8);
    if (list + 2 > end) return fail(g, "the GPOS lookup list runs past the end");
    unsigned lookups = u16(b + list);
    if (list + 2 + 2 * (uint64_t)lookups > end) return fail(g, "the GPOS lookup list runs past the end");
    for (unsigned i = 0; i < lookups; i++) {
        uint64_t lt = list + u16(b + list + 2 + 2 * (uint64_t)i);
        if (lt + 6 > end) return fail(g, "a GPOS lookup runs past the end");
        if (u16(b + lt) != 2) continue;
        unsigned subtables = u16(b + lt + 4);
        if (lt + 6 + 2 * (uint64_t)subtables > end) return fail(g, "a GPOS lookup runs past the end");
        for (unsigned s = 0; s < subtables; s++)
            if (!check_pair_subtable(g, t, lt + u16(b + lt + 6 + 2 * (uint64_t)s))) return 0;
    }
    return 1;
}

static int check_kern(guard_state *g, span t) {
    const unsigned char *b = g->b + t.off;
    if (t.len < 10) return fail(g, "the kern table is too short");
    if (u16(b + 2) < 1 || u16(b + 8) != 1) return 1;  // a subtable it does not read
    if (t.len < 12 || 18 + 6 * (uint64_t)u16(b + 10) > t.len) return fail(g, "the kern table runs past the end");
    return 1;
}

// ---- the whole font

int font_guard(unsigned char *bytes, size_t size, font_facts *facts, char *why, size_t why_size) {
    guard_state gs = {bytes, size, why, why_size};
    guard_state *g = &gs;
    if (why_size) why[0] = 0;
    if (size < 12) return fail(g, "not a TrueType or OpenType font");
    if (size > FONT_MAX_BYTES) return fail(g, "larger than 64 MiB");
    uint64_t dir = 0;
    if (!memcmp(bytes, "ttcf", 4)) {
        uint32_t version = u32(bytes + 4);
        if ((version != 0x10000 && version != 0x20000) || size < 16 || u32(bytes + 8) < 1)
            return fail(g, "not a TrueType or OpenType font");
        dir = u32(bytes + 12);
        if (dir + 12 > size) return fail(g, "the font's table directory runs past the end");
    }
    const unsigned char *d = bytes + dir;
    if (!memcmp(d, "OTTO", 4)) return fail(g, "CFF outlines are not supported");
    if (u32(d) != 0x10000 && memcmp(d, "true", 4)) return fail(g, "not a TrueType or OpenType font");
    unsigned tables = u16(d + 4);
    if (dir + 12 + 16 * (uint64_t)tables > size) return fail(g, "the font's table directory runs past the end");
    for (unsigned i = 0; i < tables; i++) {
        const unsigned char *e = d + 12 + 16 * (uint64_t)i;
        if ((uint64_t)u32(e + 8) + u32(e + 12) > size) {
            char tag[5];
            for (int k = 0; k < 4; k++) tag[k] = e[k] >= 0x20 && e[k] < 0x7f ? (char)e[k] : '?';
            tag[4] = 0;
            return fail(g, "the %s table runs past the end", tag);
        }
    }
    span head = find_table(g, dir, "head"), hhea = find_table(g, dir, "hhea");
    span maxp = find_table(g, dir, "maxp"), hmtx = find_table(g, dir, "hmtx");
    span cmap = find_table(g, dir, "cmap"), loca = find_table(g, dir, "loca");
    span glyf = find_table(g, dir, "glyf"), gpos = find_table(g, dir, "GPOS");
    span kern = find_table(g, dir, "kern");
    // stb_truetype takes an offset of 0 for an absent table.
    if (!glyf.off && find_table(g, dir, "CFF ").off) return fail(g, "CFF outlines are not supported");
    const char *missing = !cmap.off ? "cmap" : !head.off ? "head" : !hhea.off ? "hhea"
                        : !hmtx.off ? "hmtx" : !maxp.off ? "maxp" : !glyf.off ? "glyf"
                        : !loca.off ? "loca" : NULL;
    if (missing) return fail(g, "the font has no %s table", missing);
    if (head.len < 54) return fail(g, "the head table is too short");
    if (hhea.len < 36) return fail(g, "the hhea table is too short");
    if (maxp.len < 6) return fail(g, "the maxp table is too short");
    int upem = (int)u16(bytes + head.off + 18);
    if (upem < 16 || upem > 16384) return fail(g, "units per em must be 16..16384");
    unsigned loc_format = u16(bytes + head.off + 50);
    if (loc_format > 1) return fail(g, "unknown loca format %u", loc_format);
    int glyph_count = (int)u16(bytes + maxp.off + 4);
    if (glyph_count < 1) return fail(g, "the font has no glyphs");
    unsigned long_metrics = u16(bytes + hhea.off + 34);
    if (long_metrics < 1) return fail(g, "the hhea table has no metrics");
    uint64_t lm = long_metrics < (unsigned)glyph_count ? long_metrics : (unsigned)glyph_count;
    if (4 * lm + 2 * ((uint64_t)glyph_count - lm) > hmtx.len) return fail(g, "the hmtx table is too short");
    if (!check_cmap(g, bytes, cmap)) return 0;
    if (!check_glyf(g, loca, glyf, (int)loc_format, glyph_count)) return 0;
    if (gpos.off) {
        if (!check_gpos(g, gpos)) return 0;
    } else if (kern.off && !check_kern(g, kern)) {
        return 0;
    }
    facts->fontstart = (int)dir;
    facts->units_per_em = upem;
    facts->ascent = s16(bytes + hhea.off + 4);
    facts->descent = s16(bytes + hhea.off + 6);
    facts->line_gap = s16(bytes + hhea.off + 8);
    facts->glyph_count = glyph_count;
    return 1;
}

// ---- font records

void font_close(font_face *face) {
    if (face->tt) tt_close(face->tt);
    free(face->bytes);
    memset(face, 0, sizeof *face);
}

// Takes ownership of the malloc block copy.
static int open_copy(unsigned char *copy, size_t size, font_face *face, char *why, size_t why_size) {
    font_facts facts;
    if (!font_guard(copy, size, &facts, why, why_size)) {
        free(copy);
        return strcmp(why, "out of memory") ? FONT_BAD : FONT_NO_MEMORY;
    }
    tt_font *tt = tt_open(copy, facts.fontstart);
    if (!tt) {
        // The guard accepts only what stb_truetype's own opening accepts,
        // bar memory.
        free(copy);
        return FONT_NO_MEMORY;
    }
    face->bytes = copy, face->size = size, face->facts = facts, face->tt = tt;
    return FONT_OK;
}

int font_open_bytes(const void *data, size_t size, font_face *face, char *why, size_t why_size) {
    memset(face, 0, sizeof *face);
    if (why_size) why[0] = 0;
    if (size > FONT_MAX_BYTES) return FONT_TOO_LARGE;
    unsigned char *copy = (unsigned char *)malloc(size ? size : 1);
    if (!copy) return FONT_NO_MEMORY;
    if (size) memcpy(copy, data, size);
    return open_copy(copy, size, face, why, why_size);
}

int font_open_file(const char *path, font_face *face, char *why, size_t why_size, int *sys_errno) {
    memset(face, 0, sizeof *face);
    if (why_size) why[0] = 0;
    *sys_errno = 0;
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return *sys_errno = errno, FONT_NO_FILE;
    struct stat st;
    if (fstat(fd, &st) != 0) return *sys_errno = errno, close(fd), FONT_NO_FILE;
    if (!S_ISREG(st.st_mode)) return *sys_errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL, close(fd), FONT_NO_FILE;
    if (st.st_size > FONT_MAX_BYTES) return close(fd), FONT_TOO_LARGE;
    size_t size = (size_t)st.st_size;
    unsigned char *copy = (unsigned char *)malloc(size ? size : 1);
    if (!copy) return close(fd), FONT_NO_MEMORY;
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, copy + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *sys_errno = n < 0 ? errno : EIO;
            free(copy);
            close(fd);
            return FONT_NO_FILE;
        }
        got += (size_t)n;
    }
    close(fd);
    return open_copy(copy, size, face, why, why_size);
}
