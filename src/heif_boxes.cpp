// The HEIF item check before libheif (rules in heif_boxes.h): a bounded
// walk over the meta box's items, their locations and the grid items'
// declared outputs. Calls only the C library.

#include "heif_boxes.h"

#include <stdint.h>
#include <stdlib.h>

// Bytes past the end read as 0; every caller checks its range first.
static uint64_t be_at(const unsigned char *b, size_t n, size_t at, unsigned bytes) {
    uint64_t v = 0;
    for (unsigned i = 0; i < bytes; i++) v = v << 8 | (at + i < n ? b[at + i] : 0);
    return v;
}

// The box at *at inside [.., end): its type, and its contents in
// [*body, *next). 0 when no whole box stands there.
static uint32_t next_box(const unsigned char *b, size_t end, size_t at, size_t *body, size_t *next) {
    if (at > end || end - at < 8) return 0;
    uint64_t size = be_at(b, end, at, 4);
    uint32_t type = (uint32_t)be_at(b, end, at + 4, 4);
    size_t head = 8;
    if (size == 1) {
        if (end - at < 16) return 0;
        size = be_at(b, end, at + 8, 8);
        head = 16;
    } else if (size == 0) {
        size = end - at;
    }
    if (size < head || size > end - at) return 0;
    *body = at + head;
    *next = at + (size_t)size;
    return type;
}

enum : uint32_t {
    BOX_META = 0x6D657461u, BOX_PITM = 0x7069746Du, BOX_IINF = 0x69696E66u, BOX_INFE = 0x696E6665u,
    BOX_ILOC = 0x696C6F63u, BOX_IDAT = 0x69646174u, BOX_IREF = 0x69726566u, REF_DIMG = 0x64696D67u,
    ITEM_IOVL = 0x696F766Cu, ITEM_GRID = 0x67726964u, ITEM_IDEN = 0x6964656Eu, ITEM_HVC1 = 0x68766331u,
    ITEM_AV01 = 0x61763031u
};

// At most this many items and references are walked; a file with more is
// refused rather than searched without bound.
enum { MAX_ITEMS = 65536, MAX_REFERENCES = 65536 };

struct item {
    uint32_t id, type;
};

static int by_id(const void *a, const void *b) {
    uint32_t x = ((const item *)a)->id, y = ((const item *)b)->id;
    return x < y ? -1 : x > y;
}

// The type of item id among the n sorted items, or 0.
static uint32_t type_of(const item *items, size_t n, uint32_t id) {
    item key = {id, 0};
    const item *found = (const item *)bsearch(&key, items, n, sizeof *items, by_id);
    return found ? found->type : 0;
}

// Every image a derived image (grid, iden) is made of must be an image
// item libheif reads: libheif 1.15 asserts, and so aborts its host, when a
// "dimg" reference names an item it holds no image for.
static const char *check_references(const unsigned char *b, size_t start, size_t end, const item *items,
                                    size_t n) {
    unsigned version = b[start];
    unsigned id_size = version ? 4 : 2;
    size_t at = start + 4, body = 0, next = 0;
    size_t refs = 0;
    for (uint32_t t; (t = next_box(b, end, at, &body, &next)); at = next) {
        if (t != REF_DIMG) continue;
        if (next - body < id_size + 2) return "invalid file";
        uint64_t count = be_at(b, next, body + id_size, 2);
        if (count > (next - body - id_size - 2) / id_size) return "invalid file";
        if ((refs += count) > MAX_REFERENCES) return "unsupported feature";
        for (uint64_t k = 0; k < count; k++) {
            uint32_t to = (uint32_t)be_at(b, next, body + id_size + 2 + k * id_size, id_size);
            uint32_t type = type_of(items, n, to);
            if (type != ITEM_HVC1 && type != ITEM_AV01 && type != ITEM_GRID && type != ITEM_IDEN)
                return "invalid file";
        }
    }
    return NULL;
}

// Where the meta box's children that matter stand: [start, end) each, 0
// when absent.
struct meta_boxes {
    size_t iinf, iinf_end, iloc, iloc_end, idat, idat_end, iref, iref_end;
};

// The first extent of item id by the iloc box: its bytes in [*from, *to)
// of the file. 0 when the item has none that can be read.
static int item_data(const unsigned char *b, size_t n, const meta_boxes *m, uint32_t id, size_t *from,
                     size_t *to) {
    size_t p = m->iloc, end = m->iloc_end;
    if (!p || end - p < 8) return 0;
    unsigned version = b[p];
    p += 4;
    unsigned offset_size = b[p] >> 4, length_size = b[p] & 15, base_size = b[p + 1] >> 4;
    unsigned index_size = version ? b[p + 1] & 15 : 0;
    p += 2;
    const unsigned sizes[4] = {offset_size, length_size, base_size, index_size};
    for (unsigned s : sizes)
        if (s != 0 && s != 4 && s != 8) return 0;
    unsigned id_size = version == 2 ? 4 : 2;
    if (end - p < id_size) return 0;
    uint64_t count = be_at(b, end, p, id_size);
    p += id_size;
    for (uint64_t i = 0; i < count; i++) {
        size_t head = id_size + (version ? 2 : 0) + 2 + base_size + 2;
        if (end - p < head) return 0;
        uint32_t item = (uint32_t)be_at(b, end, p, id_size);
        unsigned method = version ? (unsigned)be_at(b, end, p + id_size, 2) & 15 : 0;
        size_t q = p + id_size + (version ? 2 : 0) + 2;
        uint64_t base = be_at(b, end, q, base_size);
        uint64_t extents = be_at(b, end, q + base_size, 2);
        q += base_size + 2;
        size_t per = index_size + offset_size + length_size;
        if (extents > (end - q) / (per ? per : 1)) return 0;
        if (item == id) {
            if (extents < 1 || method > 1) return 0;
            uint64_t offset = base + be_at(b, end, q + index_size, offset_size);
            uint64_t length = be_at(b, end, q + index_size + offset_size, length_size);
            size_t lo = method == 0 ? 0 : m->idat, hi = method == 0 ? n : m->idat_end;
            if (method == 1 && !m->idat) return 0;
            if (offset > hi - lo) return 0;
            // Length 0 means to the end of the file (or of idat).
            uint64_t avail = hi - lo - offset;
            if (length == 0 || length > avail) length = avail;
            *from = lo + (size_t)offset, *to = *from + (size_t)length;
            return 1;
        }
        p = q + (size_t)extents * per;
    }
    return 0;
}

// A grid item's declared output: version 0, flags (bit 0: 32-bit sides),
// rows and columns less one, then the output's width and height.
static const char *check_grid(const unsigned char *b, size_t from, size_t to, unsigned max_side,
                              uint64_t max_bytes) {
    if (to - from < 4 || b[from] != 0) return "invalid file";
    unsigned field = b[from + 1] & 1 ? 4 : 2;
    if (to - from < 4 + 2 * (size_t)field) return "invalid file";
    uint64_t w = be_at(b, to, from + 4, field), h = be_at(b, to, from + 4 + field, field);
    if (w < 1 || h < 1 || w > max_side || h > max_side || 4 * w * h > max_bytes) return "too large";
    return NULL;
}

const char *heif_boxes_check(const unsigned char *b, size_t n, unsigned max_side, size_t max_bytes) {
    uint64_t budget = max_bytes && max_bytes < 0x7FFFFFFF ? max_bytes : 0x7FFFFFFF;
    size_t at = 0, body = 0, next = 0, meta = 0, meta_end = 0;
    for (uint32_t t; (t = next_box(b, n, at, &body, &next)); at = next)
        if (t == BOX_META) {
            meta = body + 4, meta_end = next;  // a full box: version and flags first
            break;
        }
    if (!meta || meta > meta_end) return NULL;
    meta_boxes m = {};
    for (uint32_t t; (t = next_box(b, meta_end, meta, &body, &next)); meta = next) {
        if (t == BOX_IINF && next - body >= 6) m.iinf = body + 4 + (b[body] == 0 ? 2 : 4), m.iinf_end = next;
        if (t == BOX_ILOC) m.iloc = body, m.iloc_end = next;
        if (t == BOX_IDAT) m.idat = body, m.idat_end = next;
        if (t == BOX_IREF && next - body >= 4) m.iref = body, m.iref_end = next;
    }
    if (!m.iinf || m.iinf > m.iinf_end) return NULL;
    item *items = (item *)malloc(sizeof(item) * 64);
    size_t count = 0, cap = 64;
    const char *why = items ? NULL : "outofmem";
    at = m.iinf;
    for (uint32_t t; !why && (t = next_box(b, m.iinf_end, at, &body, &next)); at = next) {
        if (t != BOX_INFE || next - body < 4 || b[body] < 2) continue;
        unsigned id_size = b[body] == 2 ? 2 : 4;
        size_t p = body + 4;
        if (next - p < id_size + 2 + 4) continue;
        uint32_t id = (uint32_t)be_at(b, next, p, id_size);
        uint32_t type = (uint32_t)be_at(b, next, p + id_size + 2, 4);  // after the protection index
        if (count == MAX_ITEMS) why = "unsupported feature";
        else if (count == cap) {
            item *more = (item *)realloc(items, sizeof(item) * cap * 2);
            if (more) items = more, cap *= 2;
            else why = "outofmem";
        }
        if (why) break;
        items[count++] = item{id, type};
        if (type == ITEM_IOVL) why = "unsupported feature";
        if (type != ITEM_GRID || why) continue;
        size_t from = 0, to = 0;
        why = item_data(b, n, &m, id, &from, &to) ? check_grid(b, from, to, max_side, budget) : "invalid file";
    }
    if (!why && m.iref) {
        qsort(items, count, sizeof *items, by_id);
        why = check_references(b, m.iref, m.iref_end, items, count);
    }
    free(items);
    return why;
}
