// The small web job, as a service runs it in one process: an 800 x 600
// JPEG upload with a PNG logo overlaid at (100, 100), opacity 0.7, JPEG
// back in memory, call after call. Two ways:
//
//   encoded  the logo's PNG bytes are passed on every call, so every call
//            decodes them;
//   raw      the logo is decoded once (quiltra_concat_ex of the one image
//            to QUILTRA_FORMAT_RGBA memory output) and its pixels are
//            passed as a raw quiltra_image on every call.
//
//   quiltra_bench_small_job PHOTO.jpg LOGO.png [CALLS [ROUNDS [BASELINE.so]]]
//
// Each round runs CALLS calls of each way (and of each way through the
// BASELINE build of the library when given), the order rotating from
// round to round; the table gives the median per-call time of the rounds,
// and the minor page faults per call (getrusage) of the whole run.
#include <dlfcn.h>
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

namespace {

struct Api {
    decltype(&quiltra_overlay_ex) overlay_ex;
    decltype(&quiltra_concat_ex) concat_ex;
    decltype(&quiltra_free) free;
    decltype(&quiltra_last_error) last_error;
};

const Api kLinked = {quiltra_overlay_ex, quiltra_concat_ex, quiltra_free, quiltra_last_error};

bool load_api(const char *path, Api *api) {
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) return fprintf(stderr, "%s\n", dlerror()), false;
    api->overlay_ex = (decltype(api->overlay_ex))dlsym(h, "quiltra_overlay_ex");
    api->concat_ex = (decltype(api->concat_ex))dlsym(h, "quiltra_concat_ex");
    api->free = (decltype(api->free))dlsym(h, "quiltra_free");
    api->last_error = (decltype(api->last_error))dlsym(h, "quiltra_last_error");
    return api->overlay_ex && api->concat_ex && api->free && api->last_error;
}

struct Way {
    std::string name;
    const Api *api;
    quiltra_image logo;  // encoded bytes or raw pixels
    std::vector<double> per_call;  // seconds, one a round
    long faults = 0, calls = 0;
    size_t out_size = 0;
};

// CALLS calls of one way; false on a failure, with the message.
bool run_way(Way &w, const quiltra_image &photo, int calls) {
    long f0 = minor_faults();
    double t0 = now();
    for (int i = 0; i < calls; i++) {
        quiltra_output out = {NULL, QUILTRA_FORMAT_JPEG};
        if (!w.api->overlay_ex(&photo, &w.logo, &out, 100, 100, 0.7f, NULL)) {
            fprintf(stderr, "%s: %s\n", w.name.c_str(), w.api->last_error());
            return false;
        }
        w.out_size = out.size;
        w.api->free(out.data);
    }
    w.per_call.push_back((now() - t0) / calls);
    w.faults += minor_faults() - f0, w.calls += calls;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s PHOTO.jpg LOGO.png [CALLS [ROUNDS [BASELINE.so]]]\n", argv[0]);
        return 2;
    }
    std::vector<unsigned char> photo_bytes = read_whole_file(argv[1]), logo_bytes = read_whole_file(argv[2]);
    if (photo_bytes.empty() || logo_bytes.empty()) return fprintf(stderr, "cannot read the inputs\n"), 1;
    int calls = argc > 3 ? atoi(argv[3]) : 500, rounds = argc > 4 ? atoi(argv[4]) : 7;
    if (calls < 1 || rounds < 1) return 2;
    Api base = {};
    if (argc > 5 && !load_api(argv[5], &base)) return 1;

    quiltra_image photo = {NULL, photo_bytes.data(), photo_bytes.size()};
    quiltra_image logo_png = {NULL, logo_bytes.data(), logo_bytes.size()};
    // The logo decoded once, as a service does at start-up.
    quiltra_image one[] = {logo_png};
    quiltra_output raw = {NULL, QUILTRA_FORMAT_RGBA};
    if (!quiltra_concat_ex(one, 1, &raw, 0, NULL)) return fprintf(stderr, "%s\n", quiltra_last_error()), 1;
    quiltra_image logo_raw = {NULL, raw.data, raw.size, raw.width, raw.height, 0};

    std::vector<Way> ways;
    ways.push_back({"encoded logo", &kLinked, logo_png, {}});
    ways.push_back({"raw logo", &kLinked, logo_raw, {}});
    if (base.overlay_ex) {
        ways.push_back({"baseline, encoded logo", &base, logo_png, {}});
        ways.push_back({"baseline, raw logo", &base, logo_raw, {}});
    }
    // A warm-up round, not counted.
    for (Way &w : ways)
        if (!run_way(w, photo, std::max(1, calls / 10))) return 1;
    for (Way &w : ways) w.per_call.clear(), w.faults = 0, w.calls = 0;
    for (int r = 0; r < rounds; r++)
        for (size_t k = 0; k < ways.size(); k++)
            if (!run_way(ways[(k + (size_t)r) % ways.size()], photo, calls)) return 1;

    printf("| way (%d calls x %d rounds, one process) | per call | minor faults per call | output |\n", calls,
           rounds);
    printf("| --- | --- | --- | --- |\n");
    for (const Way &w : ways)
        printf("| quiltra, %s | %.3f ms | %.1f | %zu bytes |\n", w.name.c_str(), median(w.per_call) * 1e3,
               (double)w.faults / (double)w.calls, w.out_size);
    quiltra_free(raw.data);
    return 0;
}
