// Large blocks with huge-page advice (see pages.h). Calls only the C library.
//
// Why: a call's large blocks are mostly fresh pages, whether the heap
// gives them from a mapping of their own or from a top it had trimmed on
// the last free, and the kernel faults fresh 4 KiB pages in one by one at
// about a sixth of the speed of a copy. With huge pages a block of a
// 3840 x 2160 image takes 16 faults instead of 8100 (bench/README.md,
// "Page faults"). The advice covers only the 2 MiB pages inside the block,
// which the call writes whole anyway, so it adds no memory; for a block
// from the heap it stays on that range of the heap after the free, as it
// does for the whole heap under glibc's own glibc.malloc.hugetlb=1.

#include "pages.h"

#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>

static const uintptr_t k_huge_page = 2u << 20;

static void *advise_huge(void *p, size_t size) {
    if (!p || size < PAGES_HUGE_MIN) return p;
    uintptr_t a = ((uintptr_t)p + k_huge_page - 1) & ~(k_huge_page - 1);
    uintptr_t b = ((uintptr_t)p + size) & ~(k_huge_page - 1);
    // A refusal (EINVAL without transparent huge pages) changes nothing.
    if (b > a) (void)madvise((void *)a, b - a, MADV_HUGEPAGE);
    return p;
}

void *pages_calloc(size_t size) { return advise_huge(calloc(1, size ? size : 1), size); }

void *pages_malloc(size_t size) { return advise_huge(malloc(size ? size : 1), size); }
