// Fuzz target: the GIF guard and then the codec's GIF reader, as the loader
// runs them, on the whole input as a file. A file the guard passes either
// decodes to the screen's size or fails with the codec's reason; the guard's
// refusals are its documented texts.
#include "formats.h"
#include "gif_guard.h"
#include "codec.h"
#include "guard.h"
#include "load.h"

static const char *const k_guard[] = {"bad signature", "truncated", "bad logical screen",
                                      "too large", "bad extension", "unknown block", "no frames",
                                      "bad image descriptor", "missing colour table",
                                      "bad LZW code size", "too little data", NULL};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0x7FFFFFFF) return 0;
    uint64_t sw = 0, sh = 0;
    const char *why = guard_gif(data, size, &sw, &sh);
    if (why) {
        check_reason(why, k_guard);
        return 0;
    }
    // The loader's own budget, from the declared size.
    decode_guard g;
    memset(&g, 0, sizeof g);
    g.width = sw, g.height = sh;
    if (sw * sh * 4 > FUZZ_FORMAT_BUDGET) return 0;
    int w = 0, h = 0;
    unsigned char *p = codec_decode(data, (int)size, decode_budget(&g, size), &w, &h, &why);
    if (!p) {
        FUZZ_CHECK(why && *why, "codec failure without a reason");
        return 0;
    }
    FUZZ_CHECK((uint64_t)w == sw && (uint64_t)h == sh, "decoded %d x %d, screen %llu x %llu", w, h,
               (unsigned long long)sw, (unsigned long long)sh);
    check_pixels(p, w, h);
    free(p);
    return 0;
}
