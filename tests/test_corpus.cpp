// Every file of the third-party corpus through the loader and an overlay,
// in one process, and every input that ever crashed the library. Prints a
// table of outcomes; the point is that none of them crashes, hangs or trips
// a sanitizer, and that each ends in success or one clean message.
#include "support.h"

#include <ftw.h>

#include <algorithm>
#include <map>

namespace {

class Corpus : public Scratch {
protected:
    std::map<std::string, int> outcomes;
    std::string base, out;

    void SetUp() override {
        Scratch::SetUp();
        base = write_png("base.png", solid(4, 4, 10, 20, 30, 255));
        out = path("out.bmp");
    }

    // Overlays the file onto a small base; returns the outcome's name.
    std::string run(const std::string &file) {
        int ok = quiltra_overlay(base.c_str(), file.c_str(), out.c_str(), 1, 1, 0.5f);
        std::string err = last_error();
        if (ok) {
            EXPECT_EQ(err, "") << file;
            EXPECT_EQ(kind(out), "bmp") << file;
            unlink(out.c_str());
            return "decoded";
        }
        EXPECT_FALSE(exists(out)) << file;
        if (err == "cannot read " + file) return "cannot read";
        if (err == "unsupported image format: " + file) return "unsupported image format";
        std::string head = "cannot decode " + file + " (";
        EXPECT_EQ(err.compare(0, head.size(), head), 0) << err;
        EXPECT_EQ(err.back(), ')') << err;
        if (err.size() <= head.size()) return "?";
        return "cannot decode (" + err.substr(head.size());
    }

    void print_table(const char *title) {
        int total = 0;
        printf("| %s | files |\n|---|---|\n", title);
        for (auto &o : outcomes) printf("| %s | %d |\n", o.first.c_str(), o.second), total += o.second;
        printf("| total | %d |\n", total);
    }
};

TEST_F(Corpus, EveryFileLoadsOrFailsCleanly) {
    // QUILTRA_CORPUS names another copy of the corpus.
    SKIP_WITHOUT_CORPUS("the corpus test");
    std::string dir = corpus_dir();

    // First the order that once crashed a long-lived process: two ordinary
    // JPEGs, then a Motion-JPEG frame without Huffman tables.
    std::string mjpeg = dir + "/jpeg/jpeg-decoder/reftest/mjpeg.jpg";
    for (const char *f : {"/jpeg/libjpeg-turbo/testimgint.jpg", "/jpeg/libjpeg-turbo/testimgfst100.jpg"}) {
        if (exists(dir + f)) run(dir + f);
    }
    if (exists(mjpeg)) {
        EXPECT_EQ(run(mjpeg), "decoded");
    }

    for (const std::string &f : files_under(dir)) outcomes[run(f)]++;
    print_table("corpus outcome");
    EXPECT_GT(outcomes["decoded"], 0);
}

TEST_F(Corpus, CrashersReplay) {
    std::string here = __FILE__;
    std::string dir = here.substr(0, here.rfind('/')) + "/crashers";
    std::vector<std::string> files = files_under(dir);
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const std::string &f) { return f.size() > 3 && f.substr(f.size() - 3) == ".md"; }),
                files.end());
    ASSERT_FALSE(files.empty()) << "no crashers in " << dir;
    for (const std::string &f : files) outcomes[run(f)]++;
    print_table("crasher outcome");
}

}  // namespace
