/* The public header compiled as C17, calling every exported function of the
   library's own API; a plain C host of the library, with no C++ around it. */
#define _POSIX_C_SOURCE 200809L

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include "quiltra.h"

/* Failed checks are counted instead of ending the run, so one run reports them all; main turns the
   count into the exit status. */
static int failures;

/* The do/while (0) makes the macro a single statement that needs its semicolon, so it stays
   correct under an unbraced if. cond is evaluated once, which matters because most checks make the
   library call inside it. */
#define CHECK(cond)                                                        \
    do {                                                                   \
        if (!(cond)) {                                                     \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                    \
        }                                                                  \
    } while (0)

#define CHECK_TEXT(want) \
    do { \
        if (strcmp(quiltra_last_error(), (want)) != 0) { \
            fprintf(stderr, "%s:%d: last error \"%s\", want \"%s\"\n", __FILE__, __LINE__, quiltra_last_error(), (want)); \
            failures++; \
        } \
    } while (0)

/* Reads back a written file's size and first pixel through the codec that
   the library exports. */
static int first_pixel(const char *path, int *w, int *h, unsigned char px[4]) {
    /* n receives the file's own channel count and is ignored: the 4 passed to stbi_load forces
       RGBA, so copying four bytes is in range for a 24-bit file too. */
    int n;
    unsigned char *p = stbi_load(path, w, h, &n, 4);
    if (!p) return 0;
    memcpy(px, p, 4);
    stbi_image_free(p);
    return 1;
}

/* Builds two small inputs in a private directory, then runs the path-based calls, the _ex calls
   and the option table in turn. The order matters: out is overwritten by successive calls, and o,
   opt, lay and more carry settings from one check to the next. */
int main(void) {
    /* A writable array, not a pointer to a literal, because mkdtemp replaces the X's in place. */
    char dir[] = "/tmp/quiltra-c-api-XXXXXX";
    if (!mkdtemp(dir)) return perror("mkdtemp"), 1;
    char red[64], blue[64], out[64], missing[64];
    snprintf(red, sizeof red, "%s/red.png", dir);
    snprintf(blue, sizeof blue, "%s/blue.bmp", dir);
    snprintf(out, sizeof out, "%s/out.png", dir);
    snprintf(missing, sizeof missing, "%s/missing.png", dir);

    unsigned char r[2 * 2 * 4], b[4] = {0, 0, 255, 255};
    for (int i = 0; i < 4; i++) r[i * 4] = 255, r[i * 4 + 1] = 0, r[i * 4 + 2] = 0, r[i * 4 + 3] = 255;
    CHECK(stbi_write_png(red, 2, 2, 4, r, 2 * 4));
    CHECK(stbi_write_bmp(blue, 1, 1, 4, b));

    /* Read before quiltra_init, so the text must already be a valid empty string. The pointer is
       kept to show later that a failure writes into the same buffer. */
    const char *text = quiltra_last_error();
    CHECK(text != NULL && text[0] == 0);
    CHECK(quiltra_init() == 1);

    int w, h;
    unsigned char px[4];
    /* Blue covers only pixel (1,1), so the first pixel stays pure red and the canvas stays 2x2. */
    CHECK(quiltra_overlay(red, blue, out, 1, 1, 1.0f) == 1);
    CHECK_TEXT("");
    /* first_pixel must come first in the && chain: when it fails, px is not filled and must not be
       read. */
    CHECK(first_pixel(out, &w, &h, px) && w == 2 && h == 2 && px[0] == 255 && px[2] == 0);

    /* Red keeps 0.75 of 255 = 191.25, giving 191; blue brings 0.25 of 255 = 63.75, giving 64. */
    CHECK(quiltra_blend(red, blue, out, 0.25f) == 1);
    CHECK(first_pixel(out, &w, &h, px) && w == 2 && h == 2 && px[0] == 191 && px[2] == 64);

    const char *strip[] = {red, blue, red};
    /* Direction 0 sums the widths, 2 + 1 + 2 = 5, and takes the tallest height, 2. */
    CHECK(quiltra_concat(strip, 3, out, 0) == 1);
    CHECK(first_pixel(out, &w, &h, px) && w == 5 && h == 2);

    /* Three images in 2 columns need 2 rows; with 4-pixel cells that gives 2 * 4 = 8 both ways. */
    CHECK(quiltra_grid(strip, 3, out, 2, 4) == 1);
    CHECK(first_pixel(out, &w, &h, px) && w == 8 && h == 8);

    /* Failures leave their text, at the same address. */
    CHECK(quiltra_overlay(missing, red, out, 0, 0, 1.0f) == 0);
    char want[128];
    snprintf(want, sizeof want, "cannot read %s", missing);
    CHECK_TEXT(want);
    CHECK(quiltra_last_error() == text);
    CHECK(quiltra_blend(NULL, red, out, 0.5f) == 0);
    CHECK_TEXT("blend: NULL input/output");
    CHECK(quiltra_concat(strip, 3, out, 2) == 0);
    CHECK_TEXT("concat: direction must be 0 (horizontal) or 1 (vertical)");
    CHECK(quiltra_grid(strip, 3, out, 0, 4) == 0);
    CHECK_TEXT("grid: columns must be >= 1");
    quiltra_cleanup();
    CHECK_TEXT("");

    /* The _ex forms from C: bytes in, bytes out, options, codes. */
    {
        FILE *f = fopen(red, "rb");
        unsigned char bytes[4096];
        size_t n = f ? fread(bytes, 1, sizeof bytes, f) : 0;
        if (f) fclose(f);
        CHECK(n > 0);
        /* An in-memory input has a NULL path and gives bytes and length; raw below also gives its
           1x1 size, since bare pixels have no header to read it from. */
        quiltra_image mem = {NULL, bytes, n, 0, 0, 0};
        quiltra_image file = {blue, NULL, 0, 0, 0, 0};
        unsigned char rgba[4] = {1, 2, 3, 4};
        quiltra_image raw = {NULL, rgba, sizeof rgba, 1, 1, 0};
        quiltra_options opt;
        memset(&opt, 0, sizeof opt);
        /* Zeroing first leaves the other options at their defaults; size tells the library which
           struct layout the caller was built with. */
        opt.size = sizeof opt;
        opt.background = 0x00FF00FFu;
        quiltra_output o = {NULL, QUILTRA_BMP, NULL, 0, 0, 0};
        /* Blue at x = 2 lies just past the 2-pixel base, so the canvas grows to 3x2. The BMP is
           then 122 bytes ahead of 24 bytes of pixels, 146 in all. */
        CHECK(quiltra_overlay_ex(&mem, &file, &o, 2, 0, 1.0f, &opt) == 1);
        CHECK(o.data != NULL && o.size == 122 + 3 * 2 * 4 && o.width == 3 && o.height == 2);
        quiltra_free(o.data);
        o.format = QUILTRA_RGBA;
        CHECK(quiltra_blend_ex(&mem, &raw, &o, 0.5f, NULL) == 1);
        CHECK(o.size == 2 * 2 * 4 && o.width == 2);
        quiltra_free(o.data);
        quiltra_image list[3] = {mem, file, raw};
        /* Direction 1 stacks: heights 2 + 1 + 1 = 4, width 2, so 32 bytes of RGBA. */
        CHECK(quiltra_concat_ex(list, 3, &o, 1, &opt) == 1 && o.height == 4 && o.size == 2 * 4 * 4);
        quiltra_free(o.data);
        quiltra_output to_file = {out, 0, NULL, 0, 0, 0};
        /* With a path set the result goes to the file: data stays NULL, yet the size is still
           reported, 3 columns of 2 = 6. */
        CHECK(quiltra_grid_ex(list, 3, &to_file, 3, 2, NULL) == 1 && to_file.data == NULL && to_file.width == 6);
        int pw = 0, ph = 0, pf = 0;
        CHECK(quiltra_probe(&mem, &pw, &ph, &pf) == 1 && pw == 2 && ph == 2 && pf == QUILTRA_PNG);
        CHECK(quiltra_probe(&file, NULL, NULL, NULL) == 1);
        {
            /* Layout, resize and probe_ex from C. */
            quiltra_placement where[3];
            quiltra_options lay;
            quiltra_probe_info info = {sizeof info, 0, 0, 0, 0, 0, 0};
            memset(&lay, 0, sizeof lay);
            lay.size = sizeof lay;
            lay.gap = 1;
            lay.layout = where;
            lay.filter = QUILTRA_AREA;
            /* With a 1-pixel gap the images start at x = 0, 3 and 5, and the total is 2 + 1 + 1 +
               1 + 1 = 6. */
            CHECK(quiltra_concat_ex(list, 3, &o, 0, &lay) == 1 && o.width == 6 && where[2].x == 5 && where[1].width == 1);
            quiltra_free(o.data);
            lay.pad = 1;
            lay.anchor = QUILTRA_BOTTOM_RIGHT;
            CHECK(quiltra_resize_ex(&mem, &o, 3, 3, &lay) == 1 && o.width == 3 && o.height == 3);
            quiltra_free(o.data);
            CHECK(quiltra_probe_ex(&mem, &info) == 1 && info.orientation == 1 && info.upright_width == 2);
            /* A watermark from C: the canvas stays the base's size; a
               missing font names itself. */
            lay.anchor = QUILTRA_BOTTOM_RIGHT;
            lay.font = "/nonexistent/font.ttf";
            /* o.data still holds the pointer just freed, so this also shows that a failed call
               resets it to NULL. */
            CHECK(quiltra_text_ex(&mem, "A", &o, 0, 0, 0.5f, &lay) == 0 && o.data == NULL);
            CHECK_TEXT("text: cannot read font /nonexistent/font.ttf");
        }
        {
            /* Composite, crop and the new options from C. */
            quiltra_layer layers[2];
            quiltra_options more;
            memset(layers, 0, sizeof layers);
            memset(&more, 0, sizeof more);
            more.size = sizeof more;
            for (int i = 0; i < 2; i++) {
                layers[i].size = sizeof layers[i];
                layers[i].image = mem;
                /* Must be set by hand, as the memset left the opacity at 0. */
                layers[i].opacity = 1.0f;
            }
            layers[1].mode = QUILTRA_BLEND_MULTIPLY;
            layers[1].tile = 1;
            CHECK(quiltra_composite_ex(&mem, layers, 2, &o, &more) == 1 && o.width == 2);
            quiltra_free(o.data);
            more.extend_left = 3;
            /* Zero width and height run to the image's edge: from x = 1 one column remains, plus 3
               added on the left = 4. */
            CHECK(quiltra_crop_ex(&mem, &o, 1, 0, 0, 0, &more) == 1 && o.width == 4);
            quiltra_free(o.data);
            more.fit = QUILTRA_FIT_COVER;
            /* extend_left is still 3 from the crop, so the 5-wide result comes out 8 wide. */
            CHECK(quiltra_resize_ex(&mem, &o, 5, 4, &more) == 1 && o.width == 8 && o.height == 4);
            quiltra_free(o.data);
        }
        opt.jpeg_quality = 101;
        /* The quality is checked even though o asks for raw RGBA, where it would have no effect. */
        CHECK(quiltra_overlay_ex(&mem, &file, &o, 0, 0, 1.0f, &opt) == 0 && o.data == NULL);
        CHECK_TEXT("overlay: jpeg_quality must be 0..100");
        /* A rejected argument has no system error behind it, so errno is 0; the unreadable file
           below must report one. */
        CHECK(quiltra_last_error_code() == QUILTRA_E_ARGUMENT && quiltra_last_errno() == 0);
        quiltra_image gone = {missing, NULL, 0, 0, 0, 0};
        CHECK(quiltra_probe(&gone, &pw, &ph, &pf) == 0);
        CHECK(quiltra_last_error_code() == QUILTRA_E_READ && quiltra_last_errno() != 0);
        CHECK(strcmp(quiltra_version(), QUILTRA_VERSION_STRING) == 0);
        quiltra_free(NULL);

        /* The option table, from C. */
        const quiltra_option_info *q = quiltra_option_find("quality");
        /* "quality" is an alias: the lookup returns the very same table entry as index 0, whose
           name is jpeg_quality. */
        CHECK(q != NULL && strcmp(q->name, "jpeg_quality") == 0 && q == quiltra_option_at(0));
        CHECK(q->offset == offsetof(quiltra_options, jpeg_quality) && q->type == QUILTRA_TYPE_INT);
        CHECK(quiltra_option_at(-1) == NULL && quiltra_option_find("no_such") == NULL);
        quiltra_options set;
        memset(&set, 0, sizeof set);
        set.size = sizeof set;
        CHECK(quiltra_option_set(&set, "background", "white") == 1 && set.background == 0xFFFFFFFFu);
        CHECK(quiltra_option_set(&set, "anchor", "bottom-right") == 1 && set.anchor == QUILTRA_ANCHOR_BOTTOM_RIGHT);
        CHECK(quiltra_option_set(&set, "jpeg_quality", "101") == 0);
        CHECK_TEXT("jpeg_quality: '101' is not an integer from 0 to 100");
    }

    CHECK(QUILTRA_VERSION_MAJOR >= 0 && QUILTRA_VERSION_MINOR >= 0 && QUILTRA_VERSION_PATCH >= 0);

    /* rmdir removes only an empty directory, so the files go first; missing.png was never created. */
    unlink(red), unlink(blue), unlink(out);
    rmdir(dir);
    if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
    else printf("c_api: all checks passed\n");
    /* Not the raw count: an exit status keeps only 8 bits, so 256 failures would read as success. */
    return failures ? 1 : 0;
}
