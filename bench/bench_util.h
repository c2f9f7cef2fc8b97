// The small helpers the benchmark programs share: a monotonic clock, the
// process's minor page faults, a file read whole and the median of runs.
// Header only.
#pragma once

#include <stdio.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

// Seconds on the monotonic clock.
static inline double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Minor page faults of this process so far (fresh pages touched).
static inline long minor_faults() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// The whole file's bytes; empty when it cannot be read.
static inline std::vector<unsigned char> read_whole_file(const std::string &path) {
    std::vector<unsigned char> b;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return b;
    unsigned char buf[1 << 16];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
}

// The median of the runs' times (the mean of the middle two for an even
// count; 0 for none).
static inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
