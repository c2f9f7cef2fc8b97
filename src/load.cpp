// The loader: reads a file whole, admits it by its first bytes, checks its
// structure and decodes it to RGBA. Calls the guards, the codec glue and the
// error text.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // Opened without blocking, which a FIFO with no writer would do forever,
    // and refused unless it is a regular file: nothing else has a size to
    // read whole, so nothing else could ever load.
    int fd;
    do fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return *sys_errno = errno, 0;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0) err = errno;
    else if (!S_ISREG(st.st_mode)) err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    // Empty, or too large for the decoder's int sizes.
    else if (st.st_size > INT_MAX) err = EFBIG;
    else if (st.st_size <= 0) err = -1;
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) err = errno;
    if (err) return *sys_errno = err < 0 ? 0 : err, close(fd), 0;

    size_t n = (size_t)st.st_size, got = 0;
    unsigned char *b = (unsigned char *)malloc(n);
    if (!b) return *sys_errno = ENOMEM, close(fd), 0;
    while (got < n) {
        ssize_t k = read(fd, b + got, n - got);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {  // a read error, or the file shrank meanwhile
            err = k < 0 ? errno : 0;
            break;
        }
        got += (size_t)k;
    }
    close(fd);
    if (got < n) return *sys_errno = err, free(b), 0;
    *bytes = b;
    *size = n;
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
