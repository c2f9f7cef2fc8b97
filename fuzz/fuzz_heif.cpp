// Fuzz target: the HEIC/AVIF module on the whole input as a file: the
// header read (heif_probe_bytes) and the decode must agree on the sides,
// and every failure gives a documented reason.
#include "formats.h"
#include "heif.h"

static const char *const k_reasons[] = {"truncated", "invalid file", "unsupported file",
                                        "unsupported feature", "decoder error", "too large",
                                        "outofmem", "unknown error", NULL};

// Under MemorySanitizer: libheif is C++ built without the sanitizer, and
// its strings live in blocks the sanitizer's allocator hands out as
// uninitialised; the C library's comparisons it calls on them would be
// reported although libheif wrote every byte. Those interceptors' checks
// are off in this target only (see fuzz/README.md).
extern "C" const char *__msan_default_options() {
    return "intercept_memcmp=0:intercept_strcmp=0:intercept_strlen=0:intercept_strchr=0:"
           "intercept_strstr=0:intercept_strndup=0";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int w = 0, h = 0;
    unsigned char *p = probe_and_decode(data, size, heif_probe_bytes, heif_decode_bytes, k_reasons, &w, &h);
    if (!p) return 0;
    free(p);
    return 0;
}
