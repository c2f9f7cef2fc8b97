// The large-block allocator: its blocks are plain heap blocks of the size
// asked for (zero-filled from pages_calloc), freed with free; those of
// PAGES_HUGE_MIN bytes or more carry the huge-page advice over every 2 MiB
// page they wholly contain and nowhere before them.
// The advice is read back from /proc/self/smaps (the "hg" flag); where the
// kernel has no transparent huge pages those checks skip. Links the
// library's objects.
#include <gtest/gtest.h>

#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "pages.h"

namespace {

const uintptr_t kHuge = 2u << 20;

bool have_thp() {
    std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string s;
    return std::getline(f, s) && s.find("[never]") == std::string::npos;
}

// Whether the mapping holding address a carries the huge-page advice.
bool advised(uintptr_t a) {
    std::ifstream f("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(f, line)) {
        unsigned long lo = 0, hi = 0;
        int end = 0;
        // A mapping's first line: "lo-hi perms ...", the fields after it.
        if (sscanf(line.c_str(), "%lx-%lx %n", &lo, &hi, &end) == 2 && end > 0) {
            inside = a >= lo && a < hi;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0) return line.find(" hg") != std::string::npos;
    }
    return false;
}

TEST(Pages, BlocksAreZeroFilledHeapBlocksOfTheirSize) {
    for (size_t size : {(size_t)0, (size_t)1, (size_t)4095, (size_t)PAGES_HUGE_MIN - 1, (size_t)PAGES_HUGE_MIN,
                        (size_t)PAGES_HUGE_MIN * 3 + 12345}) {
        unsigned char *z = (unsigned char *)pages_calloc(size);
        ASSERT_NE(z, nullptr) << size;
        EXPECT_GE(malloc_usable_size(z), size ? size : 1);
        size_t nonzero = 0;
        for (size_t i = 0; i < size; i++) nonzero += z[i] != 0;
        EXPECT_EQ(nonzero, 0u) << size;
        memset(z, 0xA5, size);
        free(z);
        unsigned char *m = (unsigned char *)pages_malloc(size);
        ASSERT_NE(m, nullptr) << size;
        EXPECT_GE(malloc_usable_size(m), size ? size : 1);
        memset(m, 0x5A, size);
        free(m);
    }
}

TEST(Pages, LargeBlocksAreAdvisedInsideAndOnlyInside) {
    if (!have_thp()) GTEST_SKIP() << "no transparent huge pages on this kernel";
    // Large enough to be a mapping of its own in any heap, with guard
    // mappings around it that no one else advises.
    size_t size = (size_t)PAGES_HUGE_MIN * 20 + 4096 * 3 + 100;
    for (int calloc_it = 0; calloc_it < 2; calloc_it++) {
        unsigned char *p = (unsigned char *)(calloc_it ? pages_calloc(size) : pages_malloc(size));
        ASSERT_NE(p, nullptr);
        uintptr_t a = ((uintptr_t)p + kHuge - 1) & ~(kHuge - 1), b = ((uintptr_t)p + size) & ~(kHuge - 1);
        ASSERT_GT(b, a);
        EXPECT_TRUE(advised(a));
        EXPECT_TRUE(advised(b - 1));
        if ((uintptr_t)p < a) {
            EXPECT_FALSE(advised(a - 1)) << "advice before the first whole page";
        }
        free(p);
    }
}

}  // namespace
