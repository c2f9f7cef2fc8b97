// recycle.cpp: a call's store of large blocks freed while its inputs load,
// for the next decodes to take again instead of fresh pages (which
// serialise the call's threads in the kernel). Calls nothing else of the
// library.
#pragma once

#include <pthread.h>
#include <stddef.h>

// Shared by the call's threads under its lock: at most limit bytes in at
// most RECYCLE_SLOTS blocks, the oldest freed first to make room. Every
// block is a plain malloc block, so whoever ends up holding one frees it
// with free. recycle_close frees them all: nothing outlives the call.
enum { RECYCLE_SLOTS = 128 };
// Below this the heap's own free lists serve well: not kept.
enum { RECYCLE_MIN_BLOCK = 64 << 10 };
struct recycle_bin {
    pthread_mutex_t lock;
    size_t limit;
    size_t total;
    int count;
    void *blocks[RECYCLE_SLOTS];  // oldest first
    size_t sizes[RECYCLE_SLOTS];  // their usable sizes
};
void recycle_open(recycle_bin *bin, size_t limit);
void recycle_close(recycle_bin *bin);
// Keeps p (a malloc block) in bin when it is large enough to be worth it
// and fits, else frees it; with bin NULL plain free.
void recycle_free(recycle_bin *bin, void *p);
// The smallest kept block of at least size bytes and at most twice that
// (a larger one would keep too much memory for too little), taken out of
// the bin; its contents are old. NULL when none fits.
void *recycle_take(recycle_bin *bin, size_t size);
