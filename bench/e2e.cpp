// End-to-end benchmark: each workload against its floor, in one process.
//
//   quiltra_e2e DIR [RUNS [BASELINE]]  the markdown table (RUNS >= 5,
//                                   default 7); BASELINE is the path of
//                                   another build of the library, run
//                                   beside the floor and this build
//   quiltra_e2e --once NAME WHAT DIR  one run of the operation (WHAT op) or
//                                   its floor (WHAT floor), spawned by the
//                                   table run to measure peak RSS
//
// The floor of a workload is what no implementation can avoid with this
// codec: read every input file whole, stbi_load_from_memory it to RGBA and
// write the operation's output with the same stbi_write_* call. It encodes
// the very pixels the operation produces (taken beforehand from a PNG run,
// which is lossless), so the encoder sees the same content. Floor and
// operation alternate run by run, so both see the same machine. A second
// table sets W1 and W2 with files beside the same calls on bytes in memory.
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_util.h"
#include "quiltra.h"

namespace {

enum Op { OVERLAY, BLEND, CONCAT, GRID };

struct Workload {
    const char *name;
    const char *title;
    Op op;
    const char *ext;  // output extension
};

const Workload kWorkloads[] = {
    {"W1", "overlay 3840×2160 JPEG + 1920×1080 RGBA PNG at (100,100), opacity 0.7, JPEG out", OVERLAY, "jpg"},
    {"W1p", "overlay, the same, PNG out", OVERLAY, "png"},
    {"W2", "blend two 3840×2160 JPEGs, weight 0.5, JPEG out", BLEND, "jpg"},
    {"W3", "concat eight 1920×1080 JPEGs side by side, JPEG out", CONCAT, "jpg"},
    {"W4", "grid 64 JPEGs of about 1920×1080, 8 columns, 256-pixel cells, PNG out", GRID, "png"},
    // The BMP writer streams, so this peak is the grid's own.
    {"W4b", "grid, the same, BMP out", GRID, "bmp"},
    {"W5", "overlay 800×600 JPEG + 400×300 RGBA PNG at (100,100), opacity 0.7, JPEG out", OVERLAY, "jpg"},
};

std::vector<std::string> inputs_of(const Workload &w, const std::string &dir) {
    std::vector<std::string> v;
    char name[64];
    switch (w.op) {
    case OVERLAY:
        if (!strcmp(w.name, "W5")) v = {dir + "/w5_base.jpg", dir + "/w5_top.png"};
        else v = {dir + "/w1_base.jpg", dir + "/w1_top.png"};
        break;
    case BLEND: v = {dir + "/w2_a.jpg", dir + "/w2_b.jpg"}; break;
    case CONCAT:
        for (int i = 0; i < 8; i++) snprintf(name, sizeof name, "/w3_%d.jpg", i), v.push_back(dir + name);
        break;
    case GRID:
        for (int i = 0; i < 64; i++) snprintf(name, sizeof name, "/w4_%02d.jpg", i), v.push_back(dir + name);
        break;
    }
    return v;
}

// Processor time of this process, user and system (page faults count).
double cpu_now() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// The four operations of one build of the library: the linked one, or a
// baseline build loaded by path to run beside it.
struct Api {
    decltype(&quiltra_overlay) overlay;
    decltype(&quiltra_blend) blend;
    decltype(&quiltra_concat) concat;
    decltype(&quiltra_grid) grid;
    decltype(&quiltra_last_error) last_error;
};

const Api kLinked = {quiltra_overlay, quiltra_blend, quiltra_concat, quiltra_grid, quiltra_last_error};

bool load_api(const char *path, Api *api) {
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) return fprintf(stderr, "%s\n", dlerror()), false;
    api->overlay = (decltype(api->overlay))dlsym(h, "quiltra_overlay");
    api->blend = (decltype(api->blend))dlsym(h, "quiltra_blend");
    api->concat = (decltype(api->concat))dlsym(h, "quiltra_concat");
    api->grid = (decltype(api->grid))dlsym(h, "quiltra_grid");
    api->last_error = (decltype(api->last_error))dlsym(h, "quiltra_last_error");
    return api->overlay && api->blend && api->concat && api->grid && api->last_error;
}

int run_op(const Workload &w, const std::vector<std::string> &in, const std::string &out,
           const Api &api = kLinked) {
    std::vector<const char *> p;
    for (const std::string &s : in) p.push_back(s.c_str());
    switch (w.op) {
    case OVERLAY: return api.overlay(p[0], p[1], out.c_str(), 100, 100, 0.7f);
    case BLEND: return api.blend(p[0], p[1], out.c_str(), 0.5f);
    case CONCAT: return api.concat(p.data(), (int)p.size(), out.c_str(), 0);
    case GRID: return api.grid(p.data(), (int)p.size(), out.c_str(), 8, 256);
    }
    return 0;
}

struct Pixels {
    int w = 0, h = 0;
    unsigned char *px = nullptr;
};

// Read whole, decode, free: the loader's unavoidable work for one input.
bool read_decode(const std::string &path, int *w, int *h) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    rewind(f);
    unsigned char *bytes = (unsigned char *)malloc((size_t)size);
    size_t got = fread(bytes, 1, (size_t)size, f);
    fclose(f);
    int n = 0;
    unsigned char *px = got == (size_t)size
        ? stbi_load_from_memory(bytes, (int)size, w, h, &n, 4) : nullptr;
    free(bytes);
    if (!px) return false;
    stbi_image_free(px);
    return true;
}

bool encode(const char *ext, const std::string &out, const Pixels &p) {
    if (!strcmp(ext, "jpg")) return stbi_write_jpg(out.c_str(), p.w, p.h, 4, p.px, 90);
    if (!strcmp(ext, "png")) return stbi_write_png(out.c_str(), p.w, p.h, 4, p.px, p.w * 4);
    return stbi_write_bmp(out.c_str(), p.w, p.h, 4, p.px);
}

// The floor holds each decoded input only as long as the operation must
// at least (the grid streams, so the floor frees each input at once too).
int run_floor(const Workload &w, const std::vector<std::string> &in, const std::string &out,
              const Pixels &result) {
    for (const std::string &s : in) {
        int iw, ih;
        if (!read_decode(s, &iw, &ih)) return 0;
    }
    return encode(w.ext, out, result);
}

// The operation's output pixels, from one run with PNG output.
Pixels reference(const Workload &w, const std::vector<std::string> &in, const std::string &dir) {
    Pixels p;
    std::string ref = dir + "/ref_" + w.name + ".png";
    if (!run_op(w, in, ref)) {
        fprintf(stderr, "%s: %s\n", w.name, quiltra_last_error());
        exit(1);
    }
    int n = 0;
    p.px = stbi_load(ref.c_str(), &p.w, &p.h, &n, 4);
    if (!p.px) exit(1);
    return p;
}

// Peak resident set of this process, from the kernel's high-water mark
// (ru_maxrss would also count the parent's pages from before the exec).
long vm_hwm_kib() {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f))
        if (!strncmp(line, "VmHWM:", 6)) kib = atol(line + 6);
    fclose(f);
    return kib;
}

// Peak resident set of a fresh process running the operation once.
long peak_rss_kib(const char *self, const Workload &w, const char *what, const std::string &dir) {
    std::string cmd = std::string("'") + self + "' --once " + w.name + " " + what + " '" + dir + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    long kib = -1;
    if (fscanf(p, "%ld", &kib) != 1) kib = -1;
    return pclose(p) == 0 ? kib : -1;
}

std::string ms(double s) {
    char b[32];
    if (s >= 1.0) snprintf(b, sizeof b, "%.2f s", s);
    else snprintf(b, sizeof b, "%.0f ms", s * 1e3);
    return b;
}

const Workload *find(const char *name) {
    for (const Workload &w : kWorkloads)
        if (!strcmp(w.name, name)) return &w;
    return nullptr;
}

// The same call on bytes already in memory, answered in memory: what a
// service holding an upload does. The inputs are read once beforehand; the
// result block is freed inside the timing.
int run_memory(const Workload &w, const std::vector<std::vector<unsigned char>> &in) {
    std::vector<quiltra_image> im;
    for (const auto &b : in) im.push_back(quiltra_image{NULL, b.data(), b.size(), 0, 0, 0});
    int format = !strcmp(w.ext, "jpg") ? QUILTRA_JPEG : !strcmp(w.ext, "png") ? QUILTRA_PNG : QUILTRA_BMP;
    quiltra_output out = {NULL, format, NULL, 0, 0, 0};
    int ok = 0;
    switch (w.op) {
    case OVERLAY: ok = quiltra_overlay_ex(&im[0], &im[1], &out, 100, 100, 0.7f, NULL); break;
    case BLEND: ok = quiltra_blend_ex(&im[0], &im[1], &out, 0.5f, NULL); break;
    case CONCAT: ok = quiltra_concat_ex(im.data(), (int)im.size(), &out, 0, NULL); break;
    case GRID: ok = quiltra_grid_ex(im.data(), (int)im.size(), &out, 8, 256, NULL); break;
    }
    quiltra_free(out.data);
    return ok;
}

std::vector<unsigned char> slurp(const std::string &path) {
    std::vector<unsigned char> b;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return b;
    unsigned char buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
}

// W1 and W2 with files against the same calls in memory, alternating run by
// run (which goes first swaps); the ratio is the median of per-run ratios.
void memory_table(const std::string &dir, int runs, const char *only) {
    printf("\n| workload | files | memory | memory / files | CPU-time ratio |\n|---|---|---|---|---|\n");
    for (const Workload &w : kWorkloads) {
        if (strcmp(w.name, "W1") && strcmp(w.name, "W2")) continue;
        if (only && *only && ("," + std::string(only) + ",").find("," + std::string(w.name) + ",") == std::string::npos)
            continue;
        std::vector<std::string> in = inputs_of(w, dir);
        std::vector<std::vector<unsigned char>> bytes;
        for (const std::string &s : in) bytes.push_back(slurp(s));
        std::string out = dir + "/mem_" + w.name + "." + w.ext;
        run_op(w, in, out), run_memory(w, bytes);
        std::vector<double> tf, tm, ratio, cpu;
        for (int r = 0; r < runs; r++) {
            double t[2], c[2];
            for (int k = 0; k < 2; k++) {
                int which = (k + r) % 2;
                double t0 = now(), c0 = cpu_now();
                int ok = which == 0 ? run_op(w, in, out) : run_memory(w, bytes);
                if (!ok) {
                    fprintf(stderr, "%s: %s\n", w.name, quiltra_last_error());
                    exit(1);
                }
                t[which] = now() - t0, c[which] = cpu_now() - c0;
            }
            tf.push_back(t[0]), tm.push_back(t[1]), ratio.push_back(t[1] / t[0]), cpu.push_back(c[1] / c[0]);
        }
        printf("| %s | %s | %s | %.3f | %.3f |\n", w.name, ms(median(tf)).c_str(), ms(median(tm)).c_str(),
               median(ratio), median(cpu));
        fflush(stdout);
        remove(out.c_str());
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && !strcmp(argv[1], "--once")) {
        const Workload *w = find(argv[2]);
        if (!w) return 2;
        std::string dir = argv[4];
        std::vector<std::string> in = inputs_of(*w, dir);
        std::string out = dir + "/once_" + w->name + "." + w->ext;
        int ok;
        if (!strcmp(argv[3], "floor")) {
            // The floor's peak with the output pixels already resident, as
            // an operation's canvas is: the high-water mark is reset after
            // loading them.
            Pixels result;
            int n = 0;
            result.px = stbi_load((dir + "/ref_" + w->name + ".png").c_str(), &result.w, &result.h, &n, 4);
            if (!result.px) return 1;
            FILE *f = fopen("/proc/self/clear_refs", "w");
            if (f) fputs("5", f), fclose(f);
            ok = run_floor(*w, in, out, result);
            stbi_image_free(result.px);
        } else {
            ok = run_op(*w, in, out);
        }
        remove(out.c_str());
        printf("%ld\n", vm_hwm_kib());
        return ok ? 0 : 1;
    }
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: %s WORKLOAD_DIR [RUNS [BASELINE_LIBRARY]]\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    int runs = argc >= 3 ? atoi(argv[2]) : 7;
    Api base;
    bool with_base = argc == 4;
    if (with_base && !load_api(argv[3], &base)) return 1;
    char self[4096] = {0};
    if (readlink("/proc/self/exe", self, sizeof self - 1) < 1) snprintf(self, sizeof self, "%s", argv[0]);
    if (runs < 5) runs = 5;

    if (with_base)
        printf("| workload | floor | baseline | ratio | quiltra | ratio | CPU-time ratio | peak RSS | floor peak RSS |\n"
               "|---|---|---|---|---|---|---|---|---|\n");
    else
        printf("| workload | floor | quiltra | ratio | CPU-time ratio | peak RSS | floor peak RSS |\n"
               "|---|---|---|---|---|---|---|\n");
    fflush(stdout);
    // QUILTRA_BENCH_ONLY: a comma-separated list of workload names to run.
    const char *only = getenv("QUILTRA_BENCH_ONLY");
    for (const Workload &w : kWorkloads) {
        if (only && *only && !(("," + std::string(only) + ",").find("," + std::string(w.name) + ",") != std::string::npos))
            continue;
        std::vector<std::string> in = inputs_of(w, dir);
        Pixels result = reference(w, in, dir);
        std::string out_floor = dir + "/floor_" + w.name + "." + w.ext;
        std::string out_op = dir + "/op_" + w.name + "." + w.ext;
        std::vector<double> tf, to, cf, co, tb;  // wall and CPU times per run
        // One untimed round warms the page cache and the allocator.
        run_floor(w, in, out_floor, result);
        run_op(w, in, out_op);
        if (with_base) run_op(w, in, out_op, base);
        // What ran just before a call changes its cost (the allocator's
        // reuse of freed blocks, pages still mapped), so with a baseline
        // the order swaps every run: baseline, floor, this build, then this
        // build, floor, baseline. Each stands next to the floor and takes
        // either end equally often.
        for (int r = 0; r < runs; r++) {
            double tr[3] = {0, 0, 0}, cr[3] = {0, 0, 0};  // floor, this build, baseline
            bool base_first = r % 2 == 0;
            for (int k = 0; k < 3; k++) {
                int which = k == 1 ? 0 : (k == 0) == base_first ? 2 : 1;
                if (which == 2 && !with_base) continue;
                double t0 = now(), c0 = cpu_now();
                if (which == 0 && !run_floor(w, in, out_floor, result))
                    return fprintf(stderr, "%s: floor failed\n", w.name), 1;
                if (which == 1 && !run_op(w, in, out_op))
                    return fprintf(stderr, "%s: %s\n", w.name, quiltra_last_error()), 1;
                if (which == 2 && !run_op(w, in, out_op, base))
                    return fprintf(stderr, "%s: %s\n", w.name, base.last_error()), 1;
                tr[which] = now() - t0, cr[which] = cpu_now() - c0;
            }
            tf.push_back(tr[0]), to.push_back(tr[1]);
            cf.push_back(cr[0]), co.push_back(cr[1]);
            if (with_base) tb.push_back(tr[2]);
        }
        // Ratios are taken run by run, each against the floor of the same
        // run, and their median reported: slow drifts in the load of
        // a shared machine cancel out.
        std::vector<double> ro, rc, rb;
        for (size_t r = 0; r < tf.size(); r++) {
            ro.push_back(to[r] / tf[r]), rc.push_back(co[r] / cf[r]);
            if (with_base) rb.push_back(tb[r] / tf[r]);
        }
        double f = median(tf), o = median(to);
        long rss = peak_rss_kib(self, w, "op", dir), rss_floor = peak_rss_kib(self, w, "floor", dir);
        remove((dir + "/ref_" + w.name + ".png").c_str());
        auto mib = [](long kib) { return kib < 0 ? std::string("?") : std::to_string((kib + 512) / 1024) + " MiB"; };
        std::string rss_text = mib(rss);
        if (w.op == GRID) {
            // The budget: canvas + largest decoded input + 16 MiB.
            long largest = 0;
            for (const std::string &s : in) {
                int iw = 0, ih = 0, n = 0;
                if (stbi_info(s.c_str(), &iw, &ih, &n)) largest = std::max(largest, (long)iw * ih * 4);
            }
            double budget = ((double)result.w * result.h * 4 + largest) / 1048576.0 + 16;
            char b[64];
            snprintf(b, sizeof b, " (budget %.0f MiB)", budget);
            rss_text += b;
        }
        rss_text += " | " + mib(rss_floor);
        std::string before;
        if (with_base) {
            char b[64];
            snprintf(b, sizeof b, "%s | %.3f | ", ms(median(tb)).c_str(), median(rb));
            before = b;
        }
        printf("| %s %s | %s | %s%s | %.3f | %.3f | %s |\n", w.name, w.title, ms(f).c_str(), before.c_str(),
               ms(o).c_str(), median(ro), median(rc), rss_text.c_str());
        fflush(stdout);
        stbi_image_free(result.px);
        remove(out_floor.c_str());
        remove(out_op.c_str());
    }
    memory_table(dir, runs, only);
    return 0;
}
