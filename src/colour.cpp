// colour.cpp: ICC conversion of RGBA pixels over Little CMS (rules in
// colour.h): the profile checks made before Little CMS sees a profile, a
// context per transform with a bounded allocator, and the transform
// applied in runs. Calls only the C library, Little CMS and the byte
// readers (bytes.h).

#include "colour.h"

#include <lcms2.h>
#include <lcms2_plugin.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "bytes.h"
#include "msan.h"

// ---------------------------------------------------------------------------
// Profile checks.

enum : uint32_t {
    SIG_ACSP = 0x61637370u,
    SIG_SCNR = 0x73636E72u,
    SIG_MNTR = 0x6D6E7472u,
    SIG_PRTR = 0x70727472u,
    SIG_SPAC = 0x73706163u,
    SIG_RGB = 0x52474220u,
    SIG_XYZ = 0x58595A20u,
    SIG_LAB = 0x4C616220u,
};

int colour_profile_usable(const unsigned char *p, size_t n) {
    if (!p || n < 132 || n > COLOUR_PROFILE_MAX) return 0;
    uint64_t declared = be32(p, n, 0);
    if (declared < 132 || declared > n || be32(p, n, 36) != SIG_ACSP) return 0;
    if (p[8] != 2 && p[8] != 4) return 0;
    uint32_t cls = be32(p, n, 12), space = be32(p, n, 16), pcs = be32(p, n, 20);
    if (cls != SIG_SCNR && cls != SIG_MNTR && cls != SIG_PRTR && cls != SIG_SPAC) return 0;
    if (space != SIG_RGB || (pcs != SIG_XYZ && pcs != SIG_LAB)) return 0;
    uint64_t tags = be32(p, n, 128);
    if (tags > (declared - 132) / 12) return 0;
    uint64_t table_end = 132 + tags * 12;
    for (uint64_t i = 0; i < tags; i++) {
        size_t t = 132 + i * 12;
        uint64_t offset = be32(p, n, t + 4), size = be32(p, n, t + 8);
        if (offset < table_end || offset + size > declared) return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// The bounded allocator. Every block carries a header with the budget it
// was counted against (NULL while Little CMS builds the context itself,
// before the context's user data can be found) and its size.
//
// Little CMS 2.14 checks what it allocates for tables and curves, whose
// sizes come from the profile, but not every small block of its own (a
// mutex, a matrix stage while optimising): a NULL there crashes it. So
// only large requests are ever refused. A small request over the limit is
// served but marks the profile as too costly, and one that malloc cannot
// serve comes from a reserve set aside when the transform began and marks
// the call as out of memory; either way the transform is then not used.

enum { SMALL_BLOCK = 64 << 10, RESERVE_SIZE = 2 << 20 };

struct budget {
    size_t used;        // updated atomically: a transform may run on several threads
    int over_limit;     // a request passed the limit
    int out_of_memory;  // malloc itself failed
    unsigned char *reserve;  // RESERVE_SIZE bytes for small blocks malloc could not give
    size_t reserve_used;     // bumped atomically; reserve blocks are never freed one by one
};

struct block_head {
    budget *owner;
    uint32_t size;
    uint32_t in_reserve;
};
static_assert(sizeof(block_head) == 16, "the header keeps the block 16-byte aligned");

static void flag(int *f) { __atomic_store_n(f, 1, __ATOMIC_RELAXED); }

// A small block from the reserve, or NULL when it is used up.
static block_head *from_reserve(budget *b, size_t bytes) {
    if (!b || !b->reserve) return NULL;
    bytes = (bytes + 15) & ~(size_t)15;
    size_t at = __atomic_fetch_add(&b->reserve_used, bytes, __ATOMIC_RELAXED);
    if (at + bytes > RESERVE_SIZE) return NULL;
    return (block_head *)(b->reserve + at);
}

static void *budget_alloc(cmsContext ctx, cmsUInt32Number size) {
    msan_written(&ctx, sizeof ctx), msan_written(&size, sizeof size);
    budget *b = (budget *)cmsGetContextUserData(ctx);
    msan_written(&b, sizeof b);
    int small = size < SMALL_BLOCK;
    if (b) {
        size_t now = __atomic_add_fetch(&b->used, (size_t)size, __ATOMIC_RELAXED);
        if (now > COLOUR_MEMORY_MAX) {
            flag(&b->over_limit);
            if (!small) return __atomic_sub_fetch(&b->used, (size_t)size, __ATOMIC_RELAXED), (void *)NULL;
        }
    }
    block_head *h = (block_head *)malloc(sizeof(block_head) + size);
    int in_reserve = 0;
    if (!h && b) flag(&b->out_of_memory);
    if (!h && small) h = from_reserve(b, sizeof(block_head) + size), in_reserve = 1;
    if (!h) {
        if (b) __atomic_sub_fetch(&b->used, (size_t)size, __ATOMIC_RELAXED);
        return NULL;
    }
    h->owner = b, h->size = size, h->in_reserve = (uint32_t)in_reserve;
    // Little CMS is not instrumented: under MemorySanitizer its blocks
    // count as written, or its own calls into the C library would be
    // reported.
    msan_written(h + 1, size);
    return h + 1;
}

static void budget_free(cmsContext ctx, void *p) {
    (void)ctx;
    msan_written(&p, sizeof p);
    if (!p) return;
    block_head *h = (block_head *)p - 1;
    if (h->owner) __atomic_sub_fetch(&h->owner->used, (size_t)h->size, __ATOMIC_RELAXED);
    if (!h->in_reserve) free(h);
}

static void *budget_realloc(cmsContext ctx, void *p, cmsUInt32Number size) {
    msan_written(&p, sizeof p), msan_written(&size, sizeof size);
    void *q = budget_alloc(ctx, size);
    if (!q || !p) return q;
    block_head *h = (block_head *)p - 1;
    memcpy(q, p, h->size < size ? h->size : size);
    budget_free(ctx, p);
    return q;
}

// Little CMS's own mutex maker (2.14) uses its allocation unchecked, so
// memory running out there would crash the host: these mutexes come from
// the same allocator, checked, and a missing one (the allocation failed,
// which also fails the transform) locks nothing. Each profile here is read
// only by the thread making its transform.
static void *mutex_make(cmsContext ctx) {
    pthread_mutex_t *m = (pthread_mutex_t *)budget_alloc(ctx, sizeof *m);
    if (m) pthread_mutex_init(m, NULL);
    return m;
}
static void mutex_drop(cmsContext ctx, void *m) {
    msan_written(&m, sizeof m);
    if (!m) return;
    pthread_mutex_destroy((pthread_mutex_t *)m);
    budget_free(ctx, m);
}
static cmsBool mutex_lock(cmsContext, void *m) {
    msan_written(&m, sizeof m);
    return !m || pthread_mutex_lock((pthread_mutex_t *)m) == 0;
}
static void mutex_unlock(cmsContext, void *m) {
    msan_written(&m, sizeof m);
    if (m) pthread_mutex_unlock((pthread_mutex_t *)m);
}

static cmsPluginMutex s_mutex = {
    {cmsPluginMagicNumber, 2080, cmsPluginMutexSig, NULL},
    mutex_make, mutex_drop, mutex_lock, mutex_unlock,
};

static cmsPluginMemHandler s_memory = {
    {cmsPluginMagicNumber, 2000, cmsPluginMemHandlerSig, &s_mutex.base},
    budget_alloc, budget_free, budget_realloc, NULL, NULL, NULL,
};

static void quiet(cmsContext, cmsUInt32Number, const char *) {}

// ---------------------------------------------------------------------------
// Transforms.

struct colour_transform {
    budget memory;
    cmsContext ctx;
    cmsHTRANSFORM xform;
};

void colour_close(colour_transform *t) {
    if (!t) return;
    if (t->xform) cmsDeleteTransform(t->xform);
    if (t->ctx) cmsDeleteContext(t->ctx);
    free(t->memory.reserve);
    free(t);
}

int colour_open(const unsigned char *src, size_t src_n, const unsigned char *dst, size_t dst_n,
                colour_transform **out) {
    *out = NULL;
    if ((src && !colour_profile_usable(src, src_n)) || (dst && !colour_profile_usable(dst, dst_n)))
        return COLOUR_IGNORED;
    colour_transform *t = (colour_transform *)calloc(1, sizeof *t);
    if (!t) return COLOUR_NOMEM;
    t->memory.reserve = (unsigned char *)malloc(RESERVE_SIZE);
    if (!t->memory.reserve) return free(t), COLOUR_NOMEM;
    t->ctx = cmsCreateContext(&s_memory, &t->memory);
    msan_written(&t->ctx, sizeof t->ctx);
    if (!t->ctx) return free(t->memory.reserve), free(t), COLOUR_NOMEM;
    cmsSetLogErrorHandlerTHR(t->ctx, quiet);
    if (src) msan_read(src, src_n);
    cmsHPROFILE in = src ? cmsOpenProfileFromMemTHR(t->ctx, src, (cmsUInt32Number)src_n)
                         : cmsCreate_sRGBProfileTHR(t->ctx);
    cmsHPROFILE to = NULL;
    msan_written(&in, sizeof in);
    if (dst) msan_read(dst, dst_n);
    if (in) to = dst ? cmsOpenProfileFromMemTHR(t->ctx, dst, (cmsUInt32Number)dst_n) : cmsCreate_sRGBProfileTHR(t->ctx);
    msan_written(&to, sizeof to);
    if (in && to) {
        cmsColorSpaceSignature a = cmsGetColorSpace(in), b = cmsGetColorSpace(to);
        msan_written(&a, sizeof a), msan_written(&b, sizeof b);
        if (a == cmsSigRgbData && b == cmsSigRgbData)
            t->xform = cmsCreateTransformTHR(t->ctx, in, TYPE_RGBA_8, to, TYPE_RGBA_8, INTENT_PERCEPTUAL,
                                             cmsFLAGS_NOCACHE | cmsFLAGS_COPY_ALPHA);
        msan_written(&t->xform, sizeof t->xform);
    }
    if (in) cmsCloseProfile(in);
    if (to) cmsCloseProfile(to);
    // A refused allocation fails the transform even when Little CMS built
    // one without it: it may then have left out an optimisation, whose
    // bytes differ, and the bytes must not depend on the memory at hand.
    // Running out of memory is the host's trouble; anything else, the
    // limit included, is the profile's.
    if (!t->xform || t->memory.out_of_memory || t->memory.over_limit) {
        int nomem = t->memory.out_of_memory;
        colour_close(t);
        return nomem ? COLOUR_NOMEM : COLOUR_IGNORED;
    }
    *out = t;
    return COLOUR_OK;
}

void colour_apply(const colour_transform *t, unsigned char *pixels, size_t count) {
    // Runs of at most 2^24 pixels: Little CMS counts in 32 bits.
    while (count) {
        size_t run = count < ((size_t)1 << 24) ? count : (size_t)1 << 24;
        msan_read(pixels, run * 4);
        cmsDoTransform(t->xform, pixels, pixels, (cmsUInt32Number)run);
        msan_written(pixels, run * 4);
        pixels += run * 4, count -= run;
    }
}

int colour_to_srgb(const unsigned char *icc, size_t n, unsigned char *pixels, int width, int height) {
    if (!icc || !pixels || width < 1 || height < 1) return COLOUR_IGNORED;
    colour_transform *t;
    int r = colour_open(icc, n, NULL, 0, &t);
    if (r != COLOUR_OK) return r;
    colour_apply(t, pixels, (size_t)width * (size_t)height);
    colour_close(t);
    return COLOUR_OK;
}
