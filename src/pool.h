// pool.cpp: the library's own short-lived threads, started and joined inside
// one call: row bands for the pixel loops, and an ordered decode-ahead
// pipeline for lists of inputs. Calls nothing else of the library.
#pragma once

#include <stdint.h>

#include "error.h"
#include "internal.h"

// Most threads one call starts, whatever it asks for.
enum { POOL_MAX_THREADS = 256 };
// Rows per band of run_bands: fixed, so the bands never depend on the
// thread count.
enum { BAND_ROWS = 32 };

// Below this much work (pixels read or written) a pixel loop runs on the
// calling thread alone: starting threads would cost more than they save.
enum { BAND_MIN_PIXELS = 1 << 18 };

// The threads for a pixel loop over pixels: the call's, or 1 when too little.
static inline int band_threads(int threads, int64_t pixels) {
    return pixels >= BAND_MIN_PIXELS ? threads : 1;
}

// The threads a call runs on, caller included, for an options value:
// 0 or 1 the calling thread alone, N > 1 up to N, negative usable_cpus();
// never above POOL_MAX_THREADS.
int call_threads(int requested);
// The CPUs this process may run on: its affinity mask (as taskset and
// containers set it), limited by its cgroup's CPU quota where one is set;
// 1 to POOL_MAX_THREADS.
int usable_cpus(void);
// The whole CPUs of a cgroup v2 cpu.max text ("QUOTA PERIOD", rounded up;
// "max ..." and anything unreadable: 0, no limit).
long cpu_max_cpus(const char *text);

// Calls fn(ctx, row0, row1) once for each band [k * BAND_ROWS, min(rows,
// (k + 1) * BAND_ROWS)) of [0, rows), the same calls for every thread count,
// on up to threads threads (the calling thread takes part). fn must write
// only its own rows, so that every thread count gives the same bytes. When a
// thread cannot be started the others (at least the caller) do its bands:
// it never fails. Returns the number of threads that took part (1 or more).
int run_bands(int threads, int rows, void (*fn)(void *ctx, int row0, int row1), void *ctx);

// ---- Decode ahead: inputs 0 .. count-1 loaded on several threads and
// handed to a consumer on the calling thread strictly in list order, so
// placement and the reported failure (the first failing entry in list
// order) are those of one thread.

// Loads input index into *image (zeroed before the call); AHEAD_LOADED on
// success. On failure it fills *failure (save_err gives the loading
// thread's last error), leaves nothing allocated in *image and returns
// AHEAD_FAILED, or AHEAD_SKIPPED for a failure the call passes over: that
// input is then handed over empty with the failure. Runs on any of the
// call's threads at once: ctx must be read-only to it.
enum { AHEAD_FAILED = 0, AHEAD_LOADED = 1, AHEAD_SKIPPED = 2 };
typedef int (*ahead_load_fn)(void *ctx, int index, loaded_image *image, err_record *failure);
// Takes input index, in list order on the calling thread; the image is the
// consumer's from then on (to keep or release) even when it returns 0,
// which stops the call. skipped is the load's failure when it returned
// AHEAD_SKIPPED (the image then empty), else NULL.
typedef int (*ahead_use_fn)(void *ctx, int index, loaded_image *image, const err_record *skipped);
// Frees a loaded image that was never handed over.
typedef void (*ahead_release_fn)(loaded_image *image);
// Called on the calling thread after each input is used, with the inputs
// done and the total; non-zero cancels the call.
typedef int (*ahead_progress_fn)(void *ctx, int done, int total);

struct ahead_job {
    int threads;  // the call's threads, caller included (call_threads)
    int count;    // inputs
    ahead_load_fn load;
    ahead_use_fn use;
    ahead_progress_fn progress;  // may be NULL
    ahead_release_fn release;
    void *ctx;                   // passed to load, use and progress
    // May be NULL; non-zero (set from any thread) cancels: read before each
    // load and after each input is used.
    const int *cancel;
};

enum {
    AHEAD_DONE = 1,         // every input loaded and used
    AHEAD_LOAD_FAILED = 0,  // *failure and *failed_index name the first failing input
    AHEAD_STOPPED = -1,     // the consumer returned 0
    AHEAD_CANCELLED = -2,   // the progress hook or the cancel flag
};

// Runs the job. At most threads + 1 inputs are loaded or loading but not
// yet used at any time (each with its file bytes while it loads), so memory
// stays bounded whatever count is. On any end but AHEAD_DONE no new load
// starts, every image not handed over is freed and every thread is joined
// before it returns. With one thread it is a plain loop on the caller:
// load 0, use 0, progress, load 1, ...
int decode_ahead(const ahead_job *job, err_record *failure, int *failed_index);
