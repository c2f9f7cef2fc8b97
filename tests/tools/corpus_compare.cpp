// corpus_compare: decodes every JPEG, PNG and BMP file under a folder twice,
// once with a plain copy of the codec compiled into this program (in a
// child process, since the plain codec crashes on some files) and once
// through the library (quiltra_concat of the one image into a PNG, which is
// then read back), and reports every file whose outcome or pixels differ.
// Not part of the test suite. Build and run from the repository root:
//
//   g++ -std=c++17 -O2 -Iinclude tests/tools/corpus_compare.cpp \
//       -Lbuild -lquiltra -Wl,-rpath,$PWD/build -o build/corpus_compare
//   build/corpus_compare ../shared/corpus
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_image.h>

#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "quiltra.h"

// The setting belongs to the library's writer, so changing it here affects the PNG that
// quiltra_concat writes.
extern "C" int stbi_write_png_compression_level;  // exported by the library

// Status starts at 0, so a decode that stops early counts as refused. On success px holds w x h x
// 4 bytes, four channels whatever the file had.
struct Decoded {
    int status = 0;  // 1 decoded, 0 refused, -N killed by signal N
    int w = 0, h = 0;
    std::string why;
    std::vector<unsigned char> px;
};

// Global because nftw passes its callback no context pointer.
static std::vector<std::string> s_files;

// Picks files by their leading bytes, not their extension. Returning 0 even for a file that cannot
// be opened keeps the walk going, since nftw stops on any other value.
static int collect(const char *path, const struct stat *, int type, struct FTW *) {
    if (type != FTW_F) return 0;
    FILE *f = fopen(path, "rb");
    if (!f) return 0;
    unsigned char b[8] = {0};
    size_t n = fread(b, 1, 8, f);
    fclose(f);
    bool image = (n >= 2 && b[0] == 0xFF && b[1] == 0xD8) ||
                 (n >= 8 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') ||
                 (n >= 2 && b[0] == 'B' && b[1] == 'M');
    if (image) s_files.push_back(path);
    return 0;
}

// A pipe may deliver fewer bytes than asked for, hence the loop. False means the data ended or
// failed before n bytes; n of 0 succeeds at once.
static bool read_all(int fd, void *p, size_t n) {
    unsigned char *c = (unsigned char *)p;
    while (n) {
        ssize_t r = read(fd, c, n);
        if (r <= 0) return false;
        c += r, n -= (size_t)r;
    }
    return true;
}

static void write_all(int fd, const void *p, size_t n) {
    const unsigned char *c = (const unsigned char *)p;
    while (n) {
        ssize_t r = write(fd, c, n);
        // Runs only in the forked child; _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        if (r <= 0) _exit(3);
        c += r, n -= (size_t)r;
    }
}

// The plain codec, in a child: a crash or hang there is an outcome.
static Decoded plain_decode(const std::string &path) {
    // The child sends an int ok, then either w, h and the pixels, or a 64-byte reason. A message
    // cut short leaves status at 0.
    Decoded d;
    int fds[2];
    if (pipe(fds) != 0) abort();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // A decode still running after 30 seconds is killed by SIGALRM and so reported like a
        // crash.
        alarm(30);
        int w = 0, h = 0, n = 0;
        unsigned char *px = stbi_load(path.c_str(), &w, &h, &n, 4);
        int ok = px != NULL;
        write_all(fds[1], &ok, sizeof ok);
        if (ok) {
            write_all(fds[1], &w, sizeof w);
            write_all(fds[1], &h, sizeof h);
            write_all(fds[1], px, (size_t)w * h * 4);
        } else {
            const char *why = stbi_failure_reason();
            char buf[64] = {0};
            snprintf(buf, sizeof buf, "%s", why ? why : "?");
            write_all(fds[1], buf, sizeof buf);
        }
        _exit(0);
    }
    // While the parent held this end open, a dead child would never show as end of file and
    // read_all would block.
    close(fds[1]);
    int ok = 0;
    // Read before waitpid: an image larger than the pipe's buffer blocks the child in write until
    // the parent drains it.
    if (read_all(fds[0], &ok, sizeof ok)) {
        if (ok && read_all(fds[0], &d.w, sizeof d.w) && read_all(fds[0], &d.h, sizeof d.h)) {
            d.px.resize((size_t)d.w * d.h * 4);
            if (read_all(fds[0], d.px.data(), d.px.size())) d.status = 1;
        } else if (!ok) {
            char buf[64];
            if (read_all(fds[0], buf, sizeof buf)) d.why = buf;
        }
    }
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // A death by signal overrides whatever was read, so a segmentation fault (11) gives -11.
    if (WIFSIGNALED(st)) d.status = -WTERMSIG(st), d.why = strsignal(WTERMSIG(st));
    return d;
}

static Decoded library_decode(const std::string &path, const std::string &out) {
    Decoded d;
    const char *list[1] = {path.c_str()};
    if (!quiltra_concat(list, 1, out.c_str(), 0)) {
        d.why = quiltra_last_error();
        // Here w and h stay 0 and px stays empty, which main checks for separately.
        if (d.why == "concat: empty result") d.status = 1;  // a side of 0
        return d;
    }
    int n = 0;
    unsigned char *px = stbi_load(out.c_str(), &d.w, &d.h, &n, 4);
    if (!px) return d.why = "output unreadable", d;
    d.px.assign(px, px + (size_t)d.w * d.h * 4);
    stbi_image_free(px);
    d.status = 1;
    return d;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    // At most 16 directories are held open at once. FTW_PHYS reports symbolic links as links, so
    // collect skips them.
    nftw(argv[1], collect, 16, FTW_PHYS);
    std::sort(s_files.begin(), s_files.end());
    // The level changes the size and speed of the intermediate PNG, not its pixels.
    stbi_write_png_compression_level = 1;
    char tmpl[] = "/tmp/corpus-compare-XXXXXX";
    if (!mkdtemp(tmpl)) return 2;
    std::string out = std::string(tmpl) + "/out.png";

    std::map<std::string, int> counts, reasons;
    std::vector<std::string> notes;
    for (const std::string &f : s_files) {
        Decoded a = plain_decode(f), b = library_decode(f, out);
        std::string kind;
        if (a.status == 1 && b.status == 1) {
            // The plain decoder may report 0 x 5 where the library side has 0 x 0, so comparing
            // sides would call two empty images different.
            bool empty = b.px.empty() && (a.w == 0 || a.h == 0);
            if (empty || (a.w == b.w && a.h == b.h && a.px == b.px)) {
                kind = "decoded, identical";
            } else {
                kind = "decoded, DIFFERENT";
                notes.push_back(kind + ": " + f);
            }
        } else if (a.status == 1) {
            kind = "rejected, plain decoded";
            notes.push_back(kind + ": " + f + " -- " + b.why);
        } else if (b.status == 1) {
            kind = a.status < 0 ? "decoded, plain crashed" : "decoded, plain rejected";
            notes.push_back(kind + ": " + f + " -- plain: " + a.why);
        } else {
            kind = a.status < 0 ? "rejected, plain crashed" : "rejected, plain rejected";
            if (a.status < 0) notes.push_back(kind + ": " + f + " -- " + b.why);
        }
        counts[kind]++;
        if (b.status != 1) {
            // Groups by the text in the last parentheses: with " (" at 10 and ")" at 20, the 8
            // characters from 12. Without them the first word serves, so "output unreadable"
            // counts as "output".
            size_t open = b.why.rfind(" ("), close = b.why.rfind(')');
            std::string r = open != std::string::npos && close > open
                ? b.why.substr(open + 2, close - open - 2) : b.why.substr(0, b.why.find(' '));
            reasons[r]++;
        }
    }
    unlink(out.c_str());
    rmdir(tmpl);
    printf("| outcome | files |\n|---|---|\n");
    for (auto &c : counts) printf("| %s | %d |\n", c.first.c_str(), c.second);
    printf("| total | %zu |\n\n", s_files.size());
    printf("| library's reason for rejecting | files |\n|---|---|\n");
    for (auto &r : reasons) printf("| %s | %d |\n", r.first.c_str(), r.second);
    printf("\n");
    for (auto &n : notes) printf("%s\n", n.c_str());
    // Only differing pixels or sizes give 1; files that just one side decoded are listed but still
    // exit 0.
    return counts.count("decoded, DIFFERENT") ? 1 : 0;
}
