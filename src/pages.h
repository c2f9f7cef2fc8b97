// pages.cpp: the library's large blocks (decoded images, file bytes, the
// canvas, the writer's buffers), whose fresh pages the kernel is asked to
// map as huge pages. Calls only the C library.
#pragma once

#include <stddef.h>

// Blocks of at least this many bytes are advised.
enum { PAGES_HUGE_MIN = 4 << 20 };

// calloc(1, size) and malloc(size) (a 0 size asks for 1 byte), blocks of
// the process heap that free releases as usual; on one of PAGES_HUGE_MIN
// bytes or more, the 2 MiB pages it wholly contains are advised as huge
// (madvise MADV_HUGEPAGE), so that its first touch takes one page fault
// each 2 MiB instead of each 4 KiB. The advice may be refused (no
// transparent huge pages here): the block is the same either way.
void *pages_calloc(size_t size);
void *pages_malloc(size_t size);
