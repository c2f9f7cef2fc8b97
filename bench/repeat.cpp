// One workload called again and again in one process, as a service calls
// the library: the time and the minor page faults (getrusage) of each call
// after the first, whose fresh heap and code pages say nothing about the
// calls after it. Uses only the public API, so bench/page_faults.sh builds
// it against other revisions' libraries as well.
//
//   quiltra_bench_repeat DIR WORKLOAD [CALLS [THREADS]]
//
// WORKLOAD is one of bench/README.md's (W1, W1p, W2, W3, W4, W5) in DIR as
// quiltra_make_workloads writes them; prints one line:
//   WORKLOAD median-ms faults-per-call
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_util.h"
#include "quiltra.h"

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s DIR WORKLOAD [CALLS [THREADS]]\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1], w = argv[2];
    int calls = argc > 3 ? atoi(argv[3]) : 6, threads = argc > 4 ? atoi(argv[4]) : 1;
    if (calls < 2) return 2;
    std::vector<std::string> names;
    auto add = [&](const std::string &n) { names.push_back(dir + "/" + n); };
    char buf[32];
    if (w == "W1" || w == "W1p") add("w1_base.jpg"), add("w1_top.png");
    else if (w == "W5") add("w5_base.jpg"), add("w5_top.png");
    else if (w == "W2") add("w2_a.jpg"), add("w2_b.jpg");
    else if (w == "W3")
        for (int i = 0; i < 8; i++) snprintf(buf, sizeof buf, "w3_%d.jpg", i), add(buf);
    else if (w == "W4")
        for (int i = 0; i < 64; i++) snprintf(buf, sizeof buf, "w4_%02d.jpg", i), add(buf);
    else return fprintf(stderr, "unknown workload %s\n", w.c_str()), 2;
    std::vector<quiltra_image> in(names.size());
    for (size_t i = 0; i < names.size(); i++) in[i] = quiltra_image{names[i].c_str(), NULL, 0, 0, 0, 0};
    quiltra_options opt = {};
    opt.size = sizeof opt;
    opt.threads = threads;
    std::vector<double> times;
    long faults = 0;
    for (int k = 0; k < calls; k++) {
        quiltra_output out = {NULL, w == "W1p" || w == "W4" ? QUILTRA_FORMAT_PNG : QUILTRA_FORMAT_JPEG};
        long f0 = minor_faults();
        double t0 = now();
        int ok = w == "W2"   ? quiltra_blend_ex(&in[0], &in[1], &out, 0.5f, &opt)
               : w == "W3"   ? quiltra_concat_ex(in.data(), 8, &out, 0, &opt)
               : w == "W4"   ? quiltra_grid_ex(in.data(), 64, &out, 8, 256, &opt)
                             : quiltra_overlay_ex(&in[0], &in[1], &out, 100, 100, 0.7f, &opt);
        quiltra_free(out.data);
        double t = now() - t0;
        if (!ok) return fprintf(stderr, "%s: %s\n", w.c_str(), quiltra_last_error()), 1;
        if (k) times.push_back(t), faults += minor_faults() - f0;
    }
    std::sort(times.begin(), times.end());
    size_t n = times.size();
    double med = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    printf("%s %.3f %.0f\n", w.c_str(), med * 1e3, (double)faults / (double)n);
    return 0;
}
