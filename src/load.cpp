// The loader: reads a file whole, admits it by its first bytes, checks its
// structure and decodes it to RGBA. Calls the guards, the codec glue and the
// error text.

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include "internal.h"

// Admits a file by its first bytes; 0 when no format matches.
int sniff_format(const unsigned char *b, long size) {
    if (size < 2) return 0;
    if (b[0] == 0xFF) return b[1] == 0xD8 ? FORMAT_JPEG : 0;
    if (b[0] == 0x89)
        return size >= 8 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G' ? FORMAT_PNG : 0;
    if (b[0] == 'B') return b[1] == 'M' ? FORMAT_BMP : 0;
    return 0;
}

// Reads path whole and decodes it to RGBA. On failure image and format are
// untouched, nothing stays allocated and the message names the file.
int load_rgba(const char *path, rgba_image *image, int *format) {
    FILE *f = fopen(path, "rb");
    if (!f) return set_err("cannot read %s", path), 0;
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    if (size <= 0 || size > INT_MAX) return fclose(f), set_err("cannot read %s", path), 0;
    rewind(f);
    unsigned char *bytes = (unsigned char *)malloc((size_t)size);
    if (!bytes) return fclose(f), set_err("cannot read %s", path), 0;
    size_t got = fread(bytes, 1, (size_t)size, f);
    fclose(f);
    if (got < (size_t)size) return free(bytes), set_err("cannot read %s", path), 0;

    int code = sniff_format(bytes, size);
    if (!code) return free(bytes), set_err("unsupported image format: %s", path), 0;

    decode_guard guard;
    const char *why = guard_decode(code, bytes, (size_t)size, &guard);
    if (why) return free(bytes), free(guard.copy), set_err("cannot decode %s (%s)", path, why), 0;

    int w = 0, h = 0;
    const unsigned char *src = guard.copy ? guard.copy : bytes;
    int len = guard.copy ? (int)guard.copy_size : (int)size;
    unsigned char *pixels = codec_decode(src, len, decode_budget(&guard, (size_t)size), &w, &h, &why);
    free(bytes);
    free(guard.copy);
    if (!pixels) return set_err("cannot decode %s (%s)", path, why && *why ? why : "unknown error"), 0;
    image->width = w;
    image->height = h;
    image->pixels = pixels;
    *format = code;
    clear_err();
    return 1;
}
