// measure_grid_memory: peak resident memory of one contact sheet, beside
// what holding every decoded input at once would take.
//
//   g++ -O2 -std=c++17 -Iinclude bench/measure_grid_memory.cpp build/libquiltra.so
//       -Wl,-rpath,"$PWD/build" -o build/measure_grid_memory       (one line)
//   build/measure_grid_memory /tmp/sheet-inputs [count width height columns cell]
//
// Inputs (noisy gradients, JPEG quality 90) are generated into the folder in
// a child process, and each measurement runs in a child of its own, so that
// every peak (getrusage RUSAGE_CHILDREN would mix them) is read by the child
// itself from ru_maxrss.
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quiltra.h"

static long peak_kib(void) {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;  // KiB on Linux
}

static std::string input_path(const std::string &dir, int i) {
    return dir + "/in" + std::to_string(i) + ".jpg";
}

static int make_inputs(const std::string &dir, int count, int w, int h) {
    std::vector<unsigned char> px((size_t)w * h * 4);
    uint32_t seed = 2463534242u;
    for (int i = 0; i < count; i++) {
        if (access(input_path(dir, i).c_str(), R_OK) == 0) continue;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
                unsigned char *p = &px[((size_t)y * w + x) * 4];
                p[0] = (unsigned char)(x * 255 / w + (seed & 31));
                p[1] = (unsigned char)(y * 255 / h + (seed >> 8 & 31));
                p[2] = (unsigned char)(i * 4 + (seed >> 16 & 31));
                p[3] = 255;
            }
        if (!stbi_write_jpg(input_path(dir, i).c_str(), w, h, 4, px.data(), 90)) return 0;
    }
    return 1;
}

// Runs fn in a child process; the child prints its own peak.
template <class F> static int in_child(F fn) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = fn();
        fflush(stdout);
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s DIR [count width height columns cell]\n"
                        "  e.g. %s /tmp/sheet-inputs 64 1920 1080 8 256\n", argv[0], argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    int count = argc > 2 ? atoi(argv[2]) : 64, w = argc > 3 ? atoi(argv[3]) : 1920;
    int h = argc > 4 ? atoi(argv[4]) : 1080, columns = argc > 5 ? atoi(argv[5]) : 8;
    int cell = argc > 6 ? atoi(argv[6]) : 256;
    mkdir(dir.c_str(), 0755);
    if (in_child([&] { return make_inputs(dir, count, w, h) ? 0 : 1; }) != 0) {
        fprintf(stderr, "cannot write inputs into %s\n", dir.c_str());
        return 1;
    }
    std::vector<std::string> names;
    for (int i = 0; i < count; i++) names.push_back(input_path(dir, i));
    std::vector<const char *> list;
    for (const std::string &n : names) list.push_back(n.c_str());

    int rows = (count + columns - 1) / columns;
    double mib = 1024.0 * 1024.0;
    printf("%d inputs of %d x %d, %d columns of %d-pixel cells\n", count, w, h, columns, cell);
    printf("canvas %d x %d x 4 = %.1f MiB; one decoded input %.1f MiB; all decoded inputs %.1f MiB\n",
           columns * cell, rows * cell, (double)columns * cell * rows * cell * 4 / mib,
           (double)w * h * 4 / mib, (double)w * h * 4 * count / mib);

    int rc = in_child([&] {
        long before = peak_kib();
        std::string out = dir + "/sheet.png";
        int ok = quiltra_grid(list.data(), count, out.c_str(), columns, cell);
        long after = peak_kib();
        if (!ok) return fprintf(stderr, "grid failed: %s\n", quiltra_last_error()), 1;
        printf("quiltra_grid peak RSS: %.1f MiB (%.1f MiB before the call)\n", after / 1024.0, before / 1024.0);
        return 0;
    });
    // For comparison: every input decoded and held at once, nothing else.
    rc |= in_child([&] {
        long before = peak_kib();
        std::vector<unsigned char *> held;
        for (const char *n : list) {
            int x, y, c;
            held.push_back(stbi_load(n, &x, &y, &c, 4));
            if (!held.back()) return 1;
            for (size_t i = 0; i < (size_t)x * y * 4; i += 4096) held.back()[i] ^= 1;  // keep it resident
        }
        printf("all inputs held at once: peak RSS %.1f MiB (%.1f MiB before)\n", peak_kib() / 1024.0, before / 1024.0);
        for (unsigned char *p : held) stbi_image_free(p);
        return 0;
    });
    return rc;
}
