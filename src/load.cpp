// The loader: reads a file whole, admits it by its first bytes, checks its
// structure and decodes it to RGBA. Calls the guards, the codec glue and the
// error text.

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quiltra.h"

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

int read_file(const char *path, unsigned char **bytes, size_t *size, int *sys_errno) {
    FILE *f = fopen(path, "rb");
    if (!f) return *sys_errno = errno, 0;
    long n = -1;
    if (fseek(f, 0, SEEK_END) == 0) n = ftell(f);
    // Empty, or too large for the decoder's int sizes.
    if (n <= 0 || n > INT_MAX) return *sys_errno = n > INT_MAX ? EFBIG : errno, fclose(f), 0;
    rewind(f);
    unsigned char *b = (unsigned char *)malloc((size_t)n);
    if (!b) return *sys_errno = ENOMEM, fclose(f), 0;
    size_t got = fread(b, 1, (size_t)n, f);
    int err = ferror(f) ? errno : 0;
    fclose(f);
    if (got < (size_t)n) return *sys_errno = err, free(b), 0;
    *bytes = b;
    *size = (size_t)n;
    return 1;
}

int decode_bytes(const unsigned char *bytes, size_t size, const char *name, rgba_image *image,
                 int *format) {
    int code = sniff_format(bytes, (long)size);
    if (!code) return set_err(QUILTRA_E_FORMAT, "unsupported image format: %s", name), 0;

    decode_guard guard;
    const char *why = guard_decode(code, bytes, size, &guard);
    if (why) return free(guard.copy), set_err(QUILTRA_E_DECODE, "cannot decode %s (%s)", name, why), 0;

    int w = 0, h = 0;
    const unsigned char *src = guard.copy ? guard.copy : bytes;
    int len = guard.copy ? (int)guard.copy_size : (int)size;
    unsigned char *pixels = codec_decode(src, len, decode_budget(&guard, size), &w, &h, &why);
    free(guard.copy);
    if (!pixels) {
        why = why && *why ? why : "unknown error";
        int kind = strcmp(why, "outofmem") == 0 ? QUILTRA_E_MEMORY : QUILTRA_E_DECODE;
        return set_err(kind, "cannot decode %s (%s)", name, why), 0;
    }
    image->width = w;
    image->height = h;
    image->pixels = pixels;
    *format = code;
    clear_err();
    return 1;
}

int load_rgba(const char *path, rgba_image *image, int *format) {
    unsigned char *bytes = NULL;
    size_t size = 0;
    int err = 0;
    if (!read_file(path, &bytes, &size, &err))
        return set_sys_err(QUILTRA_E_READ, err, "cannot read %s", path), 0;
    int ok = decode_bytes(bytes, size, path, image, format);
    free(bytes);
    return ok;
}
