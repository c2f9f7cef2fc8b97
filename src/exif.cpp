// EXIF: the TIFF walker, the orientation reader and the block rewrite on it,
// and the eight pixel transforms (rules in exif.h). Calls the C standard
// library and metadata.h, which finds the block in a JPEG or PNG file.

#include "exif.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "metadata.h"

// ---------------------------------------------------------------------------
// The TIFF walker. Positions are uint64_t and compared against the size
// before any byte is read, so no sum can wrap.

static unsigned read16(const unsigned char *p, int big) {
    return big ? (unsigned)p[0] << 8 | p[1] : (unsigned)p[1] << 8 | p[0];
}
static uint32_t read32(const unsigned char *p, int big) {
    return big ? (uint32_t)read16(p, 1) << 16 | read16(p + 2, 1)
               : (uint32_t)read16(p + 2, 0) << 16 | read16(p, 0);
}

struct tiff {
    const unsigned char *t;
    uint64_t n;
    int big;
    uint64_t ifd0;
};

// The header: byte order "II" or "MM", the number 42, IFD0's offset.
static int tiff_open(const unsigned char *t, uint64_t n, tiff *b) {
    if (!t || n < 8) return 0;
    if (t[0] == 'I' && t[1] == 'I') b->big = 0;
    else if (t[0] == 'M' && t[1] == 'M') b->big = 1;
    else return 0;
    if (read16(t + 2, b->big) != 42) return 0;
    b->t = t, b->n = n, b->ifd0 = read32(t + 4, b->big);
    return 1;
}

// The entry count of the IFD at offset at, when it lies past the header
// and its count and entries lie inside the block (its next-IFD offset
// need not).
static int tiff_ifd(const tiff *b, uint64_t at, uint64_t *count) {
    if (at < 8 || at + 2 > b->n) return 0;
    uint64_t c = read16(b->t + at, b->big);
    if (at + 2 + c * 12 > b->n) return 0;
    *count = c;
    return 1;
}

// Bytes per value of TIFF types 1..13; 0 for any other type.
static unsigned type_size(unsigned type) {
    static const unsigned char sizes[14] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    return type < 14 ? sizes[type] : 0;
}

struct tiff_entry {
    unsigned tag, type;
    uint32_t count;
    uint64_t size;   // count values of the type, in bytes; 0 for an unknown type
    uint64_t value;  // where the value bytes start: inside the entry when size <= 4
    int inside;      // a known type, and the value lies wholly inside the block
    uint64_t field;  // where the entry's 4-byte value field is
};

static tiff_entry tiff_entry_at(const tiff *b, uint64_t ifd, uint64_t i) {
    tiff_entry e;
    uint64_t at = ifd + 2 + i * 12;
    const unsigned char *p = b->t + at;
    e.tag = read16(p, b->big), e.type = read16(p + 2, b->big), e.count = read32(p + 4, b->big);
    unsigned unit = type_size(e.type);
    e.size = (uint64_t)e.count * unit;
    e.field = at + 8;
    e.value = e.size <= 4 ? at + 8 : read32(p + 8, b->big);
    e.inside = unit != 0 && e.value + e.size <= b->n;
    return e;
}

// ---------------------------------------------------------------------------
// Orientation.

int exif_block_orientation(const unsigned char *t, size_t n) {
    tiff b;
    uint64_t count;
    if (!tiff_open(t, n, &b) || !tiff_ifd(&b, b.ifd0, &count)) return 1;
    for (uint64_t i = 0; i < count; i++) {
        tiff_entry e = tiff_entry_at(&b, b.ifd0, i);
        if (e.tag != 0x0112) continue;
        if (e.count != 1) return 1;
        uint32_t v = e.type == 3 ? read16(t + e.field, b.big) : e.type == 4 ? read32(t + e.field, b.big) : 0;
        return v >= 1 && v <= 8 ? (int)v : 1;
    }
    return 1;
}

int exif_orientation(const unsigned char *file, size_t size) {
    const unsigned char *t;
    size_t n;
    if (!file || size < 8 || !meta_find_exif(file, size, &t, &n)) return 1;
    return exif_block_orientation(t, n);
}

// ---------------------------------------------------------------------------
// Rewrite. The kept IFDs are read into lists of entries, edited, sorted,
// measured and then written out in order: IFD0, Exif, Interoperability,
// GPS, each followed by the values that do not fit in its entries.

enum { IFD_0, IFD_EXIF, IFD_INTEROP, IFD_GPS, IFD_KINDS };
enum : unsigned {
    TAG_IMAGE_WIDTH = 0x0100,
    TAG_IMAGE_LENGTH = 0x0101,
    TAG_ORIENTATION = 0x0112,
    TAG_EXIF_IFD = 0x8769,
    TAG_GPS_IFD = 0x8825,
    TAG_INTEROP_IFD = 0xA005,
    TAG_COLOUR_SPACE = 0xA001,
    TAG_PIXEL_X = 0xA002,
    TAG_PIXEL_Y = 0xA003,
};

struct out_entry {
    unsigned tag, type;
    uint32_t count;
    const unsigned char *value;  // size bytes as stored, or NULL for own[] (a rewritten value;
                                 // not a pointer to it, since the entries move when sorted)
    uint64_t size;
    unsigned char own[4];
    int points_to;  // IFD_EXIF, _INTEROP or _GPS: the value is that IFD's offset; else -1
    uint64_t order;  // place in the input, so sorting keeps the first of a tag first
};

struct out_ifd {
    out_entry *e;
    uint64_t count;
    uint64_t at;  // offset of the IFD in the output
};

static int is_uncopied_pointer(unsigned tag) {
    switch (tag) {
    case 0x0111: case 0x0117:  // strips
    case 0x0144: case 0x0145:  // tiles
    case 0x014A:               // sub-IFDs
    case 0x0201: case 0x0202:  // the thumbnail's JPEG
        return 1;
    default:
        return 0;
    }
}

// The IFD a pointer tag leads to, given the IFD it is in; -1 for other tags
// and -2 for a pointer tag in the wrong IFD.
static int pointer_kind(unsigned tag, int in) {
    int to = tag == TAG_EXIF_IFD ? IFD_EXIF : tag == TAG_GPS_IFD ? IFD_GPS : tag == TAG_INTEROP_IFD ? IFD_INTEROP : -1;
    if (to < 0) return -1;
    int parent = to == IFD_INTEROP ? IFD_EXIF : IFD_0;
    return parent == in ? to : -2;
}

static void store16(unsigned char *p, unsigned v, int big) {
    if (big) p[0] = (unsigned char)(v >> 8), p[1] = (unsigned char)v;
    else p[0] = (unsigned char)v, p[1] = (unsigned char)(v >> 8);
}
static void store32(unsigned char *p, uint32_t v, int big) {
    store16(p + (big ? 0 : 2), v >> 16, big);
    store16(p + (big ? 2 : 0), v & 0xFFFF, big);
}

// A SHORT or LONG entry of one value.
static void set_number(out_entry *o, unsigned keep_short_type, uint32_t v, int big) {
    memset(o->own, 0, 4);
    o->count = 1, o->value = NULL;
    if (keep_short_type == 3 && v <= 0xFFFF) o->type = 3, o->size = 2, store16(o->own, v, big);
    else o->type = 4, o->size = 4, store32(o->own, v, big);
}

static int by_tag(const void *a, const void *b) {
    const out_entry *x = (const out_entry *)a, *y = (const out_entry *)b;
    if (x->tag != y->tag) return x->tag < y->tag ? -1 : 1;
    return x->order < y->order ? -1 : x->order > y->order;
}

// Reads the IFD at offset at as IFD kind `in` into *o, edited; the offsets
// of the IFDs its pointers lead to go into targets. 0 when out of memory.
static int collect_ifd(const tiff *b, uint64_t at, uint64_t count, int in, const exif_edit *edit, out_ifd *o,
                       uint64_t targets[IFD_KINDS]) {
    o->e = (out_entry *)malloc((size_t)(count ? count : 1) * sizeof(out_entry));
    if (!o->e) return 0;
    o->count = 0;
    for (uint64_t i = 0; i < count; i++) {
        tiff_entry e = tiff_entry_at(b, at, i);
        if (!e.inside || e.count == 0 || is_uncopied_pointer(e.tag)) continue;
        int to = pointer_kind(e.tag, in);
        if (to == -2) continue;
        out_entry *x = &o->e[o->count];
        x->tag = e.tag, x->type = e.type, x->count = e.count;
        x->value = b->t + e.value, x->size = e.size, x->points_to = -1, x->order = i;
        if (to >= 0) {
            if ((e.type != 4 && e.type != 13) || e.count != 1) continue;
            if (!targets[to]) targets[to] = read32(b->t + e.value, b->big);
            x->points_to = to;
        } else if (in == IFD_0 && e.tag == TAG_ORIENTATION && edit->upright) {
            set_number(x, 3, 1, b->big);
        } else if (in == IFD_EXIF && e.tag == TAG_COLOUR_SPACE && edit->srgb) {
            set_number(x, 3, 1, b->big);
        } else if ((in == IFD_0 && (e.tag == TAG_IMAGE_WIDTH || e.tag == TAG_IMAGE_LENGTH)) ||
                   (in == IFD_EXIF && (e.tag == TAG_PIXEL_X || e.tag == TAG_PIXEL_Y))) {
            int v = e.tag == TAG_IMAGE_WIDTH || e.tag == TAG_PIXEL_X ? edit->width : edit->height;
            if (v <= 0) continue;
            set_number(x, e.type, (uint32_t)v, b->big);
        }
        o->count++;
    }
    qsort(o->e, (size_t)o->count, sizeof(out_entry), by_tag);
    uint64_t k = 0;
    for (uint64_t i = 0; i < o->count; i++)
        if (k == 0 || o->e[i].tag != o->e[k - 1].tag) o->e[k++] = o->e[i];
    o->count = k;
    return 1;
}

// Takes out the entries of o pointing at an IFD that was not kept.
static void drop_pointers(out_ifd *o, const int kept[IFD_KINDS]) {
    uint64_t k = 0;
    for (uint64_t i = 0; i < o->count; i++)
        if (o->e[i].points_to < 0 || kept[o->e[i].points_to]) o->e[k++] = o->e[i];
    o->count = k;
}

// Bytes the IFD and its out-of-entry values take, each value at an even
// offset as TIFF asks.
static uint64_t ifd_bytes(const out_ifd *o) {
    uint64_t n = 2 + o->count * 12 + 4;
    for (uint64_t i = 0; i < o->count; i++)
        if (o->e[i].size > 4) n += o->e[i].size + (o->e[i].size & 1);
    return n;
}

int exif_rewrite(const unsigned char *t, size_t n, const exif_edit *edit, unsigned char **out, size_t *out_size) {
    *out = NULL, *out_size = 0;
    tiff b;
    uint64_t count[IFD_KINDS] = {0, 0, 0, 0};
    if (!tiff_open(t, n, &b) || !tiff_ifd(&b, b.ifd0, &count[IFD_0])) return EXIF_REWRITE_DROPPED;
    out_ifd ifd[IFD_KINDS];
    memset(ifd, 0, sizeof ifd);
    uint64_t targets[IFD_KINDS] = {0, 0, 0, 0};
    int kept[IFD_KINDS] = {1, 0, 0, 0}, result = EXIF_REWRITE_NOMEM;
    if (!collect_ifd(&b, b.ifd0, count[IFD_0], IFD_0, edit, &ifd[IFD_0], targets)) goto done;
    // The Exif IFD before the Interoperability IFD, whose pointer it holds.
    for (int k = IFD_EXIF; k < IFD_KINDS; k++) {
        if (!targets[k] || !kept[k == IFD_INTEROP ? IFD_EXIF : IFD_0] || !tiff_ifd(&b, targets[k], &count[k])) continue;
        if (!collect_ifd(&b, targets[k], count[k], k, edit, &ifd[k], targets)) goto done;
        kept[k] = ifd[k].count > 0;
    }
    drop_pointers(&ifd[IFD_EXIF], kept);
    if (!ifd[IFD_EXIF].count) kept[IFD_EXIF] = 0;  // its only entry was a lost pointer
    drop_pointers(&ifd[IFD_0], kept);
    result = EXIF_REWRITE_DROPPED;
    if (!ifd[IFD_0].count) goto done;
    {
        uint64_t size = 8;
        for (int k = IFD_0; k < IFD_KINDS; k++)
            if (kept[k]) ifd[k].at = size, size += ifd_bytes(&ifd[k]);
        if (size > META_EXIF_MAX) goto done;
        unsigned char *o = (unsigned char *)calloc(1, (size_t)size);
        result = EXIF_REWRITE_NOMEM;
        if (!o) goto done;
        o[0] = o[1] = b.big ? 'M' : 'I';
        store16(o + 2, 42, b.big), store32(o + 4, 8, b.big);
        for (int k = IFD_0; k < IFD_KINDS; k++) {
            if (!kept[k]) continue;
            const out_ifd *d = &ifd[k];
            unsigned char *p = o + d->at;
            uint64_t values = d->at + 2 + d->count * 12 + 4;  // next-IFD offset 0, from calloc
            store16(p, (unsigned)d->count, b.big);
            for (uint64_t i = 0; i < d->count; i++) {
                const out_entry *x = &d->e[i];
                unsigned char *q = p + 2 + i * 12;
                store16(q, x->tag, b.big), store16(q + 2, x->type, b.big), store32(q + 4, x->count, b.big);
                if (x->points_to >= 0) {
                    store32(q + 8, (uint32_t)ifd[x->points_to].at, b.big);
                } else if (x->size <= 4) {
                    memcpy(q + 8, x->value ? x->value : x->own, (size_t)x->size);
                } else {
                    store32(q + 8, (uint32_t)values, b.big);
                    memcpy(o + values, x->value, (size_t)x->size);
                    values += x->size + (x->size & 1);
                }
            }
        }
        *out = o, *out_size = (size_t)size;
        result = EXIF_REWRITE_OK;
    }
done:
    for (out_ifd &d : ifd) free(d.e);
    return result;
}

// ---------------------------------------------------------------------------
// Transforms. Each output row is gathered from a source column or row, with
// the source position stepped by a fixed stride.

unsigned char *orient_pixels(const unsigned char *pixels, int width, int height, int orientation,
                             int *out_width, int *out_height) {
    if (!pixels || width < 1 || height < 1) return NULL;
    uint64_t bytes = (uint64_t)width * (uint64_t)height * 4u;
    if (bytes > SIZE_MAX) return NULL;
    unsigned char *out = (unsigned char *)malloc((size_t)bytes);
    if (!out) return NULL;
    int swap = orientation >= 5 && orientation <= 8;
    int64_t w = width, h = height, ow = swap ? h : w, oh = swap ? w : h;
    for (int64_t Y = 0; Y < oh; Y++) {
        // Source of output (0, Y) and the step from one output pixel to the
        // next, both in pixels.
        int64_t start, step;
        switch (orientation) {
        case 2: start = Y * w + w - 1, step = -1; break;
        case 3: start = (h - 1 - Y) * w + w - 1, step = -1; break;
        case 4: start = (h - 1 - Y) * w, step = 1; break;
        case 5: start = Y, step = w; break;
        case 6: start = (h - 1) * w + Y, step = -w; break;
        case 7: start = (h - 1) * w + w - 1 - Y, step = -w; break;
        case 8: start = w - 1 - Y, step = w; break;
        default: start = Y * w, step = 1; break;
        }
        unsigned char *d = out + (size_t)(Y * ow * 4);
        if (step == 1) {
            memcpy(d, pixels + (size_t)(start * 4), (size_t)ow * 4);
            continue;
        }
        for (int64_t X = 0; X < ow; X++, start += step) memcpy(d + X * 4, pixels + (size_t)(start * 4), 4);
    }
    *out_width = (int)ow;
    *out_height = (int)oh;
    return out;
}
