/* The public header compiled as C17, calling every exported function of the
   library's own API; a plain C host of the library, with no C++ around it. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include "quiltra.h"

static int failures;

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
    int n;
    unsigned char *p = stbi_load(path, w, h, &n, 4);
    if (!p) return 0;
    memcpy(px, p, 4);
    stbi_image_free(p);
    return 1;
}

int main(void) {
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

    const char *text = quiltra_last_error();
    CHECK(text != NULL && text[0] == 0);
    CHECK(quiltra_init() == 1);

    int w, h;
    unsigned char px[4];
    CHECK(quiltra_overlay(red, blue, out, 1, 1, 1.0f) == 1);
    CHECK_TEXT("");
    CHECK(first_pixel(out, &w, &h, px) && w == 2 && h == 2 && px[0] == 255 && px[2] == 0);

    CHECK(quiltra_blend(red, blue, out, 0.25f) == 1);
    CHECK(first_pixel(out, &w, &h, px) && w == 2 && h == 2 && px[0] == 191 && px[2] == 64);

    const char *strip[] = {red, blue, red};
    CHECK(quiltra_concat(strip, 3, out, 0) == 1);
    CHECK(first_pixel(out, &w, &h, px) && w == 5 && h == 2);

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

    CHECK(QUILTRA_VERSION_MAJOR >= 0 && QUILTRA_VERSION_MINOR >= 0 && QUILTRA_VERSION_PATCH >= 0);

    unlink(red), unlink(blue), unlink(out);
    rmdir(dir);
    if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
    else printf("c_api: all checks passed\n");
    return failures ? 1 : 0;
}
