// The library's own short-lived threads: row bands for the pixel loops and
// the ordered decode-ahead pipeline. Every thread is started and joined
// inside one call; nothing here calls the rest of the library.

#include "pool.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

long cpu_max_cpus(const char *text) {
    long long quota = 0, period = 0;
    if (strncmp(text, "max", 3) == 0) return 0;
    if (sscanf(text, "%lld %lld", &quota, &period) != 2 || quota <= 0 || period <= 0) return 0;
    return (long)((quota + period - 1) / period);
}

// The CPU quota of the process's cgroup (v2: cpu.max of its group and of
// each group above it, the smallest counting), as whole CPUs; 0 when none
// is set or none can be read. Read once: a quota is set when a container
// starts.
static long s_quota_cpus;
static pthread_once_t s_quota_once = PTHREAD_ONCE_INIT;

static void read_quota(void) {
    FILE *f = fopen("/proc/self/cgroup", "r");
    if (!f) return;
    char line[4096], group[4096] = "";
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "0::", 3) == 0) {
            snprintf(group, sizeof group, "%s", line + 3);
            group[strcspn(group, "\n")] = 0;
        }
    fclose(f);
    if (!group[0]) return;
    long best = 0;
    for (;;) {
        char path[4200], text[64];
        snprintf(path, sizeof path, "/sys/fs/cgroup%s/cpu.max", strcmp(group, "/") == 0 ? "" : group);
        FILE *m = fopen(path, "r");
        if (m) {
            long n = fgets(text, sizeof text, m) ? cpu_max_cpus(text) : 0;
            fclose(m);
            if (n > 0 && (best == 0 || n < best)) best = n;
        }
        char *slash = strrchr(group, '/');
        if (!slash || slash == group) break;
        *slash = 0;
    }
    s_quota_cpus = best;
}

int usable_cpus(void) {
    cpu_set_t set;
    long n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : sysconf(_SC_NPROCESSORS_ONLN);
    pthread_once(&s_quota_once, read_quota);
    if (s_quota_cpus > 0 && s_quota_cpus < n) n = s_quota_cpus;
    if (n < 1) return 1;
    return n > POOL_MAX_THREADS ? POOL_MAX_THREADS : (int)n;
}

int call_threads(int requested) {
    if (requested < 0) return usable_cpus();
    if (requested < 1) return 1;
    return requested > POOL_MAX_THREADS ? POOL_MAX_THREADS : requested;
}

// Starts fn(arg) with the asynchronous signals blocked, so that a host's
// handlers (Ctrl-C, timers) run on the host's threads and never on ours;
// faults still reach their handlers.
static int start_thread(pthread_t *id, void *(*fn)(void *), void *arg) {
    sigset_t block, old;
    sigfillset(&block);
    static const int faults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS};
    for (int sig : faults) sigdelset(&block, sig);
    pthread_sigmask(SIG_SETMASK, &block, &old);
    int rc = pthread_create(id, NULL, fn, arg);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    return rc == 0;
}

static int is_cancelled(const int *flag) { return flag && __atomic_load_n(flag, __ATOMIC_RELAXED); }

// ---- Row bands.

struct band_work {
    void (*fn)(void *ctx, int row0, int row1);
    void *ctx;
    int rows;
    int bands;
    int next;  // the next band to take, shared
};

static void take_bands(band_work *w) {
    for (;;) {
        int k = __atomic_fetch_add(&w->next, 1, __ATOMIC_RELAXED);
        if (k >= w->bands) return;
        int row0 = k * BAND_ROWS;
        int row1 = w->rows - row0 > BAND_ROWS ? row0 + BAND_ROWS : w->rows;
        w->fn(w->ctx, row0, row1);
    }
}

static void *band_thread(void *arg) {
    take_bands((band_work *)arg);
    return NULL;
}

int run_bands(int threads, int rows, void (*fn)(void *ctx, int row0, int row1), void *ctx) {
    if (rows <= 0) return 1;
    band_work w = {fn, ctx, rows, (rows - 1) / BAND_ROWS + 1, 0};
    int n = call_threads(threads);
    if (n > w.bands) n = w.bands;
    pthread_t ids[POOL_MAX_THREADS];
    int started = 0;
    while (started < n - 1 && start_thread(&ids[started], band_thread, &w)) started++;
    take_bands(&w);
    for (int i = 0; i < started; i++) pthread_join(ids[i], NULL);
    return started + 1;
}

// ---- Decode ahead.
//
// Input i goes to slot i % window. A thread (worker or caller) claims the
// next input only while fewer than window inputs are claimed and not yet
// used, so a slot is free again before its next input can be claimed, and
// window bounds the decoded images alive at once.

enum { SLOT_FREE, SLOT_LOADING, SLOT_READY };

struct ahead_slot {
    int state;
    int ok;
    loaded_image image;
    err_record failure;
};

struct ahead_run {
    const ahead_job *job;
    pthread_mutex_t lock;
    pthread_cond_t ready;  // a slot is ready: the caller may be waiting
    pthread_cond_t room;   // the window moved on, or the run stops: workers
    ahead_slot *slots;
    int window;
    int next_claim;  // the next input to load
    int next_use;    // the next input to hand over
    int limit;       // no input at or past it is loaded: count, or just past a failure
    int stop;
};

// Under the lock: the input to load next, or -1 when none may start now.
static int claim_input(ahead_run *r) {
    if (r->stop || r->next_claim >= r->limit || is_cancelled(r->job->cancel)) return -1;
    if (r->next_claim - r->next_use >= r->window) return -1;
    r->slots[r->next_claim % r->window].state = SLOT_LOADING;
    return r->next_claim++;
}

// Outside the lock: loads input i into its slot, then marks it ready.
static void load_input(ahead_run *r, int i) {
    ahead_slot *s = &r->slots[i % r->window];
    s->image = loaded_image{};
    s->ok = r->job->load(r->job->ctx, i, &s->image, &s->failure);
    pthread_mutex_lock(&r->lock);
    s->state = SLOT_READY;
    // Inputs after a failing one are never used.
    if (!s->ok && i + 1 < r->limit) r->limit = i + 1;
    pthread_cond_signal(&r->ready);
    pthread_mutex_unlock(&r->lock);
}

static void *ahead_thread(void *arg) {
    ahead_run *r = (ahead_run *)arg;
    pthread_mutex_lock(&r->lock);
    for (;;) {
        if (r->stop || r->next_claim >= r->limit || is_cancelled(r->job->cancel)) break;
        int i = claim_input(r);
        if (i < 0) {
            pthread_cond_wait(&r->room, &r->lock);
            continue;
        }
        pthread_mutex_unlock(&r->lock);
        load_input(r, i);
        pthread_mutex_lock(&r->lock);
    }
    pthread_mutex_unlock(&r->lock);
    return NULL;
}

// The caller loads an input itself only while fewer than this many are
// claimed and not yet handed over. Its load takes as long as any other, and
// meanwhile no input is handed over: with more ahead, those the workers
// finish would wait for it and fill the window, and the workers with them.
// With a limit of 2 the caller still loads about every other input beside
// a single worker (measured in bench/README.md, "Threads in one call").
enum { CALLER_AHEAD = 2 };

// The caller's side: hands inputs over in order, loading too when the next
// one is not ready and few are ahead (CALLER_AHEAD).
static int use_inputs(ahead_run *r, err_record *failure, int *failed_index) {
    const ahead_job *job = r->job;
    int end = AHEAD_DONE;
    pthread_mutex_lock(&r->lock);
    while (r->next_use < job->count) {
        if (is_cancelled(job->cancel)) {
            end = AHEAD_CANCELLED;
            break;
        }
        int i = r->next_use;
        ahead_slot *s = &r->slots[i % r->window];
        if (s->state == SLOT_READY) {
            pthread_mutex_unlock(&r->lock);
            if (!s->ok) {
                *failure = s->failure, *failed_index = i, end = AHEAD_LOAD_FAILED;
                pthread_mutex_lock(&r->lock);
                break;
            }
            loaded_image image = s->image;
            s->image = loaded_image{};
            int used = job->use(job->ctx, i, &image, s->ok == AHEAD_SKIPPED ? &s->failure : NULL);
            int stop = !used ? AHEAD_STOPPED
                             : job->progress && job->progress(job->ctx, i + 1, job->count)
                                   ? AHEAD_CANCELLED
                                   : 0;
            pthread_mutex_lock(&r->lock);
            s->state = SLOT_FREE;
            r->next_use++;
            pthread_cond_broadcast(&r->room);
            if (stop) {
                end = stop;
                break;
            }
            continue;
        }
        int k = r->next_claim - r->next_use < CALLER_AHEAD ? claim_input(r) : -1;
        if (k >= 0) {
            pthread_mutex_unlock(&r->lock);
            load_input(r, k);
            pthread_mutex_lock(&r->lock);
            continue;
        }
        // Input i is being loaded by a worker, which signals when done; if
        // it is not, the cancel flag has just been set (seen at the top).
        if (s->state == SLOT_LOADING) pthread_cond_wait(&r->ready, &r->lock);
    }
    // A flag raised while the last input was used counts too.
    if (end == AHEAD_DONE && is_cancelled(job->cancel)) end = AHEAD_CANCELLED;
    r->stop = 1;
    pthread_cond_broadcast(&r->room);
    pthread_mutex_unlock(&r->lock);
    return end;
}

// One thread: the plain loop the threaded run must match.
static int run_serial(const ahead_job *job, err_record *failure, int *failed_index) {
    for (int i = 0; i < job->count; i++) {
        if (is_cancelled(job->cancel)) return AHEAD_CANCELLED;
        loaded_image image = {};
        int loaded = job->load(job->ctx, i, &image, failure);
        if (loaded == AHEAD_FAILED) return *failed_index = i, AHEAD_LOAD_FAILED;
        if (!job->use(job->ctx, i, &image, loaded == AHEAD_SKIPPED ? failure : NULL))
            return AHEAD_STOPPED;
        if (job->progress && job->progress(job->ctx, i + 1, job->count)) return AHEAD_CANCELLED;
    }
    return is_cancelled(job->cancel) ? AHEAD_CANCELLED : AHEAD_DONE;
}

int decode_ahead(const ahead_job *job, err_record *failure, int *failed_index) {
    int threads = call_threads(job->threads);
    if (threads > job->count) threads = job->count;
    if (threads <= 1) return run_serial(job, failure, failed_index);

    ahead_run r = {};
    r.job = job;
    r.window = threads + 1;
    r.limit = job->count;
    // Without the slots or the lock the call still runs, on one thread.
    r.slots = (ahead_slot *)calloc((size_t)r.window, sizeof *r.slots);
    if (!r.slots) return run_serial(job, failure, failed_index);
    if (pthread_mutex_init(&r.lock, NULL) != 0) return free(r.slots), run_serial(job, failure, failed_index);
    if (pthread_cond_init(&r.ready, NULL) != 0) {
        pthread_mutex_destroy(&r.lock), free(r.slots);
        return run_serial(job, failure, failed_index);
    }
    if (pthread_cond_init(&r.room, NULL) != 0) {
        pthread_cond_destroy(&r.ready), pthread_mutex_destroy(&r.lock), free(r.slots);
        return run_serial(job, failure, failed_index);
    }

    pthread_t ids[POOL_MAX_THREADS];
    int started = 0;
    while (started < threads - 1 && start_thread(&ids[started], ahead_thread, &r)) started++;
    int end = use_inputs(&r, failure, failed_index);
    for (int i = 0; i < started; i++) pthread_join(ids[i], NULL);

    // Everything loaded and not handed over: after a failure, a stop or a
    // cancel, the inputs the other threads went on loading.
    for (int i = 0; i < r.window; i++)
        if (r.slots[i].state == SLOT_READY && r.slots[i].ok) job->release(&r.slots[i].image);
    pthread_cond_destroy(&r.room), pthread_cond_destroy(&r.ready), pthread_mutex_destroy(&r.lock);
    free(r.slots);
    return end;
}
