// The call's own threads (src/pool.cpp): row bands cover every row once in
// the same bands for every thread count; the decode-ahead pipeline hands
// inputs over in list order, reports the first failure in list order,
// keeps at most threads + 1 images alive, and frees and joins everything
// on a failure, a stop or a cancel. Links the library's objects; run under
// ThreadSanitizer by scripts/run_tests.sh.
#include "support.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "error.h"
#include "internal.h"
#include "load.h"
#include "pool.h"

namespace {

const int kThreadCounts[] = {1, 2, 3, 8, 16};

// ---- Bands.

struct BandLog {
    std::mutex m;
    std::vector<std::pair<int, int>> calls;
    std::vector<std::atomic<int>> hits;
    explicit BandLog(int rows) : hits((size_t)rows) {}
};

void log_band(void *ctx, int row0, int row1) {
    BandLog *log = (BandLog *)ctx;
    for (int y = row0; y < row1; y++) log->hits[(size_t)y]++;
    std::lock_guard<std::mutex> lock(log->m);
    log->calls.push_back({row0, row1});
}

// ---- A fake loader: input i is a 1 x 1 image holding i, after a delay of
// its own, or a failure with its own text and errno.

struct FakeList {
    int count = 0;
    std::vector<int> delay_us;  // per input
    std::vector<int> fails;     // per input: non-zero fails
    int stop_at = -1;           // use returns 0 at this input
    int cancel_at = -1;         // progress returns non-zero at this done count
    int flag_at = -1;           // use sets the cancel flag at this input
    int cancel_flag = 0;

    std::atomic<int> alive{0}, peak{0};
    std::vector<int> used;      // indices in the order handed over
    std::vector<int> progress;  // done counts seen
    bool wrong_thread = false;
    pthread_t caller = pthread_self();
};

int fake_load(void *ctx, int index, loaded_image *loaded, err_record *failure) {
    rgba_image *image = &loaded->image;
    FakeList *f = (FakeList *)ctx;
    if (f->fails[(size_t)index]) {
        usleep((useconds_t)f->delay_us[(size_t)index]);
        set_sys_err(QUILTRA_E_READ, ENOENT + index, "cannot read input %d", index);
        save_err(failure);
        return 0;
    }
    // Counted from the start of the decode: a buffer being filled is alive.
    int now = ++f->alive;
    for (int p = f->peak; now > p && !f->peak.compare_exchange_weak(p, now);) {
    }
    image->pixels = (unsigned char *)malloc(4);
    usleep((useconds_t)f->delay_us[(size_t)index]);
    memcpy(image->pixels, &index, 4);
    image->width = image->height = 1;
    loaded->format = FORMAT_PNG;
    return 1;
}

int fake_use(void *ctx, int index, loaded_image *loaded, const err_record *) {
    rgba_image *image = &loaded->image;
    int format = loaded->format;
    FakeList *f = (FakeList *)ctx;
    int held = -1;
    memcpy(&held, image->pixels, 4);
    if (held != index || format != FORMAT_PNG) f->used.push_back(-1000 - index);
    if (!pthread_equal(pthread_self(), f->caller)) f->wrong_thread = true;
    free(image->pixels);
    f->alive--;
    f->used.push_back(index);
    if (index == f->flag_at) __atomic_store_n(&f->cancel_flag, 1, __ATOMIC_RELAXED);
    return index != f->stop_at;
}

int fake_progress(void *ctx, int done, int total) {
    FakeList *f = (FakeList *)ctx;
    if (total != f->count) return 1;
    f->progress.push_back(done);
    return done == f->cancel_at;
}

// Random delays up to 300 us, the same for every run of a seed.
void make_list(FakeList *f, int count, uint32_t seed) {
    f->count = count;
    f->delay_us.resize((size_t)count);
    f->fails.assign((size_t)count, 0);
    for (int &d : f->delay_us) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        d = (int)(seed % 300);
    }
}

int run(FakeList *f, int threads, err_record *failure, int *failed_index) {
    ahead_job job = {threads, f->count, fake_load, fake_use, fake_progress, release_loaded, f, &f->cancel_flag};
    return decode_ahead(&job, failure, failed_index);
}

std::vector<int> first_n(int n) {
    std::vector<int> v((size_t)n);
    for (int i = 0; i < n; i++) v[(size_t)i] = i;
    return v;
}

}  // namespace

TEST(Pool, ThreadCountsFromTheOptionsValue) {
    EXPECT_EQ(call_threads(0), 1);
    EXPECT_EQ(call_threads(1), 1);
    EXPECT_EQ(call_threads(7), 7);
    EXPECT_GE(call_threads(-1), 1);
    EXPECT_EQ(call_threads(1 << 30), (int)POOL_MAX_THREADS);
}

// One per CPU counts the CPUs the process may use: in a child pinned to one
// CPU (as taskset or a container gives it) the automatic count is 1; a
// cgroup quota limits it too.
TEST(Pool, AutomaticThreadsCountTheCpusTheProcessMayUse) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(3);
        _exit(call_threads(QUILTRA_THREADS_AUTO) == 1 && usable_cpus() == 1 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct {
        const char *text;
        long cpus;
    } quotas[] = {{"max 100000\n", 0}, {"100000 100000\n", 1}, {"150000 100000", 2}, {"50000 100000", 1},
                  {"800000 100000", 8}, {"", 0}, {"x y", 0}, {"-1 100000", 0}, {"100000 0", 0}};
    for (const auto &q : quotas) EXPECT_EQ(cpu_max_cpus(q.text), q.cpus) << q.text;
}

TEST(Pool, BandsCoverEveryRowOnceInTheSameBandsForEveryThreadCount) {
    for (int rows : {0, 1, 7, 31, 32, 33, 95, 97, 1001}) {
        std::vector<std::pair<int, int>> want;
        for (int r = 0; r < rows; r += BAND_ROWS) want.push_back({r, std::min(rows, r + BAND_ROWS)});
        for (int threads : kThreadCounts) {
            SCOPED_TRACE("rows " + std::to_string(rows) + ", threads " + std::to_string(threads));
            BandLog log(rows);
            int used = run_bands(threads, rows, log_band, &log);
            EXPECT_GE(used, 1);
            EXPECT_LE(used, std::max(1, std::min(threads, (int)want.size())));
            for (int y = 0; y < rows; y++) ASSERT_EQ(log.hits[(size_t)y].load(), 1) << "row " << y;
            std::sort(log.calls.begin(), log.calls.end());
            EXPECT_EQ(log.calls, want);
        }
    }
}

TEST(Pool, DecodeAheadHandsOverInListOrderWithinTheBound) {
    for (int threads : kThreadCounts)
        for (int count : {1, 2, 5, 40}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + ", count " + std::to_string(count));
            FakeList f;
            make_list(&f, count, 2463534242u + (uint32_t)(threads * 100 + count));
            err_record failure;
            int failed = -1;
            EXPECT_EQ(run(&f, threads, &failure, &failed), AHEAD_DONE);
            EXPECT_EQ(f.used, first_n(count));
            std::vector<int> done = first_n(count);
            for (int &d : done) d++;
            EXPECT_EQ(f.progress, done);
            EXPECT_FALSE(f.wrong_thread) << "the consumer ran off the calling thread";
            EXPECT_LE(f.peak.load(), threads + 1);
            EXPECT_EQ(f.alive.load(), 0);
        }
}

TEST(Pool, TheFirstFailureInListOrderWins) {
    const int count = 12;
    for (int threads : kThreadCounts)
        for (int pos = 0; pos < count; pos++)
            for (int second : {-1, 0, 1, 5}) {
                SCOPED_TRACE("threads " + std::to_string(threads) + ", failing input " +
                             std::to_string(pos) + ", also " + std::to_string(second));
                FakeList f;
                make_list(&f, count, 88172645u + (uint32_t)(pos * 7 + threads));
                f.fails[(size_t)pos] = 1;
                // A later input that fails first in time must not win.
                if (second > 0 && pos + second < count) {
                    f.fails[(size_t)(pos + second)] = 1;
                    f.delay_us[(size_t)(pos + second)] = 0;
                    f.delay_us[(size_t)pos] = 400;
                }
                err_record failure;
                int failed = -1;
                clear_err();
                ASSERT_EQ(run(&f, threads, &failure, &failed), AHEAD_LOAD_FAILED);
                EXPECT_EQ(failed, pos);
                EXPECT_EQ(f.used, first_n(pos));
                restore_err(&failure);
                EXPECT_EQ(last_error(), "cannot read input " + std::to_string(pos));
                EXPECT_EQ(quiltra_last_error_code(), QUILTRA_E_READ);
                EXPECT_EQ(quiltra_last_errno(), ENOENT + pos);
                EXPECT_LE(f.peak.load(), threads + 1);
            }
}

// Every end but done frees what was loaded and not handed over (AddressSanitizer's
// leak check) and joins every thread (ThreadSanitizer's thread-leak check).
TEST(Pool, CancelOrStopAtEveryInputFreesEverything) {
    const int count = 10;
    for (int threads : kThreadCounts)
        for (int at = 0; at < count; at++) {
            SCOPED_TRACE("threads " + std::to_string(threads) + ", at input " + std::to_string(at));
            err_record failure;
            int failed = -1;
            {
                FakeList f;  // the progress hook cancels once input `at` is used
                make_list(&f, count, 3u + (uint32_t)at);
                f.cancel_at = at + 1;
                EXPECT_EQ(run(&f, threads, &failure, &failed), AHEAD_CANCELLED);
                EXPECT_EQ(f.used, first_n(at + 1));
                EXPECT_EQ(f.progress.size(), (size_t)at + 1);
            }
            {
                FakeList f;  // the flag, set while input `at` is used
                make_list(&f, count, 5u + (uint32_t)at);
                f.flag_at = at;
                EXPECT_EQ(run(&f, threads, &failure, &failed), AHEAD_CANCELLED);
                EXPECT_EQ(f.used, first_n(at + 1));
            }
            {
                FakeList f;  // the consumer stops at input `at`
                make_list(&f, count, 7u + (uint32_t)at);
                f.stop_at = at;
                EXPECT_EQ(run(&f, threads, &failure, &failed), AHEAD_STOPPED);
                EXPECT_EQ(f.used, first_n(at + 1));
            }
        }
    FakeList f;  // cancelled before the first input: nothing is loaded
    make_list(&f, count, 11u);
    f.cancel_flag = 1;
    err_record failure;
    int failed = -1;
    EXPECT_EQ(run(&f, 8, &failure, &failed), AHEAD_CANCELLED);
    EXPECT_TRUE(f.used.empty());
    EXPECT_EQ(f.peak.load(), 0);
}

// ---- With the library's loader: the images and the failure text of one
// thread, at every thread count.

namespace {

struct FileList {
    std::vector<std::string> paths;
    std::vector<Image> got;
};

int file_load(void *ctx, int index, loaded_image *loaded, err_record *failure) {
    rgba_image *image = &loaded->image;
    int *format = &loaded->format;
    FileList *l = (FileList *)ctx;
    if (load_rgba(l->paths[(size_t)index].c_str(), image, format)) return 1;
    return save_err(failure), 0;
}

int file_use(void *ctx, int index, loaded_image *loaded, const err_record *) {
    rgba_image *image = &loaded->image;
    FileList *l = (FileList *)ctx;
    Image &im = l->got[(size_t)index];
    im.width = image->width, im.height = image->height;
    im.pixels.assign(image->pixels, image->pixels + (size_t)image->width * image->height * 4);
    free(image->pixels);
    return 1;
}

}  // namespace

using PoolFiles = Scratch;

TEST_F(PoolFiles, LoadsMatchOneThreadAndTheFailureIsTheSame) {
    const int count = 9;
    std::vector<std::string> paths;
    std::vector<Image> want;
    for (int i = 0; i < count; i++) {
        want.push_back(pattern(3 + i, 5 + 2 * i));
        paths.push_back(write_png("in" + std::to_string(i) + ".png", want.back()));
    }
    for (int threads : kThreadCounts) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        FileList l{paths, std::vector<Image>(count)};
        ahead_job job = {threads, count, file_load, file_use, NULL, release_loaded, &l, NULL};
        err_record failure;
        int failed = -1;
        ASSERT_EQ(decode_ahead(&job, &failure, &failed), AHEAD_DONE);
        for (int i = 0; i < count; i++) EXPECT_TRUE(same_image(l.got[(size_t)i], want[(size_t)i])) << i;

        for (int missing : {0, 4, count - 1}) {
            FileList m{paths, std::vector<Image>(count)};
            m.paths[(size_t)missing] = path("absent.png");
            if (missing < count - 1) m.paths[(size_t)count - 1] = path("also-absent.png");
            ahead_job bad = {threads, count, file_load, file_use, NULL, release_loaded, &m, NULL};
            ASSERT_EQ(decode_ahead(&bad, &failure, &failed), AHEAD_LOAD_FAILED);
            EXPECT_EQ(failed, missing);
            restore_err(&failure);
            EXPECT_EQ(last_error(), "cannot read " + path("absent.png"));
            EXPECT_EQ(quiltra_last_error_code(), QUILTRA_E_READ);
            EXPECT_EQ(quiltra_last_errno(), ENOENT);
        }
    }
}
