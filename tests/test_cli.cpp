// The command-line tool, run as a program on fixtures: outputs, lists of
// paths, strict parsing and every exit status.
#include "support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char **environ;

#ifndef QUILTRA_TOOL
#error "QUILTRA_TOOL must name the built tool"
#endif

namespace {

struct Result {
    int status = -1;  // exit status, or -1 when the tool did not exit normally
    std::string out, err;
};

#define VERSION_STR_(x) #x
#define VERSION_STR(x) VERSION_STR_(x)

class Cli : public Scratch {
protected:
    static std::string slurp(const std::string &p) {
        std::vector<uint8_t> b = read_file(p);
        return std::string(b.begin(), b.end());
    }

    // Runs the tool with args, feeding it input on standard input.
    Result tool(const std::vector<std::string> &args, const std::string &input = "") {
        std::string in = write_bytes("stdin.txt", input), out = path("stdout.txt"), err = path("stderr.txt");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char *> argv{const_cast<char *>(QUILTRA_TOOL)};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid;
        Result r;
        int rc = posix_spawn(&pid, QUILTRA_TOOL, &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            ADD_FAILURE() << "cannot run " << QUILTRA_TOOL;
            return r;
        }
        int ws = 0;
        waitpid(pid, &ws, 0);
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    // Three small inputs of different formats and sizes.
    std::string red, blue, green;
    void SetUp() override {
        Scratch::SetUp();
        red = write_png("red.png", solid(3, 2, 255, 0, 0, 255));
        blue = write_bmp("blue.bmp", solid(2, 4, 0, 0, 255, 255));
        green = write_png("green.png", solid(1, 1, 0, 255, 0, 128));
    }
};

TEST_F(Cli, OperationsWriteWhatTheLibraryWrites) {
    // Options before, between and after the positionals.
    Result r = tool({"overlay", "--x", "-1", red, blue, "--opacity=1", path("o.png"), "--y", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    Image im = load(path("o.png"));
    ASSERT_EQ(im.width, 3);
    ASSERT_EQ(im.height, 5);
    EXPECT_PIXEL(im, 0, 1, 0, 0, 255, 255);
    EXPECT_PIXEL(im, 1, 1, 255, 0, 0, 255);
    EXPECT_PIXEL(im, 0, 4, 0, 0, 255, 255);
    EXPECT_PIXEL(im, 1, 4, 0, 0, 0, 0);

    ASSERT_EQ(tool({"blend", red, blue, path("b.png")}).status, 0);  // alpha 0.5 by default
    im = load(path("b.png"));
    ASSERT_EQ(im.width, 3);
    EXPECT_PIXEL(im, 0, 0, 128, 0, 128, 255);
    EXPECT_PIXEL(im, 2, 0, 128, 0, 0, 128);

    ASSERT_EQ(tool({"blend", "--alpha", "0.25", red, blue, path("b.png")}).status, 0);
    EXPECT_PIXEL(load(path("b.png")), 0, 0, 191, 0, 64, 255);

    ASSERT_EQ(tool({"concat", path("c.png"), red, blue, green}).status, 0);
    im = load(path("c.png"));
    EXPECT_EQ(im.width, 6);
    EXPECT_EQ(im.height, 4);
    ASSERT_EQ(tool({"concat", path("c.bmp"), red, "--vertical", blue, green}).status, 0);
    im = load(path("c.bmp"));
    EXPECT_EQ(im.width, 3);
    EXPECT_EQ(im.height, 7);
    EXPECT_PIXEL(im, 0, 6, 0, 255, 0, 128);

    // grid: 4 columns of 256 by default
    ASSERT_EQ(tool({"grid", path("g.png"), red, blue}).status, 0);
    im = load(path("g.png"));
    EXPECT_EQ(im.width, 1024);
    EXPECT_EQ(im.height, 256);
    ASSERT_EQ(tool({"grid", "--cell", "4", path("g.png"), red, blue, green, "--columns", "2"}).status, 0);
    im = load(path("g.png"));
    EXPECT_EQ(im.width, 8);
    EXPECT_EQ(im.height, 8);
    EXPECT_PIXEL(im, 5, 0, 0, 0, 255, 255);  // blue sits at offset (1, 0) of cell 1
}

TEST_F(Cli, ListsFromFilesAndStandardInput) {
    // Paths are kept byte for byte: spaces, a trailing blank, a byte that is
    // not UTF-8; only \n or \r\n ends a line, and empty lines are skipped.
    std::string odd = path("a name \xff ");
    ASSERT_EQ(rename(blue.c_str(), odd.c_str()), 0);
    write_bytes("list.txt", "\n" + odd + "\r\n\r\n" + green + "\n");
    Result r = tool({"concat", path("c.png"), red, "@" + path("list.txt"), "-"}, red + "\n\n" + green);
    ASSERT_EQ(r.status, 0) << r.err;
    Image im = load(path("c.png"));
    ASSERT_EQ(im.width, 3 + 2 + 1 + 3 + 1);  // red, odd (blue), green, red, green: in order
    EXPECT_PIXEL(im, 3, 3, 0, 0, 255, 255);
    EXPECT_PIXEL(im, 5, 0, 0, 255, 0, 128);
    EXPECT_PIXEL(im, 6, 0, 255, 0, 0, 255);
    EXPECT_PIXEL(im, 9, 0, 0, 255, 0, 128);

    // A \r that does not end a line belongs to the path.
    write_bytes("cr.txt", green + "\r");
    r = tool({"concat", path("c.png"), "@" + path("cr.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quiltra: cannot read " + green + "\r\n");

    // Thousands of inputs, far beyond what a command line holds.
    std::string many;
    for (int i = 0; i < 5000; i++) many += green + "\n";
    r = tool({"grid", path("g.png"), "-", "--columns", "100", "--cell", "1"}, many);
    ASSERT_EQ(r.status, 0) << r.err;
    im = load(path("g.png"));
    EXPECT_EQ(im.width, 100);
    EXPECT_EQ(im.height, 50);
    EXPECT_PIXEL(im, 99, 49, 0, 255, 0, 128);
}

TEST_F(Cli, LibraryFailuresExitOneWithTheLibraryText) {
    std::string missing = path("missing.png"), nodir = path("no/such/dir/out.png");
    write_bytes("empty.txt", "");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"overlay", missing, red, path("o.png")}, "cannot read " + missing},
        {{"blend", red, red, nodir}, "blend: cannot write " + nodir},
        {{"concat", nodir, red}, "concat: cannot write " + nodir},
        {{"concat", path("o.png"), "@" + path("empty.txt")}, "concat: count must be >= 1"},
        {{"grid", path("o.png"), red, "--columns", "0"}, "grid: columns must be >= 1"},
        {{"grid", path("o.png"), red, "--cell", "-5"}, "grid: cell_size must be > 0"},
        {{"grid", path("o.png"), red, missing, "--cell", "8"}, "cannot read " + missing},
    };
    for (const Case &c : cases) {
        Result r = tool(c.args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, "quiltra: " + c.err + "\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(exists(path("o.png")));

    // A list that cannot be read fails the job before the library runs.
    Result r = tool({"grid", path("o.png"), "@" + missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("quiltra: cannot read " + missing + ": ", 0), 0u) << r.err;
    write_bytes("nul.txt", red + "\n" + std::string("x\0y\n", 4));
    r = tool({"grid", path("o.png"), "@" + path("nul.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("line 2"), std::string::npos) << r.err;
}

// Under a file-size limit the tool is not killed by SIGXFSZ: it ignores the
// signal, so the write fails with EFBIG and is reported, and no temporary
// file is left.
TEST_F(Cli, FileSizeLimitIsAReportedFailure) {
    std::string big = write_png("big.png", pattern(300, 200)), out = path("o.bmp");
    std::vector<std::string> before = list_dir(dir);
    struct rlimit saved, small;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    small = saved;
    small.rlim_cur = 8192;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    Result r = tool({"blend", big, big, out});  // inherits the limit
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_EQ(r.status, 1) << "killed by a signal when -1";
    std::string want = "quiltra: blend: cannot write " + out;
    EXPECT_EQ(r.err.substr(0, want.size()), want) << r.err;
    std::vector<std::string> after = list_dir(dir), left;
    for (const std::string &n : after)
        if (std::find(before.begin(), before.end(), n) == before.end() && n != "stdin.txt" &&
            n != "stdout.txt" && n != "stderr.txt")
            left.push_back(n);
    EXPECT_TRUE(left.empty()) << left[0];
}

TEST_F(Cli, UsageErrorsExitTwoAndNameTheArgument) {
    std::string o = path("o.png");
    struct Case {
        std::vector<std::string> args;
        std::string names;  // the part of the message that points at the fault
    } cases[] = {
        {{}, "missing COMMAND"},
        {{"paste", red}, "unknown command 'paste'"},
        {{"overlay", red, red, o, "--z", "1"}, "unknown option '--z'"},
        {{"overlay", red, red, o, "-x", "1"}, "unknown option '-x'"},
        {{"blend", red, red, o, "--x", "1"}, "unknown option '--x'"},
        {{"overlay", red, red, o, "--x", "12abc"}, "--x: '12abc'"},
        {{"overlay", red, red, o, "--y", "1e99"}, "--y: '1e99'"},
        {{"overlay", red, red, o, "--x", "2147483648"}, "--x: '2147483648'"},
        {{"overlay", red, red, o, "--x", "-99999999999999999999"}, "--x: '-99999999999999999999'"},
        {{"overlay", red, red, o, "--x="}, "--x: ''"},
        {{"overlay", red, red, o, "--x", " 3"}, "--x: ' 3'"},
        {{"overlay", red, red, o, "--x"}, "--x needs a value"},
        {{"overlay", red, red, o, "--opacity", "0.5x"}, "--opacity: '0.5x'"},
        {{"overlay", red, red, o, "--opacity", "nan"}, "--opacity: 'nan'"},
        {{"blend", red, red, o, "--alpha", "-inf"}, "--alpha: '-inf'"},
        {{"blend", red, red, o, "--alpha", "1e99"}, "--alpha: '1e99'"},
        {{"grid", o, red, "--columns", "4.0"}, "--columns: '4.0'"},
        {{"grid", o, red, "--cell", "0x10"}, "--cell: '0x10'"},
        {{"concat", o, red, "--vertical=1"}, "--vertical takes no value"},
        {{"overlay", red, red}, "expected 3 paths, got 2"},
        {{"blend", red, red, o, o}, "expected 3 paths, got 4"},
        {{"concat", o}, "expected OUT and at least one IMAGE"},
        {{"grid"}, "expected OUT and at least one IMAGE"},
        {{"grid", o, "-", red, "-"}, "'-' may be given only once"},
    };
    for (const Case &c : cases) {
        Result r = tool(c.args);
        EXPECT_EQ(r.status, 2) << c.names;
        EXPECT_EQ(r.err.rfind("quiltra: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.names), std::string::npos) << "want \"" << c.names << "\" in:\n" << r.err;
        EXPECT_NE(r.err.find("usage: quiltra"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(exists(o));

    // Accepted spellings: '+', negative offsets, '--' before a path that
    // starts with '-', hexadecimal and exponent floats.
    std::string dash = path("-x.png");
    ASSERT_EQ(rename(red.c_str(), dash.c_str()), 0);
    Result r = tool({"overlay", "--x=+1", "--y", "-1", "--opacity", "5e-1", "--", dash, dash, o});
    EXPECT_EQ(r.status, 0) << r.err;
    r = tool({"blend", "--alpha", "0x1p-1", "--", dash, dash, o});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Cli, HelpAndVersion) {
    const char *commands[] = {"overlay", "blend", "concat", "grid"};
    for (const char *cmd : commands) {
        Result r = tool({cmd, "--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind(std::string("usage: quiltra ") + cmd, 0), 0u) << r.out;
        EXPECT_NE(r.out.find("example"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    Result r = tool({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char *cmd : commands) EXPECT_NE(r.out.find(cmd), std::string::npos);
    r = tool({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "quiltra " VERSION_STR(QUILTRA_VERSION_MAJOR) "." VERSION_STR(
                         QUILTRA_VERSION_MINOR) "." VERSION_STR(QUILTRA_VERSION_PATCH) "\n");
}

}  // namespace
