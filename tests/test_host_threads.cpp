// Operations on eight threads at once, each with its own files: outputs
// stay byte-identical to a single-threaded run, and each thread reads the
// message of its own last call. Run under ThreadSanitizer by
// scripts/run_tests.sh.
#include "support.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// All threads wait here until the last one arrives; reusable.
class Barrier {
public:
    explicit Barrier(int n) : n_(n) {}
    void wait() {
        std::unique_lock<std::mutex> lock(m_);
        int round = round_;
        if (++arrived_ == n_) {
            arrived_ = 0;
            round_++;
            cv_.notify_all();
        } else {
            cv_.wait(lock, [&] { return round_ != round; });
        }
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int n_, arrived_ = 0, round_ = 0;
};

const char *const op_names[] = {"overlay", "blend", "concat", "grid"};

int run_op(int op, const std::string &a, const std::string &b, const std::string &out) {
    const char *list[] = {a.c_str(), b.c_str()};
    switch (op) {
        case 0: return quiltra_overlay(a.c_str(), b.c_str(), out.c_str(), 2, 3, 0.75f);
        case 1: return quiltra_blend(a.c_str(), b.c_str(), out.c_str(), 0.5f);
        case 2: return quiltra_concat(list, 2, out.c_str(), 1);
        default: return quiltra_grid(list, 2, out.c_str(), 2, 6);
    }
}

}  // namespace

using HostThreads = Scratch;

TEST_F(HostThreads, EightAtOnceEachWithItsOwnFilesAndMessage) {
    const int kThreads = 8, kRounds = 12;
    std::vector<std::string> a(kThreads), b(kThreads);
    std::vector<std::vector<std::vector<uint8_t>>> want(kThreads);
    for (int t = 0; t < kThreads; t++) {
        a[t] = write_png("a" + std::to_string(t) + ".png", pattern(8 + t, 6));
        b[t] = t % 2 ? write_bmp("b" + std::to_string(t) + ".bmp", pattern(5, 7 + t))
                     : write_jpg("b" + std::to_string(t) + ".jpg", pattern(5, 7 + t));
        for (int op = 0; op < 4; op++) {
            std::string out = path("ref.png");
            ASSERT_EQ(run_op(op, a[t], b[t], out), 1) << last_error();
            want[t].push_back(read_file(out));
        }
    }

    Barrier barrier(kThreads);
    std::vector<std::vector<std::string>> problems(kThreads);
    std::vector<const char *> text(kThreads);
    auto work = [&](int t) {
        text[t] = quiltra_last_error();
        for (int round = 0; round < kRounds; round++) {
            int op = (round + t) % 4;
            std::string tag = std::to_string(t) + "-" + std::to_string(round);
            std::string out = path("out" + tag + ".png"), expect;
            int ok;
            switch ((round + t) % 3) {
                case 0:  // succeeds
                    ok = run_op(op, a[t], b[t], out);
                    if (ok != 1) problems[t].push_back(tag + " failed: " + last_error());
                    else if (read_file(out) != want[t][op]) problems[t].push_back(tag + ": other bytes");
                    break;
                case 1:  // an input is missing
                    expect = "cannot read " + path("missing" + tag + ".png");
                    ok = run_op(op, a[t], path("missing" + tag + ".png"), out);
                    break;
                default:  // the output cannot be written
                    out = path("none/out" + tag + ".png");
                    expect = std::string(op_names[op]) + ": cannot write " + out;
                    ok = run_op(op, a[t], b[t], out);
                    break;
            }
            if (!expect.empty() && ok != 0) problems[t].push_back(tag + " succeeded");
            // Every thread has now set its text; none may see another's.
            barrier.wait();
            if (last_error() != expect) problems[t].push_back(tag + " reads \"" + last_error() + "\"");
            barrier.wait();
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) threads.emplace_back(work, t);
    for (std::thread &th : threads) th.join();

    for (int t = 0; t < kThreads; t++) {
        for (const std::string &p : problems[t]) ADD_FAILURE() << "thread " << t << ": " << p;
        for (int u = 0; u < t; u++) EXPECT_NE(text[t], text[u]) << "threads share one error text";
    }
}

// Sixteen threads writing one output path over and over: another writer's
// rename replacing the file between this call's looks at it must not fail
// the call (the last rename wins), no reader ever sees a torn file, and no
// temporary file is left.
TEST_F(HostThreads, SixteenWritersToOnePath) {
    const int kThreads = 16;
#if defined(__SANITIZE_THREAD__)
    const int kCalls = 100;
#else
    const int kCalls = 250;
#endif
    std::vector<std::string> in(kThreads);
    std::vector<std::vector<uint8_t>> want(kThreads);
    for (int t = 0; t < kThreads; t++) {
        in[t] = write_png("in" + std::to_string(t) + ".png", pattern(4 + t, 3));
        const char *list[] = {in[t].c_str()};
        ASSERT_EQ(quiltra_concat(list, 1, path("ref.png").c_str(), 0), 1) << last_error();
        want[t] = read_file(path("ref.png"));
    }
    unlink(path("ref.png").c_str());
    const std::string out = path("out.png");
    std::vector<int> failures(kThreads, 0), torn(kThreads, 0);
    std::vector<std::string> first(kThreads);
    auto work = [&](int t) {
        const char *list[] = {in[t].c_str()};
        for (int i = 0; i < kCalls; i++) {
            if (quiltra_concat(list, 1, out.c_str(), 0) != 1) {
                if (!failures[t]++) first[t] = last_error();
            }
            // Whatever is there now is some writer's whole file.
            std::vector<uint8_t> now = read_file(out);
            if (std::find(want.begin(), want.end(), now) == want.end()) torn[t]++;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) threads.emplace_back(work, t);
    for (std::thread &th : threads) th.join();
    int failed = 0, bad = 0;
    for (int t = 0; t < kThreads; t++) {
        failed += failures[t], bad += torn[t];
        if (failures[t]) ADD_FAILURE() << "thread " << t << ": " << failures[t] << " failures, first: " << first[t];
    }
    EXPECT_EQ(failed, 0) << "of " << kThreads * kCalls << " calls";
    EXPECT_EQ(bad, 0) << "torn or foreign files read";
    std::vector<std::string> names = list_dir(dir);
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string &n) { return n[0] == '.'; }), 0)
        << "temporary files left";
}

// Two threads encoding the same pixels with different per-call JPEG quality
// and PNG effort, in memory: each always gets the bytes of its own
// settings, and the process-wide level is never touched.
TEST_F(HostThreads, TwoWithDifferentEncoderSettings) {
    Image im = pattern(40, 30);
    quiltra_image in = {NULL, im.pixels.data(), im.pixels.size(), im.width, im.height, 0};
    auto encode = [&](int format, int quality, int effort) {
        quiltra_options o{};
        o.size = sizeof o, o.jpeg_quality = quality, o.png_effort = effort;
        quiltra_output out = {NULL, format, NULL, 0, 0, 0};
        std::vector<uint8_t> bytes;
        if (quiltra_concat_ex(&in, 1, &out, 0, &o)) bytes.assign((uint8_t *)out.data, (uint8_t *)out.data + out.size);
        quiltra_free(out.data);
        return bytes;
    };
    const int settings[2][2] = {{30, 5}, {95, 16}};
    std::vector<uint8_t> want[2][2];
    for (int t = 0; t < 2; t++) {
        want[t][0] = encode(QUILTRA_JPEG, settings[t][0], 0);
        want[t][1] = encode(QUILTRA_PNG, 0, settings[t][1]);
        ASSERT_FALSE(want[t][0].empty() || want[t][1].empty()) << last_error();
    }
    ASSERT_NE(want[0][0], want[1][0]);
    ASSERT_NE(want[0][1], want[1][1]);
    int level = stbi_write_png_compression_level;
    Barrier barrier(2);
    std::vector<std::string> problems[2];
    auto work = [&](int t) {
        for (int round = 0; round < 20; round++) {
            barrier.wait();
            if (encode(QUILTRA_JPEG, settings[t][0], 0) != want[t][0]) problems[t].push_back("jpeg round " + std::to_string(round));
            if (encode(QUILTRA_PNG, 0, settings[t][1]) != want[t][1]) problems[t].push_back("png round " + std::to_string(round));
        }
    };
    std::thread a(work, 0), b(work, 1);
    a.join(), b.join();
    for (int t = 0; t < 2; t++)
        for (const std::string &p : problems[t]) ADD_FAILURE() << "thread " << t << ": " << p;
    EXPECT_EQ(stbi_write_png_compression_level, level);
}
