// The recycle bin of a call's large freed blocks (see recycle.h). Calls
// only the C library.

#include "recycle.h"

#include <malloc.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

void recycle_open(recycle_bin *bin, size_t limit) {
    memset(bin, 0, sizeof *bin);
    bin->lock = PTHREAD_MUTEX_INITIALIZER;
    bin->limit = limit;
}

void recycle_close(recycle_bin *bin) {
    for (int i = 0; i < bin->count; i++) free(bin->blocks[i]);
    bin->count = 0, bin->total = 0;
    pthread_mutex_destroy(&bin->lock);
}

// Under the lock: takes block i out, the later ones moving up.
static void *remove_block(recycle_bin *bin, int i) {
    void *p = bin->blocks[i];
    bin->total -= bin->sizes[i];
    bin->count--;
    size_t after = (size_t)(bin->count - i);
    memmove(bin->blocks + i, bin->blocks + i + 1, after * sizeof *bin->blocks);
    memmove(bin->sizes + i, bin->sizes + i + 1, after * sizeof *bin->sizes);
    return p;
}

void recycle_free(recycle_bin *bin, void *p) {
    if (!p) return;
    size_t size = bin ? malloc_usable_size(p) : 0;
    if (size < RECYCLE_MIN_BLOCK || size > bin->limit) return free(p);
    // The oldest blocks make room, freed outside the lock.
    void *evicted[RECYCLE_SLOTS];
    int n = 0;
    pthread_mutex_lock(&bin->lock);
    while (bin->count == RECYCLE_SLOTS || bin->total + size > bin->limit)
        evicted[n++] = remove_block(bin, 0);
    bin->blocks[bin->count] = p;
    bin->sizes[bin->count++] = size;
    bin->total += size;
    pthread_mutex_unlock(&bin->lock);
    for (int i = 0; i < n; i++) free(evicted[i]);
}

void *recycle_take(recycle_bin *bin, size_t size) {
    pthread_mutex_lock(&bin->lock);
    int best = -1;
    for (int i = 0; i < bin->count; i++)
        if (bin->sizes[i] >= size && bin->sizes[i] / 2 <= size &&
            (best < 0 || bin->sizes[i] < bin->sizes[best]))
            best = i;
    void *p = best >= 0 ? remove_block(bin, best) : NULL;
    pthread_mutex_unlock(&bin->lock);
    return p;
}
