// Decoding a contact sheet's inputs through the decode-ahead pipeline
// (src/pool.cpp) with the library's loader, at several thread counts: wall
// time and peak memory, each measurement in a fresh child process.
//
//   quiltra_bench_decode_ahead DIR [runs] [threads...]
//
// DIR holds the workloads (bench/run.sh makes them; the w4_*.jpg photos are
// used, in name order); runs defaults to 7, threads to 1 2 4 8 16. The
// thread counts alternate within each run, in an order that rotates from
// run to run; medians are printed as a markdown table, with the mean time
// one load takes (it grows when the threads slow each other). Peak memory is the
// child's ru_maxrss and, counted by the loader, the most file bytes being
// decoded plus decoded pixels not yet handed over at any moment. Every
// thread count runs twice: with the decoders' freed blocks and the images
// handed over going round again through a recycle bin, as grid and concat
// do ("recycled"), and with every block fresh from the heap ("fresh").
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "codec.h"
#include "error.h"
#include "internal.h"
#include "load.h"
#include "pool.h"
#include "recycle.h"

namespace {

struct Inputs {
    std::vector<std::string> paths;
    std::vector<long> sizes;
    std::atomic<long> live{0}, peak{0};
    std::atomic<long> load_ns{0};  // summed over every thread
    recycle_bin *bin = NULL;        // NULL: fresh blocks
};

void note(Inputs *in, long delta) {
    long now = in->live += delta;
    for (long p = in->peak; now > p && !in->peak.compare_exchange_weak(p, now);) {
    }
}

double now_s() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

int load(void *ctx, int index, loaded_image *loaded, err_record *failure) {
    rgba_image *image = &loaded->image;
    int *format = &loaded->format;
    Inputs *in = (Inputs *)ctx;
    double t0 = now_s();
    long file = in->sizes[(size_t)index];
    note(in, file);
    recycle_bin *old = codec_use_bin(in->bin);
    int ok = load_rgba(in->paths[(size_t)index].c_str(), image, format);
    codec_use_bin(old);
    if (ok) note(in, (long)image->width * image->height * 4);
    note(in, -file);
    if (!ok) save_err(failure);
    in->load_ns += (long)((now_s() - t0) * 1e9);
    return ok;
}

int use(void *ctx, int, loaded_image *loaded, const err_record *) {
    rgba_image *image = &loaded->image;
    Inputs *in = (Inputs *)ctx;
    note(in, -(long)image->width * image->height * 4);
    recycle_free(in->bin, image->pixels);
    return 1;
}

struct Sample {
    double seconds, loading;  // wall time; time inside loads, every thread summed
    double user, sys;         // processor time of the whole child
    long maxrss_kib, counted_bytes;
};

// One decode of every input on threads threads, in a child process; with a
// bin of the operations' size when recycle is set.
Sample measure(Inputs *in, int threads, bool recycle) {
    int fds[2];
    if (pipe(fds) != 0) exit(1);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        ahead_job job = {threads, (int)in->paths.size(), load, use, NULL, release_loaded, in, NULL};
        err_record failure;
        int failed = -1;
        recycle_bin bin;
        double t0 = now_s();
        if (recycle) recycle_open(&bin, (size_t)call_threads(threads) * (16u << 20)), in->bin = &bin;
        int end = decode_ahead(&job, &failure, &failed);
        if (recycle) recycle_close(&bin);
        Sample s = {now_s() - t0, in->load_ns * 1e-9, 0, 0, 0, in->peak};
        rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        s.maxrss_kib = ru.ru_maxrss;
        s.user = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6;
        s.sys = ru.ru_stime.tv_sec + ru.ru_stime.tv_usec * 1e-6;
        if (end != AHEAD_DONE) fprintf(stderr, "%s\n", failure.text), s.seconds = -1;
        ssize_t n = write(fds[1], &s, sizeof s);
        _exit(n == (ssize_t)sizeof s ? 0 : 1);
    }
    close(fds[1]);
    Sample s = {-1, 0, 0, 0, 0, 0};
    if (read(fds[0], &s, sizeof s) != (ssize_t)sizeof s) s.seconds = -1;
    close(fds[0]);
    waitpid(pid, NULL, 0);
    if (s.seconds < 0) fprintf(stderr, "a run failed\n"), exit(1);
    return s;
}

template <class T> T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s DIR [runs] [threads...]\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    int runs = argc > 2 ? atoi(argv[2]) : 7;
    std::vector<int> counts;
    for (int i = 3; i < argc; i++) counts.push_back(atoi(argv[i]));
    if (counts.empty()) counts = {1, 2, 4, 8, 16};

    Inputs in;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind("w4_", 0) == 0 && n.size() > 4 && n.compare(n.size() - 4, 4, ".jpg") == 0)
                in.paths.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    std::sort(in.paths.begin(), in.paths.end());
    long total = 0;
    for (const std::string &p : in.paths) {
        struct stat st;
        if (stat(p.c_str(), &st) != 0) return perror(p.c_str()), 1;
        in.sizes.push_back((long)st.st_size), total += (long)st.st_size;
    }
    if (in.paths.empty()) return fprintf(stderr, "no w4_*.jpg in %s\n", dir.c_str()), 1;

    // Configuration c: counts[c / 2], recycled when c is even.
    size_t configs = counts.size() * 2;
    std::vector<std::vector<Sample>> samples(configs);
    for (int r = 0; r < runs; r++)
        for (size_t k = 0; k < configs; k++) {
            size_t c = (k + (size_t)r) % configs;
            samples[c].push_back(measure(&in, counts[c / 2], c % 2 == 0));
        }

    printf("%zu inputs, %.1f MiB of files, %d runs, %ld online CPUs\n\n", in.paths.size(),
           total / 1048576.0, runs, sysconf(_SC_NPROCESSORS_ONLN));
    printf("| threads | blocks | time | speed-up | time per load | user + system | peak RSS | counted peak (files + pixels) |\n");
    printf("|---|---|---|---|---|---|---|---|\n");
    for (size_t c = 0; c < configs; c++) {
        std::vector<double> t, ratio, per_load, user, sys;
        std::vector<long> rss, counted;
        for (size_t r = 0; r < samples[c].size(); r++) {
            t.push_back(samples[c][r].seconds);
            per_load.push_back(samples[c][r].loading / (double)in.paths.size());
            user.push_back(samples[c][r].user), sys.push_back(samples[c][r].sys);
            // Against the first thread count of the same run, recycled.
            ratio.push_back(samples[0][r].seconds / samples[c][r].seconds);
            rss.push_back(samples[c][r].maxrss_kib), counted.push_back(samples[c][r].counted_bytes);
        }
        printf("| %d | %s | %.0f ms | %.2f | %.1f ms | %.0f + %.0f ms | %.1f MiB | %.1f MiB |\n",
               counts[c / 2], c % 2 == 0 ? "recycled" : "fresh",
               median(t) * 1e3, median(ratio), median(per_load) * 1e3, median(user) * 1e3,
               median(sys) * 1e3, median(rss) / 1024.0, median(counted) / 1048576.0);
    }
    return 0;
}
