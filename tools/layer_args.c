/* The layers of `quiltra composite`: --layer arguments and JSON lists
   (rules in layer_args.h). */
#include "layer_args.h"

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <quiltra.h>

// Turns text that describes layers into layer_arg records, by two routes that share the record,
// its defaults and choice_of for anchor and blend-mode names. A command-line argument is copied
// and cut from its right end, field by field, until what remains is the file name. A JSON list is
// read forwards in one pass by functions that move a common cursor, struct json. Errors go through
// fail, whose 0 lets a caller write the reason and return failure in one statement. The caller's
// result is set only on success.
static int fail(char *err, size_t n, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, n, fmt, ap);
    va_end(ap);
    return 0;
}

/* The value of a choice of the option table's field by its name (any
   ASCII case); 0 when it has none of that name. */
static int choice_of(const char *field, const char *name, int *value) {
    const quiltra_option_info *o = quiltra_option_find(field);
    if (!o || !o->choices) return 0;
    for (const quiltra_choice *c = o->choices; c->name; c++)
        if (!strcasecmp(c->name, name)) return *value = c->value, 1;
    return 0;
}

/* A whole decimal int, sign allowed, nothing else around it. */
static int read_int(const char *s, const char *end, int *v) {
    // The longest int, -2147483648, has 11 characters, so this limit refuses no plain value and
    // keeps the copy and its NUL inside buf.
    if (s == end || end - s > 12) return 0;
    char buf[16];
    memcpy(buf, s, (size_t)(end - s));
    buf[end - s] = 0;
    char *stop;
    errno = 0;
    long r = strtol(buf, &stop, 10);
    if (*stop || stop == buf || errno || r < INT_MIN || r > INT_MAX || buf[0] == ' ' || buf[0] == '+') return 0;
    *v = (int)r;
    return 1;
}

/* A finite decimal number: digits, an optional point and fraction. */
static int read_number(const char *s, double *v) {
    size_t i = 0, digits = 0;
    while (s[i] >= '0' && s[i] <= '9') i++, digits++;
    if (s[i] == '.') {
        i++;
        while (s[i] >= '0' && s[i] <= '9') i++, digits++;
    }
    // With no sign or exponent accepted, "-0.5" and "1e-1" are not numbers here and are left to
    // the file name, as is a lone ".".
    if (s[i] || !digits) return 0;
    *v = strtod(s, NULL);
    return isfinite(*v);
}

// One bit per kind of field, so that read_field can tell a repeat. The two offsets come as one
// field and share a bit.
enum { SEEN_XY = 1, SEEN_ANCHOR = 2, SEEN_MODE = 4, SEEN_OPACITY = 8, SEEN_TILE = 16 };

/* One field after the file: 1 taken, 0 not a field, -1 a field given twice
   or out of range (err set). */
static int read_field(const char *seg, struct layer_arg *l, int *seen, char *err, size_t n) {
    int bit = 0, v = 0;
    double d = 0;
    const char *comma = strchr(seg, ',');
    if (!strcmp(seg, "tile")) {
        bit = SEEN_TILE, l->tile = 1;
    } else if (comma) {
        int x, y;
        // A comma alone does not make a field: in "a:b,c.png" the part "b,c.png" fails here and
        // stays in the file name.
        if (!read_int(seg, comma, &x) || !read_int(comma + 1, comma + 1 + strlen(comma + 1), &y)) return 0;
        bit = SEEN_XY, l->x = x, l->y = y;
    } else if (choice_of("anchor", seg, &v)) {
        bit = SEEN_ANCHOR, l->anchor = v;
    } else if (choice_of("blend_mode", seg, &v)) {
        bit = SEEN_MODE, l->mode = v;
    } else if (read_number(seg, &d)) {
        // No lower bound is needed because read_number takes no sign. A number above 1 is an error
        // and not a piece of the name, so "scan:2" is refused while "scan:2:" names the file
        // "scan:2".
        if (d > 1.0) return fail(err, n, "layer: opacity '%s' is not from 0 to 1", seg), -1;
        bit = SEEN_OPACITY, l->opacity = (float)d;
    } else {
        return 0;
    }
    // The field has already been overwritten in *l by now, which does no harm: layer_arg_parse
    // drops its whole local record on -1.
    if (*seen & bit) return fail(err, n, "layer: '%s' repeats a field given already", seg), -1;
    *seen |= bit;
    return 1;
}

// Zeroing also makes path NULL, so a record whose reading fails early can still go to
// layer_args_free.
static void layer_defaults(struct layer_arg *l) {
    memset(l, 0, sizeof *l);
    l->opacity = 1.0f;
}

// Works on a local record and a copy of text, whose ownership passes to layer->path on success.
// For "logo.png:20,20:bottom-right:0.8" the loop takes 0.8, then bottom-right, then 20,20, each
// time ending the copy at that colon, and "logo.png" is left.
int layer_arg_parse(const char *text, struct layer_arg *layer, char *err, size_t n) {
    struct layer_arg l;
    layer_defaults(&l);
    size_t len = strlen(text);
    char *copy = (char *)malloc(len + 1);
    if (!copy) return fail(err, n, "out of memory");
    memcpy(copy, text, len + 1);
    int seen = 0;
    for (char *p; (p = strrchr(copy, ':'));) {
        if (!p[1]) {
            *p = 0;
            break;
        }
        int r = read_field(p + 1, &l, &seen, err, n);
        if (r < 0) return free(copy), 0;
        // Not a field: the colon stays, so this part and all before it form the file name.
        if (!r) break;
        *p = 0;
    }
    if (!copy[0]) return free(copy), fail(err, n, "layer: no file in '%s'", text);
    l.path = copy;
    *layer = l;
    return 1;
}

// Accepts a NULL array, and records whose path is still NULL.
void layer_args_free(struct layer_arg *layers, int count) {
    for (int i = 0; layers && i < count; i++) free(layers[i].path);
    free(layers);
}

/* ---------------------------------------------------------------------------
   JSON: only what a list of layers holds. Every read checks the end. */

struct json {
    // p moves from start towards end, one past the last byte. The text need not end in a NUL, so p
    // is compared with end before it is read.
    const char *start, *p, *end;
    char *err;
    size_t n;
};

static void skip_space(struct json *j) {
    while (j->p < j->end && (*j->p == ' ' || *j->p == '\t' || *j->p == '\n' || *j->p == '\r')) j->p++;
}

// Skips white space but leaves c itself unread; the caller steps over it.
static int at(struct json *j, char c) {
    skip_space(j);
    return j->p < j->end && *j->p == c;
}

// The offset counts from 0 and is where the cursor stands, which may be just past the offending
// text, as after an unknown key.
static int json_fail(struct json *j, const char *what) {
    return fail(j->err, j->n, "layers: %s at byte %zu", what, (size_t)(j->p - j->start));
}

// Writes one code point as 1 to 4 bytes and advances *len; the caller provides the room. U+20AC
// takes the three-byte branch and gives E2 82 AC.
static void put_utf8(char *out, size_t *len, unsigned c) {
    if (c < 0x80) {
        out[(*len)++] = (char)c;
    } else if (c < 0x800) {
        out[(*len)++] = (char)(0xC0 | c >> 6), out[(*len)++] = (char)(0x80 | (c & 63));
    } else if (c < 0x10000) {
        out[(*len)++] = (char)(0xE0 | c >> 12), out[(*len)++] = (char)(0x80 | (c >> 6 & 63));
        out[(*len)++] = (char)(0x80 | (c & 63));
    } else {
        out[(*len)++] = (char)(0xF0 | c >> 18), out[(*len)++] = (char)(0x80 | (c >> 12 & 63));
        out[(*len)++] = (char)(0x80 | (c >> 6 & 63)), out[(*len)++] = (char)(0x80 | (c & 63));
    }
}

// Moves the cursor past the four digits only when all of them are valid.
static int hex4(struct json *j, unsigned *v) {
    if (j->end - j->p < 4) return 0;
    *v = 0;
    for (int i = 0; i < 4; i++) {
        char c = j->p[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return 0;
        *v = *v << 4 | (unsigned)d;
    }
    j->p += 4;
    return 1;
}

/* A string into a malloc'd, NUL-ended copy; a NUL inside is refused (no
   file name holds one). Each escape gives at most as many bytes as it
   takes, so the copy needs no more room than the text. */
static char *read_string(struct json *j) {
    if (!at(j, '"')) return json_fail(j, "a string expected"), NULL;
    j->p++;
    char *out = (char *)malloc((size_t)(j->end - j->p) + 1);
    if (!out) return fail(j->err, j->n, "out of memory"), NULL;
    size_t len = 0;
    while (j->p < j->end && *j->p != '"') {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, do not compare as negative and
        // count as control characters.
        unsigned char c = (unsigned char)*j->p++;
        if (c < 0x20) return free(out), json_fail(j, "a control character in a string"), NULL;
        if (c != '\\') {
            out[len++] = (char)c;
            continue;
        }
        // A backslash as the very last byte ends the loop and is reported below as an unterminated
        // string.
        if (j->p >= j->end) break;
        char e = *j->p++;
        const char *plain = strchr("\"\\/bfnrt", e);
        // The test of e matters because strchr finds the terminating NUL too. The position of e in
        // the first string picks its byte from the second, so both must keep the same order.
        if (e && plain) {
            out[len++] = "\"\\/\b\f\n\r\t"[plain - "\"\\/bfnrt"];
            continue;
        }
        unsigned u, lo;
        if (e != 'u' || !hex4(j, &u)) return free(out), json_fail(j, "a bad escape"), NULL;
        if (u >= 0xD800 && u < 0xDC00) {
            if (j->end - j->p < 2 || j->p[0] != '\\' || j->p[1] != 'u') return free(out), json_fail(j, "a lone surrogate"), NULL;
            j->p += 2;
            if (!hex4(j, &lo) || lo < 0xDC00 || lo >= 0xE000) return free(out), json_fail(j, "a lone surrogate"), NULL;
            // Joins a surrogate pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        } else if (u >= 0xDC00 && u < 0xE000) {
            return free(out), json_fail(j, "a lone surrogate"), NULL;
        }
        if (!u) return free(out), json_fail(j, "a NUL in a string"), NULL;
        put_utf8(out, &len, u);
    }
    if (j->p >= j->end) return free(out), json_fail(j, "an unterminated string"), NULL;
    j->p++;
    out[len] = 0;
    return out;
}

/* A JSON number's text, as strtod reads it after checking its form. */
static int read_json_number(struct json *j, double *v, int *integral) {
    skip_space(j);
    const char *s = j->p;
    size_t i = 0, max = (size_t)(j->end - s);
    if (i < max && s[i] == '-') i++;
    size_t d0 = i;
    while (i < max && s[i] >= '0' && s[i] <= '9') i++;
    // At least one digit, and no leading zero before others: "0" and "-0.5" pass, "01" and ".5" do
    // not.
    if (i == d0 || (s[d0] == '0' && i - d0 > 1)) return json_fail(j, "a number expected");
    *integral = 1;
    if (i < max && s[i] == '.') {
        size_t f = ++i;
        while (i < max && s[i] >= '0' && s[i] <= '9') i++;
        if (i == f) return json_fail(j, "a bad number");
        *integral = 0;
    }
    if (i < max && (s[i] == 'e' || s[i] == 'E')) {
        i++;
        if (i < max && (s[i] == '+' || s[i] == '-')) i++;
        size_t e = i;
        while (i < max && s[i] >= '0' && s[i] <= '9') i++;
        if (i == e) return json_fail(j, "a bad number");
        *integral = 0;
    }
    // Keeps the copy within buf. The copy is needed because strtod wants a NUL-ended string, which
    // the text may not be.
    if (i > 64) return json_fail(j, "a number too long");
    char buf[72];
    memcpy(buf, s, i);
    buf[i] = 0;
    *v = strtod(buf, NULL);
    j->p += i;
    return 1;
}

// Does not look at what follows the word; in "truex" the caller then finds neither ',' nor '}' and
// refuses it.
static int read_word(struct json *j, const char *word) {
    skip_space(j);
    size_t k = strlen(word);
    if ((size_t)(j->end - j->p) < k || memcmp(j->p, word, k)) return 0;
    j->p += k;
    return 1;
}

/* One object of a layer, its keys each at most once. */
static int read_layer_object(struct json *j, struct layer_arg *l) {
    j->p++;  // '{'
    int seen = 0;
    if (at(j, '}')) return j->p++, json_fail(j, "a layer without \"image\"");
    for (;;) {
        // A comma leads back here, so one before the closing '}' fails for want of a string.
        char *key = read_string(j);
        if (!key) return 0;
        static const char *const keys[] = {"image", "x", "y", "anchor", "mode", "opacity", "tile"};
        int k = -1;
        // The tests on k below use positions in keys: 0 image, 3 anchor, 4 mode, 5 opacity, 6
        // tile, and 1 and 2 for x and y. A change of order must be made in both places.
        for (int i = 0; i < 7; i++)
            if (!strcmp(key, keys[i])) k = i;
        free(key);
        if (k < 0) return json_fail(j, "an unknown key");
        // Also keeps a second "image" from replacing, and so leaking, the first path.
        if (seen & 1 << k) return json_fail(j, "a key given twice");
        seen |= 1 << k;
        if (!at(j, ':')) return json_fail(j, "':' expected");
        j->p++;
        if (k == 0 || k == 3 || k == 4) {
            char *s = read_string(j);
            if (!s) return 0;
            int v = 0, ok = 1;
            // The record owns the path from here on, so a later error leaves it for
            // layer_json_parse to free with the list.
            if (k == 0) l->path = s;
            else ok = choice_of(k == 3 ? "anchor" : "blend_mode", s, &v), free(s);
            if (!ok) return json_fail(j, k == 3 ? "an unknown anchor" : "an unknown mode");
            if (k == 3) l->anchor = v;
            if (k == 4) l->mode = v;
        } else if (k == 6) {
            if (read_word(j, "true")) l->tile = 1;
            else if (read_word(j, "false")) l->tile = 0;
            else return json_fail(j, "true or false expected");
        } else {
            double v = 0;
            int integral = 0;
            if (!read_json_number(j, &v, &integral)) return 0;
            if (k == 5) {
                if (!(v >= 0.0 && v <= 1.0)) return json_fail(j, "an opacity not from 0 to 1");
                l->opacity = (float)v;
            } else {
                // integral goes by the form, not the value: 20 passes, while 20.0 and 2e1 are
                // refused.
                if (!integral || v < INT_MIN || v > INT_MAX) return json_fail(j, "an offset that is not an int");
                if (k == 1) l->x = (int)v;
                else l->y = (int)v;
            }
        }
        if (at(j, ',')) {
            j->p++;
            continue;
        }
        if (!at(j, '}')) return json_fail(j, "',' or '}' expected");
        j->p++;
        if (!l->path) return json_fail(j, "a layer without \"image\"");
        if (!l->path[0]) return json_fail(j, "an empty \"image\"");
        return 1;
    }
}

// Grows the array as it reads, 8 records first and then doubling. *layers and *count are set only
// once the whole text has been accepted.
int layer_json_parse(const char *text, size_t size, struct layer_arg **layers, int *count, char *err,
                     size_t n) {
    struct json j = {text, text, text + size, err, n};
    struct layer_arg *list = NULL;
    int have = 0, cap = 0;
    if (!at(&j, '[')) return json_fail(&j, "a list expected");
    j.p++;
    if (at(&j, ']')) return json_fail(&j, "an empty list");
    for (;;) {
        if (have == cap) {
            int more = cap ? cap * 2 : 8;
            struct layer_arg *grown = more > cap && (size_t)more < SIZE_MAX / sizeof *list
                                          ? (struct layer_arg *)realloc(list, (size_t)more * sizeof *list)
                                          : NULL;
            // A failed realloc leaves the old block in place, so list is still valid to free.
            if (!grown) return layer_args_free(list, have), fail(err, n, "out of memory");
            list = grown, cap = more;
        }
        struct layer_arg *l = &list[have];
        layer_defaults(l);
        int ok;
        if (at(&j, '"')) ok = (l->path = read_string(&j)) != NULL && (l->path[0] || json_fail(&j, "an empty file name"));
        else if (at(&j, '{')) ok = read_layer_object(&j, l);
        else ok = json_fail(&j, "a layer expected");
        // Counted before ok is tested, so that the cleanup also frees a path taken by the record
        // that failed.
        have++;
        if (!ok) return layer_args_free(list, have), 0;
        if (at(&j, ',')) {
            j.p++;
            continue;
        }
        if (!at(&j, ']')) return layer_args_free(list, have), json_fail(&j, "',' or ']' expected");
        j.p++;
        skip_space(&j);
        // White space may follow the list, but a second value or stray text makes the whole input
        // fail.
        if (j.p != j.end) return layer_args_free(list, have), json_fail(&j, "text after the list");
        *layers = list, *count = have;
        return 1;
    }
}
