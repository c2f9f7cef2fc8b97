// The command-line tool, run as a program on fixtures: outputs, lists of
// paths, strict parsing and every exit status.
#include "support.h"
#include "tiny_font.h"

#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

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

    // Runs the tool with args, feeding it input on standard input, or the
    // file in_file; standard output goes to out_file when one is named.
    Result tool(const std::vector<std::string> &args, const std::string &input = "",
                const std::string &in_file = "", const std::string &out_file = "") {
        std::string in = in_file.empty() ? write_bytes("stdin.txt", input) : in_file;
        std::string out = path("stdout.txt"), err = path("stderr.txt");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_file.empty() ? out.c_str() : out_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
        r.out = out_file.empty() ? slurp(out) : "";
        r.err = slurp(err);
        return r;
    }

    // The same jobs through the library, for byte comparisons: inputs by
    // path, output to a file or memory, and options.
    static quiltra_image file(const std::string &p) {
        quiltra_image im{};
        im.path = p.c_str();
        return im;
    }
    static quiltra_options options(int quality, uint32_t background = 0, int flatten = 0, int durable = 0) {
        quiltra_options o{};
        o.size = sizeof o;
        o.jpeg_quality = quality, o.background = background, o.flatten = flatten, o.durable = durable;
        return o;
    }
    using Call = std::function<int(quiltra_output *)>;
    // Runs call with a file output at p (format 0: the library's own choice)
    // and returns the written bytes.
    std::string library_file(const std::string &p, const Call &call, int format = 0) {
        quiltra_output out{};
        out.path = p.c_str();
        out.format = format;
        EXPECT_EQ(call(&out), 1) << last_error();
        return slurp(p);
    }
    // The same with a memory output, as standard output is.
    std::string library_memory(const Call &call, int format = 0) {
        quiltra_output out{};
        out.format = format;
        EXPECT_EQ(call(&out), 1) << last_error();
        std::string bytes((const char *)out.data, out.size);
        quiltra_free(out.data);
        return bytes;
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

    ASSERT_EQ(tool({"concat", red, blue, green, "-o", path("c.png")}).status, 0);
    im = load(path("c.png"));
    EXPECT_EQ(im.width, 6);
    EXPECT_EQ(im.height, 4);
    ASSERT_EQ(tool({"concat", red, "--vertical", blue, green, "-o", path("c.bmp")}).status, 0);
    im = load(path("c.bmp"));
    EXPECT_EQ(im.width, 3);
    EXPECT_EQ(im.height, 7);
    EXPECT_PIXEL(im, 0, 6, 0, 255, 0, 128);

    // grid: 4 columns of 256 by default
    ASSERT_EQ(tool({"grid", red, blue, "-o", path("g.png")}).status, 0);
    im = load(path("g.png"));
    EXPECT_EQ(im.width, 1024);
    EXPECT_EQ(im.height, 256);
    ASSERT_EQ(tool({"grid", "--cell", "4", "-o", path("g.png"), red, blue, green, "--columns", "2"}).status, 0);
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
    Result r = tool({"concat", red, "@" + path("list.txt"), "-", "-o", path("c.png")}, red + "\n\n" + green);
    ASSERT_EQ(r.status, 0) << r.err;
    Image im = load(path("c.png"));
    ASSERT_EQ(im.width, 3 + 2 + 1 + 3 + 1);  // red, odd (blue), green, red, green: in order
    EXPECT_PIXEL(im, 3, 3, 0, 0, 255, 255);
    EXPECT_PIXEL(im, 5, 0, 0, 255, 0, 128);
    EXPECT_PIXEL(im, 6, 0, 255, 0, 0, 255);
    EXPECT_PIXEL(im, 9, 0, 0, 255, 0, 128);

    // A \r that does not end a line belongs to the path.
    write_bytes("cr.txt", green + "\r");
    r = tool({"concat", "@" + path("cr.txt"), "-o", path("c.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quiltra: cannot read " + green + "\r: No such file or directory\n");

    // Thousands of inputs, far beyond what a command line holds.
    std::string many;
    for (int i = 0; i < 5000; i++) many += green + "\n";
    r = tool({"grid", "-", "--columns", "100", "--cell", "1", "-o", path("g.png")}, many);
    ASSERT_EQ(r.status, 0) << r.err;
    im = load(path("g.png"));
    EXPECT_EQ(im.width, 100);
    EXPECT_EQ(im.height, 50);
    EXPECT_PIXEL(im, 99, 49, 0, 255, 0, 128);
}

TEST_F(Cli, LibraryFailuresExitOneWithTheLibraryText) {
    // The library's text, then the system's reason when it gave one.
    std::string missing = path("missing.png"), nodir = path("no/such/dir/out.png");
    const std::string enoent = ": No such file or directory";
    write_bytes("empty.txt", "");
    std::string text = write_bytes("text.txt", "not an image");
    struct Case {
        std::vector<std::string> args;
        std::string err;
        std::string in_file = "", out_file = "";  // standard input and output, when not the defaults
    } cases[] = {
        {{"overlay", missing, red, path("o.png")}, "cannot read " + missing + enoent},
        {{"blend", red, red, nodir}, "blend: cannot write " + nodir + enoent},
        {{"concat", red, "-o", nodir}, "concat: cannot write " + nodir + enoent},
        {{"concat", "@" + path("empty.txt"), "-o", path("o.png")}, "concat: count must be >= 1"},
        {{"grid", red, missing, "--cell", "8", "-o", path("o.png")}, "cannot read " + missing + enoent},
        // Images on standard input and output.
        {{"overlay", "-", red, path("o.png")}, "cannot read standard input: Is a directory", dir},
        {{"blend", red, "-", path("o.png")}, "cannot read standard input: it is empty", path("empty.txt")},
        {{"overlay", red, "-", path("o.png")}, "unsupported image format: standard input", text},
        {{"info", "-"}, "unsupported image format: standard input", text},
        {{"blend", red, red, "-"}, "cannot write standard output: No space left on device", "", "/dev/full"},
    };
    for (const Case &c : cases) {
        Result r = tool(c.args, "", c.in_file, c.out_file);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, "quiltra: " + c.err + "\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(exists(path("o.png")));

    // A list that cannot be read fails the job before the library runs.
    Result r = tool({"grid", "@" + missing, "-o", path("o.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("quiltra: cannot read " + missing + ": ", 0), 0u) << r.err;
    write_bytes("nul.txt", red + "\n" + std::string("x\0y\n", 4));
    r = tool({"grid", "@" + path("nul.txt"), "-o", path("o.png")});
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
        {{"blend", red, red, o, "--x", "1"}, "--x is not an option of blend"},
        {{"overlay", red, red, o, "--gap", "3"}, "--gap is not an option of overlay"},
        {{"concat", red, "--clip", "-o", o}, "--clip is not an option of concat"},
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
        {{"grid", red, "--columns", "4.0", "-o", o}, "--columns: '4.0'"},
        // Sides and counts are the tool's to check, under their own names.
        {{"grid", red, "--columns", "0", "-o", o}, "--columns: '0' is not an integer from 1 to 2147483647"},
        {{"grid", red, "--cell", "-5", "-o", o}, "--cell: '-5' is not a cell size"},
        {{"grid", red, "--cell", "0x10", "-o", o}, "--cell: '0x10'"},
        {{"resize", red, o, "--width", "0"}, "--width: '0' is not an integer from 1 to 2147483647"},
        {{"resize", red, o}, "give --width, --height or both"},
        {{"concat", red, "--vertical=1", "-o", o}, "--vertical takes no value"},
        {{"overlay", red, red}, "expected 3 paths, got 2"},
        {{"blend", red, red, o, o}, "expected 3 paths, got 4"},
        {{"blend", red, red, o, "-o", o}, "expected 2 paths and -o OUT, got 3 paths"},
        {{"resize", red, "--width", "4"}, "expected 2 paths, got 1"},
        // A list command never takes a path as its output: neither 0.2's
        // OUT-first form nor a forgotten OUT can overwrite an image.
        {{"concat", o, red, blue}, "concat writes its output to -o OUT (quiltra concat IMAGE... -o OUT)"},
        {{"grid", red, blue, green, "--columns", "3"}, "grid writes its output to -o OUT"},
        {{"grid", "-o", o}, "expected at least one IMAGE"},
        {{"grid", "-", red, "-", "-o", o}, "'-' may be given only once"},
        {{"overlay", "-", "-", o}, "'-' may be given only once"},
        {{"blend", "-", "--", "-", o}, "'-' may be given only once"},
        {{"probe", "-", red, "-"}, "'-' may be given only once"},
        {{"info"}, "expected at least one FILE"},
        // Weights are 0..1, not percentages.
        {{"overlay", red, red, o, "--opacity", "50"}, "--opacity: '50' is outside 0..1 (a weight: 0.5 is half, not 50)"},
        {{"overlay", red, red, o, "--opacity=-0.01"}, "--opacity: '-0.01' is outside 0..1"},
        {{"blend", red, red, o, "--alpha", "1.0001"}, "--alpha: '1.0001' is outside 0..1"},
        // The library's options, under their names and aliases.
        {{"blend", red, red, o, "--quality", "101"}, "--quality: '101' is not an integer from 0 to 100"},
        {{"concat", red, "--jpeg-quality=101", "-o", o}, "--jpeg-quality: '101'"},
        {{"grid", red, "--quality", "9x", "-o", o}, "--quality: '9x'"},
        {{"grid", red, "--png-effort", "-1", "-o", o}, "--png-effort: '-1' is not an integer from 0 to 2147483647"},
        {{"overlay", red, red, o, "--format", "gif"}, "--format: 'gif' is not a format"},
        {{"overlay", red, red, o, "--format="}, "--format: ''"},
        {{"concat", red, "-o", o, "--format"}, "--format needs a value"},
        {{"blend", red, red, o, "--background", "#fffff"}, "--background: '#fffff' is not a colour"},
        {{"blend", red, red, o, "--background", "#12345g"}, "--background: '#12345g'"},
        {{"blend", red, red, o, "--background", "#1234567"}, "--background: '#1234567'"},
        {{"blend", red, red, o, "--background", "1,2"}, "--background: '1,2'"},
        {{"blend", red, red, o, "--background", "1,2,3,4,5"}, "--background: '1,2,3,4,5'"},
        {{"blend", red, red, o, "--background", "256,0,0"}, "--background: '256,0,0'"},
        {{"blend", red, red, o, "--background", "1, 2, 3"}, "--background: '1, 2, 3'"},
        {{"blend", red, red, o, "--background", "1,,2,3"}, "--background: '1,,2,3'"},
        {{"blend", red, red, o, "--background", "-1,2,3"}, "--background: '-1,2,3'"},
        {{"blend", red, red, o, "--background", "1,2,3,"}, "--background: '1,2,3,'"},
        {{"blend", red, red, o, "--background", "whiteish"}, "--background: 'whiteish' is not a colour"},
        {{"concat", red, "--flatten=yes", "-o", o}, "--flatten takes no value"},
        {{"grid", red, "--sync=1", "-o", o}, "--sync takes no value"},
        {{"concat", red, "--json", "-o", o}, "--json is not an option of concat"},
        {{"probe", red, "--quality", "5"}, "--quality is not an option of probe"},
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
    // The photo that 0.2's argument order would have replaced keeps its bytes.
    std::string before = slurp(red);
    for (const char *cmd : {"concat", "grid"}) {
        Result r = tool({cmd, red, blue, green});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(slurp(red) == before) << cmd;
    }

    // An extension naming a format the library cannot write, in any case,
    // unless --format says what to write; other extensions fall back.
    for (const char *ext : {"GIF", "tif", "Tiff", "avif", "heic", "heif", "jxl", "jp2",
                            "ico", "tga", "psd", "svg"}) {
        std::string out = path(std::string("o.") + ext);
        Result r = tool({"overlay", red, red, out});
        EXPECT_EQ(r.status, 2) << ext;
        EXPECT_NE(r.err.find("OUT '" + out + "': quiltra cannot write ." + ext), std::string::npos) << r.err;
        EXPECT_FALSE(exists(out));
        r = tool({"overlay", red, red, out, "--format", "PNG"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(kind(out), "png") << ext;
    }
    ASSERT_EQ(mkdir(path("x.webp").c_str(), 0755), 0);
    for (const char *name : {"o.out", "o", "webp", "x.webp/o"}) {
        Result r = tool({"blend", red, blue, path(name)});  // B's format
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_EQ(kind(path(name)), "bmp") << name;
    }

    // Accepted spellings: '+', negative offsets, '--' before a path that
    // starts with '-', hexadecimal and exponent floats.
    std::string dash = path("-x.png");
    ASSERT_EQ(rename(red.c_str(), dash.c_str()), 0);
    Result r = tool({"overlay", "--x=+1", "--y", "-1", "--opacity", "5e-1", "--", dash, dash, o});
    EXPECT_EQ(r.status, 0) << r.err;
    r = tool({"blend", "--alpha", "0x1p-1", "--", dash, dash, o});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Cli, ProbePrintsSizeFormatAndOrientation) {
    std::string photo = write_jpg("photo.jpg", pattern(40, 30)), missing = path("missing.png");
    // A phone photo stored sideways: orientation 6, upright 30 x 40.
    std::string turned = write_bytes("turned.jpg", jpeg_with_exif(slurp(photo), tiff_orientation(6)));
    // Plain lines; '-' is an image from standard input; a failure is
    // reported and the rest still printed; info is probe's other name.
    Result r = tool({"probe", red, photo, missing, "-", turned}, slurp(blue));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "3 2 png 1 3 2 " + red + "\n40 30 jpeg 1 40 30 " + photo + "\n2 4 bmp 1 2 4 -\n" +
                         "40 30 jpeg 6 30 40 " + turned + "\n");
    EXPECT_EQ(r.err, "quiltra: cannot read " + missing + ": No such file or directory\n");
    r = tool({"info", blue});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "2 4 bmp 1 2 4 " + blue + "\n");
    EXPECT_EQ(r.err, "");
    // One line per file, whatever its name holds.
    std::string odd = write_bytes("two\nlines\t\\\x7f.png", slurp(red));
    r = tool({"probe", odd});
    EXPECT_EQ(r.out, "3 2 png 1 3 2 " + dir + "/two\\nlines\\t\\\\\\x7f.png\n");

    // JSON: any byte of a path survives, invalid UTF-8 as \udcXX (an
    // overlong '/', an encoded surrogate), valid UTF-8 as it is.
    odd = write_bytes("q\"\\\n\x01\xff \xc3\xa9\xc0\xaf\xed\xa0\x80.png", slurp(red));
    r = tool({"info", "--json", odd, missing, turned});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "[\n  {\"path\": \"" + dir +
                         "/q\\\"\\\\\\n\\u0001\\udcff \xc3\xa9\\udcc0\\udcaf\\udced\\udca0\\udc80.png\", "
                         "\"width\": 3, \"height\": 2, \"format\": \"png\", \"orientation\": 1, "
                         "\"upright_width\": 3, \"upright_height\": 2},\n"
                         "  {\"path\": \"" + turned + "\", \"width\": 40, \"height\": 30, \"format\": \"jpeg\", "
                         "\"orientation\": 6, \"upright_width\": 30, \"upright_height\": 40}\n]\n");
    EXPECT_EQ(r.err, "quiltra: cannot read " + missing + ": No such file or directory\n");
    r = tool({"info", missing, "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "[]\n");
}

// WebP, GIF, HEIC and AVIF in (made by Debian's tools when they are
// there), WebP out by extension and --format with the WebP options, and the
// library's refusal of unwritable names reported as its own failure.
TEST_F(Cli, NewFormatsInAndWebpOut) {
    std::string src = write_png("src.png", pattern(20, 10));
    const struct { const char *tool, *command, *file, *name; } made[] = {
        {"cwebp", "cwebp -quiet -q 70 '%s' -o '%s'", "a.webp", "webp"},
        {"convert", "convert '%s' -alpha off '%s'", "a.gif", "gif"},
        {"heif-enc", "heif-enc -q 60 '%s' -o '%s'", "a.heic", "heic"},
        {"convert", "convert '%s' -alpha off '%s'", "a.avif", "avif"},
    };
    for (const auto &m : made) {
        std::string cmd = std::string("command -v ") + m.tool + " >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0) {
            printf("%s is not installed: the %s input case is skipped\n", m.tool, m.name);
            continue;
        }
        std::string file = path(m.file);
        char line[1024];
        snprintf(line, sizeof line, m.command, src.c_str(), file.c_str());
        ASSERT_EQ(system((std::string(line) + " >/dev/null 2>&1").c_str()), 0) << line;
        Result r = tool({"info", file});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string("20 10 ") + m.name + " 1 20 10 " + file + "\n");
        std::string out = path(std::string("from-") + m.name + ".png");
        r = tool({"concat", file, red, "-o", out});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(kind(out), "png");
    }

    std::string webp = path("out.webp"), named = path("out.bin");
    Result r = tool({"overlay", src, red, webp, "--webp-lossless"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kind(webp), "webp");
    quiltra_image back = {webp.c_str(), NULL, 0, 0, 0, 0};
    quiltra_output raw = {NULL, QUILTRA_FORMAT_RGBA, NULL, 0, 0, 0};
    ASSERT_TRUE(quiltra_concat_ex(&back, 1, &raw, 0, NULL)) << quiltra_last_error();
    quiltra_image in[2] = {{src.c_str(), NULL, 0, 0, 0, 0}, {red.c_str(), NULL, 0, 0, 0, 0}};
    quiltra_output want = {NULL, QUILTRA_FORMAT_RGBA, NULL, 0, 0, 0};
    ASSERT_TRUE(quiltra_overlay_ex(&in[0], &in[1], &want, 0, 0, 1.0f, NULL));
    EXPECT_TRUE(raw.size == want.size && memcmp(raw.data, want.data, raw.size) == 0) << "lossless WebP";
    quiltra_free(raw.data), quiltra_free(want.data);
    r = tool({"overlay", src, red, named, "--format", "webp", "--webp-quality", "40"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kind(named), "webp");
    r = tool({"overlay", src, red, named, "--format", "webp", "--webp-quality", "101"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("webp-quality"), std::string::npos) << r.err;
    r = tool({"overlay", src, red, named, "--format", "gif"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("is not a format (jpeg, jpg, png, bmp or webp)"), std::string::npos) << r.err;
}

TEST_F(Cli, StandardInputAndOutputCarryImages) {
    // Each pipe gives the bytes the library writes to memory for the same
    // job; without --format, the library's fallback to an input's format
    // (for overlay the base's: a photo stamped with a logo stays a JPEG).
    std::string photo = write_jpg("photo.jpg", pattern(40, 30));
    std::string big = write_bmp("big.bmp", pattern(200, 150));  // more than one read buffer
    struct Case {
        std::vector<std::string> args;
        std::string input;  // standard input
        Call call;          // the same job
        int format;
        std::string kind;
    } cases[] = {
        {{"overlay", "-", green, "-", "--format", "jpeg", "--x", "3"}, slurp(photo),
         [&](quiltra_output *o) {
             quiltra_image b = file(photo), t = file(green);
             return quiltra_overlay_ex(&b, &t, o, 3, 0, 1.0f, nullptr);
         }, QUILTRA_JPEG, "jpeg"},
        {{"overlay", photo, "-", "-"}, slurp(green),
         [&](quiltra_output *o) {
             quiltra_image b = file(photo), t = file(green);
             return quiltra_overlay_ex(&b, &t, o, 0, 0, 1.0f, nullptr);
         }, 0, "jpeg"},
        {{"blend", red, "-", "-", "--alpha", "0.25"}, slurp(big),
         [&](quiltra_output *o) {
             quiltra_image a = file(red), b = file(big);
             return quiltra_blend_ex(&a, &b, o, 0.25f, nullptr);
         }, 0, "bmp"},
        {{"concat", red, photo, "--vertical", "-o", "-"}, "",
         [&](quiltra_output *o) {
             quiltra_image ims[] = {file(red), file(photo)};
             return quiltra_concat_ex(ims, 2, o, 1, nullptr);
         }, 0, "jpeg"},
        {{"grid", "-", "--cell", "4", "--format=png", "-o", "-"}, red + "\n" + blue + "\n",
         [&](quiltra_output *o) {
             quiltra_image ims[] = {file(red), file(blue)};
             return quiltra_grid_ex(ims, 2, o, 4, 4, nullptr);
         }, QUILTRA_PNG, "png"},
    };
    for (const Case &c : cases) {
        Result r = tool(c.args, c.input);
        ASSERT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
        EXPECT_EQ(r.err, "");
        std::string got = write_bytes("got", r.out);
        EXPECT_EQ(kind(got), c.kind) << c.args[0];
        EXPECT_TRUE(r.out == library_memory(c.call, c.format)) << c.args[0];
    }
}

TEST_F(Cli, OptionsGiveTheLibrarysBytes) {
    // Each option reaches the library as the same call would pass it: the
    // tool's file is the library's file, byte for byte.
    std::string photo = write_jpg("photo.jpg", pattern(40, 30));
    auto overlay = [&](quiltra_options opt) {
        return [&, opt](quiltra_output *o) {
            quiltra_image b = file(photo), t = file(green);
            return quiltra_overlay_ex(&b, &t, o, 5, 5, 1.0f, &opt);
        };
    };
    auto concat = [&](quiltra_options opt) {  // green (1 x 1, alpha 128) then red (3 x 2)
        return [&, opt](quiltra_output *o) {
            quiltra_image ims[] = {file(green), file(red)};
            return quiltra_concat_ex(ims, 2, o, 0, &opt);
        };
    };
    struct Case {
        std::string name;  // of the output file
        std::vector<std::string> args;
        Call call;
        int format;
    } cases[] = {
        {"q90.jpg", {"overlay", photo, green, "--x", "5", "--y", "5"}, overlay(options(0)), 0},
        {"q40.jpg", {"overlay", photo, green, "--x", "5", "--y", "5", "--quality", "40"}, overlay(options(40)), 0},
        {"jpeg.webp", {"overlay", photo, green, "--x=5", "--y=5", "--format=jpg", "--quality=100"},
         overlay(options(100)), QUILTRA_JPEG},
        {"bg.png", {"concat", green, red, "--background", "#102030"}, concat(options(0, 0x102030FF)), 0},
        {"flat.png", {"concat", green, red, "--flatten", "--background", "255,255,255"},
         concat(options(0, 0xFFFFFFFF, 1)), 0},
        {"bmp.png", {"concat", green, red, "--format", "bmp", "--background=1,2,3,4"},
         concat(options(0, 0x01020304)), QUILTRA_BMP},
        {"sync.png", {"concat", green, red, "--sync"}, concat(options(0, 0, 0, 1)), 0},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", path("tool-" + c.name)});
        Result r = tool(args);
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_TRUE(slurp(path("tool-" + c.name)) == library_file(path("lib-" + c.name), c.call, c.format))
            << c.name;
    }
    EXPECT_NE(slurp(path("tool-q40.jpg")), slurp(path("tool-q90.jpg")));
    EXPECT_EQ(kind(path("tool-jpeg.webp")), "jpeg");
    EXPECT_EQ(kind(path("tool-bmp.png")), "bmp");
    // Below green, where no image reaches: the background, or with
    // --flatten the background made opaque, green composited over white.
    Image im = load(path("tool-bg.png"));
    EXPECT_PIXEL(im, 0, 1, 16, 32, 48, 255);
    im = load(path("tool-flat.png"));
    EXPECT_PIXEL(im, 0, 1, 255, 255, 255, 255);
    EXPECT_PIXEL(im, 0, 0, 127, 255, 127, 255);
    EXPECT_PIXEL(im, 1, 0, 255, 0, 0, 255);

    // Every spelling of a colour is the same colour.
    const struct {
        const char *spelling;
        uint32_t value;
    } colours[] = {
        {"#A0b0C0", 0xA0B0C0FF}, {"#a0b0c0ff", 0xA0B0C0FF}, {"160,176,192", 0xA0B0C0FF},
        {"160,176,192,255", 0xA0B0C0FF}, {"0160,176,192", 0xA0B0C0FF}, {"#a0b0c080", 0xA0B0C080},
        {"160,176,192,128", 0xA0B0C080}, {"0,0,0,0", 0}, {"#00000000", 0},
        {"#abc", 0xAABBCCFF}, {"#ABC8", 0xAABBCC88},
    };
    for (const auto &c : colours) {
        Result r = tool({"concat", green, red, "--background", c.spelling, "-o", path("c.png")});
        ASSERT_EQ(r.status, 0) << c.spelling << ": " << r.err;
        EXPECT_TRUE(slurp(path("c.png")) == library_file(path("ref.png"), concat(options(0, c.value))))
            << c.spelling;
    }
}

TEST_F(Cli, HelpAndVersion) {
    const char *commands[] = {"overlay", "blend", "concat", "grid", "resize", "probe"};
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

TEST_F(Cli, LayoutOptionsGiveTheLibrarysBytes) {
    // Every layout, scaling and orientation option reaches the library as
    // the same call passes it.
    std::string photo = write_jpg("photo.jpg", pattern(40, 30));
    // The tool's defaults first: upright inputs, the area filter, JPEGs
    // shrunk on load.
    auto with = [](std::function<void(quiltra_options &)> set) {
        quiltra_options o{};
        o.size = sizeof o;
        o.orient = 1, o.filter = QUILTRA_FILTER_AREA, o.shrink_on_load = 1;
        set(o);
        return o;
    };
    auto overlay = [&](quiltra_options opt) {
        return [&, opt](quiltra_output *o) {
            quiltra_image b = file(photo), t = file(red);
            return quiltra_overlay_ex(&b, &t, o, 5, 4, 1.0f, &opt);
        };
    };
    auto concat = [&](quiltra_options opt, int direction) {
        return [&, opt, direction](quiltra_output *o) {
            quiltra_image ims[] = {file(green), file(red), file(blue)};
            return quiltra_concat_ex(ims, 3, o, direction, &opt);
        };
    };
    auto grid = [&](quiltra_options opt, int cell) {
        return [&, opt, cell](quiltra_output *o) {
            quiltra_image ims[] = {file(photo), file(red), file(blue)};
            return quiltra_grid_ex(ims, 3, o, 2, cell, &opt);
        };
    };
    auto resize = [&](quiltra_options opt, int w, int h) {
        return [&, opt, w, h](quiltra_output *o) {
            quiltra_image in = file(photo);
            return quiltra_resize_ex(&in, o, w, h, &opt);
        };
    };
    struct Case {
        std::string name;
        std::vector<std::string> args;  // OUT goes after the command's inputs
        Call call;
    } cases[] = {
        {"br.png", {"overlay", photo, red, "--x", "5", "--y", "4", "--anchor", "bottom-right"},
         overlay(with([](quiltra_options &o) { o.anchor = QUILTRA_BOTTOM_RIGHT; }))},
        {"clip.png", {"overlay", photo, red, "--x", "5", "--y", "4", "--anchor=Center", "--clip"},
         overlay(with([](quiltra_options &o) { o.anchor = QUILTRA_CENTRE, o.clip = 1; }))},
        {"gap.png", {"concat", green, red, blue, "--gap", "3", "--margin=2", "--align", "centre", "--background", "#222"},
         concat(with([](quiltra_options &o) { o.gap = 3, o.margin = 2, o.align = QUILTRA_ALIGN_CENTRE, o.background = 0x222222FF; }), 0)},
        {"end.png", {"concat", "--vertical", green, red, blue, "--align", "end"},
         concat(with([](quiltra_options &o) { o.align = QUILTRA_ALIGN_END; }), 1)},
        {"cells.png", {"grid", photo, red, blue, "--columns", "2", "--cell", "16x12", "--filter", "area", "--anchor", "top"},
         grid(with([](quiltra_options &o) { o.cell_width = 16, o.cell_height = 12, o.filter = QUILTRA_AREA, o.anchor = QUILTRA_TOP; }), 256)},
        {"sides.png", {"grid", photo, red, blue, "--columns", "2", "--cell", "9", "--cell-width", "20", "--enlarge",
                       "--filter", "lanczos3", "--gap", "1", "--margin", "4", "--orient"},
         grid(with([](quiltra_options &o) { o.cell_width = 20, o.enlarge = 1, o.filter = QUILTRA_LANCZOS3, o.gap = 1, o.margin = 4, o.orient = 1; }), 9)},
        {"thumb.jpg", {"resize", photo, "--width", "10", "--height", "10", "--filter", "area"},
         resize(with([](quiltra_options &o) { o.filter = QUILTRA_AREA; }), 10, 10)},
        {"pad.png", {"resize", photo, "--width", "12", "--height=12", "--pad", "--anchor", "left", "--enlarge"},
         resize(with([](quiltra_options &o) { o.pad = 1, o.anchor = QUILTRA_LEFT, o.enlarge = 1; }), 12, 12)},
        {"free.png", {"resize", photo, "--height", "6"}, resize(with([](quiltra_options &) {}), 0, 6)},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", path("tool-" + c.name)});
        Result r = tool(args);
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(slurp(path("tool-" + c.name)) == library_file(path("lib-" + c.name), c.call)) << c.name;
    }
    Image thumb = load(path("tool-thumb.jpg"));
    EXPECT_EQ(thumb.width, 10);
    EXPECT_EQ(thumb.height, 8);
    EXPECT_EQ(load(path("tool-free.png")).width, 8);
    // A resize from standard input to standard output.
    std::string jpg = slurp(photo);
    Result r = tool({"resize", "-", "-", "--width", "10", "--format", "png"}, jpg);
    ASSERT_EQ(r.status, 0) << r.err;
    Image piped = load(write_bytes("piped.png", r.out));
    EXPECT_EQ(piped.width, 10);
    EXPECT_EQ(piped.height, 8);
}

TEST_F(Cli, SkipUnreadableWarnsExitsThreeAndWritesTheAtlas) {
    std::string missing = path("missing.png"), text = write_bytes("notes.png", "not an image");
    std::string o = path("sheet.png"), atlas = path("atlas.json");
    Result r = tool({"grid", red, missing, blue, text, "--cell", "4", "--columns", "2", "--skip-unreadable", "--layout", atlas, "-o", o});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err, "quiltra: skipped: cannot read " + missing + "\nquiltra: skipped: unsupported image format: " + text + "\n");
    Image im = load(o);
    EXPECT_EQ(im.width, 8);
    EXPECT_EQ(im.height, 8);
    EXPECT_EQ(slurp(atlas), "{\"width\": 8, \"height\": 8, \"images\": [\n"
                            "  {\"path\": \"" + red + "\", \"x\": 0, \"y\": 1, \"width\": 3, \"height\": 2},\n"
                            "  {\"path\": \"" + missing + "\", \"error\": \"cannot read " + missing + "\"},\n"
                            "  {\"path\": \"" + blue + "\", \"x\": 1, \"y\": 4, \"width\": 2, \"height\": 4},\n"
                            "  {\"path\": \"" + text + "\", \"error\": \"unsupported image format: " + text + "\"}\n"
                            "]}\n");
    // Nothing skipped: exit 0, and the atlas of a concat.
    r = tool({"concat", red, blue, "--gap", "1", "--skip-unreadable", "--layout", atlas, "-o", o});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(slurp(atlas).find("\"x\": 4, \"y\": 0, \"width\": 2, \"height\": 4}"), std::string::npos) << slurp(atlas);
    // Without the option the first bad file fails the job, as before.
    r = tool({"grid", red, missing, blue, "-o", o});
    EXPECT_EQ(r.status, 1);
    // Everything unreadable: the job fails with the last one's text.
    r = tool({"concat", missing, text, "--skip-unreadable", "-o", o});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quiltra: unsupported image format: " + text + "\n");
    // A layout that cannot be written fails the job.
    r = tool({"concat", red, "--layout", path("no/such/dir.json"), "-o", o});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write " + path("no/such/dir.json")), std::string::npos) << r.err;
}

// The layout is written whole or not at all, like every output: a device
// is written directly and never removed (as root, a failed write used to
// delete /dev/full), a link is followed and stays a link, and a layout
// that cannot be written leaves an existing one as it was.
TEST_F(Cli, LayoutIsWrittenWholeOrNotAtAll) {
    std::string o = path("sheet.png"), atlas = path("atlas.json");
    // Through a symbolic link: the file it names is replaced.
    std::string real = write_bytes("real.json", "old");
    ASSERT_EQ(symlink(real.c_str(), path("link.json").c_str()), 0);
    Result r = tool({"grid", red, blue, "--layout", path("link.json"), "-o", o});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(lstat(path("link.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(slurp(real).rfind("{\"width\": ", 0), 0u) << slurp(real);
    // A full device: the job fails, the device stays.
    struct stat dev;
    if (stat("/dev/full", &dev) == 0) {
        r = tool({"grid", red, blue, "--layout", "/dev/full", "-o", o});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "quiltra: cannot write /dev/full: No space left on device\n");
        EXPECT_EQ(stat("/dev/full", &st), 0) << "the device was removed";
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
    // An existing layout in a folder that takes no new file keeps its bytes.
    ASSERT_EQ(mkdir(path("ro").c_str(), 0755), 0);
    std::string kept = write_bytes("ro/atlas.json", "the old layout");
    ASSERT_EQ(chmod(path("ro").c_str(), 0555), 0);
    bool root = geteuid() == 0;  // root writes where the mode says no
    r = tool({"grid", red, blue, "--layout", kept, "-o", o});
    chmod(path("ro").c_str(), 0755);
    if (!root) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(slurp(kept), "the old layout");
    }
    EXPECT_EQ(list_dir(path("ro")), std::vector<std::string>{"atlas.json"});
}

// The tool's limits, like Pillow's, refuse a decompression bomb from its
// header; 0 lifts them.
TEST_F(Cli, DefaultLimitsRefuseABombAndZeroLiftsThem) {
    std::string big = write_png("big.png", solid(600, 500, 1, 2, 3, 255));
    Result r = tool({"resize", big, path("t.png"), "--width", "10", "--max-pixels", "299999"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quiltra: resize: " + big + " is 300000 pixels, above max_pixels (299999)\n");
    r = tool({"grid", red, "--columns", "20000", "--cell", "1000", "-o", path("g.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quiltra: grid: the canvas would be 20000000000 pixels, above max_canvas_pixels "
                     "(268435456)\n");
    r = tool({"resize", big, path("t.png"), "--width", "10", "--max-pixels", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string help = tool({"grid", "--help"}).out;
    EXPECT_NE(help.find("(default: 178956970)"), std::string::npos) << help;
}

TEST_F(Cli, LayoutUsageErrorsExitTwo) {
    std::string o = path("o.png");
    struct Case {
        std::vector<std::string> args;
        std::string names;
    } cases[] = {
        {{"overlay", red, red, o, "--anchor", "middle"}, "--anchor: 'middle' is not one of top-left"},
        {{"grid", red, "--anchor", "topleft", "-o", o}, "--anchor: 'topleft' is not one of top-left, top,"},
        {{"concat", red, "--align", "left", "-o", o}, "--align: 'left' is not one of start, centre, center, end"},
        {{"grid", red, "--filter", "bicubic", "-o", o}, "--filter: 'bicubic' is not one of nearest, area, lanczos3"},
        {{"grid", red, "--gap", "-1", "-o", o}, "--gap: '-1'"},
        {{"concat", red, "--margin", "x", "-o", o}, "--margin: 'x'"},
        {{"grid", red, "--cell", "3x", "-o", o}, "--cell: '3x' is not a cell size"},
        {{"grid", red, "--cell", "0x4", "-o", o}, "--cell: '0x4' is not a cell size"},
        {{"grid", red, "--cell-width", "-1", "-o", o}, "--cell-width: '-1'"},
        {{"concat", red, "--clip", "-o", o}, "--clip is not an option of concat"},
        {{"overlay", red, red, o, "--gap", "1"}, "--gap is not an option of overlay"},
        {{"blend", red, red, o, "--skip-unreadable"}, "--skip-unreadable is not an option of blend"},
        {{"resize", red, o}, "give --width, --height or both"},
        {{"resize", red, "--width", "5"}, "expected 2 paths, got 1"},
        {{"resize", red, o, o, "--width", "5"}, "expected 2 paths, got 3"},
        {{"resize", red, o, "--width", "-5"}, "--width: '-5'"},
        {{"resize", red, o, "--height", "5", "--columns", "2"}, "--columns is not an option of resize"},
        {{"resize", red, path("o.tiff"), "--width", "5"}, "cannot write .tiff"},
    };
    for (const Case &c : cases) {
        Result r = tool(c.args);
        EXPECT_EQ(r.status, 2) << c.names << ": " << r.err;
        EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
        EXPECT_FALSE(exists(o)) << c.names;
    }
}

// The tool's defaults are what users want of a command: a phone photo
// stored sideways comes out upright and shrinking averages, from a JPEG
// decoded at a fraction of its size where that covers the cell (the
// library's zero options keep all three as 0.2 had them); --no-orient and
// --filter nearest give the library's plain bytes back.
TEST_F(Cli, DefaultsAreUprightAndSmooth) {
    std::string stored = write_jpg("stored.jpg", pattern(64, 40));
    std::string phone = write_bytes("phone.jpg", jpeg_with_exif(slurp(stored), tiff_orientation(6)));
    auto grid = [&](int orient, int filter) {
        return [&, orient, filter](quiltra_output *o) {
            quiltra_image ims[] = {file(phone), file(red)};
            quiltra_options opt{};
            opt.size = sizeof opt, opt.orient = orient, opt.filter = filter, opt.shrink_on_load = 1;
            // The tool keeps metadata and colour by default.
            opt.metadata = QUILTRA_METADATA_KEEP, opt.colour = QUILTRA_COLOUR_AUTO;
            return quiltra_grid_ex(ims, 2, o, 2, 16, &opt);
        };
    };
    Result r = tool({"grid", phone, red, "--columns", "2", "--cell", "16", "-o", path("t.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(path("t.png")) == library_file(path("l.png"), grid(1, QUILTRA_FILTER_AREA)));
    EXPECT_EQ(load(path("t.png")).width, 32);
    r = tool({"grid", phone, red, "--columns", "2", "--cell", "16", "--no-orient", "--filter", "nearest", "-o",
              path("t.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(path("t.png")) == library_file(path("l.png"), grid(0, QUILTRA_FILTER_NEAREST)));
    // Upright: 40 wide, 64 tall, so 10 x 16 in its cell.
    r = tool({"resize", phone, path("r.png"), "--width", "16", "--height", "16"});
    ASSERT_EQ(r.status, 0) << r.err;
    Image thumb = load(path("r.png"));
    EXPECT_EQ(thumb.width, 10);
    EXPECT_EQ(thumb.height, 16);
}

// --threads: the same bytes for every thread count, on a grid of many
// small images of different sizes, and on each other operation.
TEST_F(Cli, ThreadsGiveTheSameBytes) {
    std::vector<std::string> grid = {"grid", "--columns", "7", "--cell", "9x7", "--filter", "area", "--gap", "1", "-o", ""};
    for (int i = 0; i < 41; i++) {
        Image im = pattern(3 + i * 5 % 17, 2 + i * 7 % 13);
        grid.push_back(i % 3 ? write_png("in" + std::to_string(i) + ".png", im)
                             : write_bmp("in" + std::to_string(i) + ".bmp", im));
    }
    std::string photo = write_jpg("photo.jpg", pattern(120, 90));
    struct Case {
        std::string name;  // of the output, put at index out_at of args
        std::vector<std::string> args;
        size_t out_at;
    } cases[] = {
        {"sheet.png", grid, 10},
        {"sheet.jpg", grid, 10},
        {"strip.png", {"concat", red, blue, green, photo, "--vertical", "--align", "centre", "-o", ""}, 9},
        {"over.png", {"overlay", photo, red, "", "--x", "7", "--y", "-1", "--opacity", "0.6"}, 3},
        {"blend.png", {"blend", photo, blue, "", "--alpha", "0.3"}, 3},
        {"thumb.png", {"resize", photo, "", "--width", "50", "--filter", "lanczos3"}, 2},
    };
    for (const Case &c : cases) {
        std::string want;
        for (const char *threads : {"1", "", "2", "3", "8"}) {  // "": the default, one per CPU
            std::vector<std::string> args = c.args;
            args[c.out_at] = path(c.name);
            if (*threads) args.insert(args.end(), {"--threads", threads});
            Result r = tool(args);
            ASSERT_EQ(r.status, 0) << c.name << " --threads " << threads << ": " << r.err;
            std::string got = slurp(path(c.name));
            if (want.empty()) want = got;
            EXPECT_TRUE(got == want) << c.name << " --threads " << threads;
        }
    }
    for (const char *bad : {"0", "-1", "x", ""}) {
        Result r = tool({"grid", red, "--threads", bad, "-o", path("o.png")});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("--threads: '" + std::string(bad) + "'"), std::string::npos) << r.err;
    }
    EXPECT_EQ(tool({"info", red, "--threads", "2"}).status, 2);
}

// composite's --layer texts and --layers list, crop, and the new options
// reach the library as the same calls pass them; their usage errors.
TEST_F(Cli, CompositeAndCropGiveTheLibrarysBytes) {
    std::string photo = write_jpg("photo.jpg", pattern(40, 30)), mark = write_png("mark.png", pattern(7, 5));
    auto with_defaults = [] {
        quiltra_options o{};
        o.size = sizeof o;
        o.orient = 1, o.filter = QUILTRA_FILTER_AREA;
        return o;
    };
    auto layer = [](const std::string &p, int x, int y, int anchor, int mode, float opacity, int tile) {
        quiltra_layer l{};
        l.size = sizeof l, l.image.path = p.c_str(), l.x = x, l.y = y, l.anchor = anchor, l.mode = mode;
        l.opacity = opacity, l.tile = tile;
        return l;
    };
    quiltra_layer three[] = {layer(mark, 2, 3, QUILTRA_ANCHOR_BOTTOM_RIGHT, QUILTRA_BLEND_OVER, 0.5f, 0),
                             layer(mark, 0, 0, QUILTRA_ANCHOR_CENTRE, QUILTRA_BLEND_MULTIPLY, 1.0f, 1),
                             layer(red, -1, 28, 0, QUILTRA_BLEND_SCREEN, 0.25f, 0)};
    quiltra_options o = with_defaults();
    std::string want = library_file(path("want.png"), [&](quiltra_output *out) {
        quiltra_image b = file(photo);
        return quiltra_composite_ex(&b, three, 3, out, &o);
    });
    Result r = tool({"composite", photo, "-o", path("a.png"), "--layer", mark + ":2,3:bottom-right:0.5", "--layer",
                     mark + ":tile:multiply:centre", "--layer", red + ":-1,28:screen:0.25"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(path("a.png")) == want);
    std::string list = write_bytes("layers.json", "[{\"image\": \"" + mark + "\", \"x\": 2, \"y\": 3, \"anchor\": \"bottom-right\", "
                                                  "\"opacity\": 0.5},\n {\"image\": \"" + mark +
                                                      "\", \"mode\": \"multiply\", \"anchor\": \"centre\", \"tile\": true}]");
    r = tool({"composite", photo, path("b.png"), "--layers", list, "--layer", red + ":-1,28:screen:0.25"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(path("b.png")) == want);

    o = with_defaults();
    o.extend_left = 4, o.background = 0xFFFFFFFFu;
    want = library_file(path("want.png"), [&](quiltra_output *out) {
        quiltra_image b = file(photo);
        return quiltra_crop_ex(&b, out, 3, 5, 10, 0, &o);
    });
    r = tool({"crop", photo, path("c.png"), "--x", "3", "--y", "5", "--width", "10", "--extend-left", "4", "--background",
              "white"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(path("c.png")) == want);
    o = with_defaults();
    o.fit = QUILTRA_FIT_COVER, o.anchor = QUILTRA_ANCHOR_TOP;
    want = library_file(path("want.png"), [&](quiltra_output *out) {
        quiltra_image b = file(photo);
        return quiltra_resize_ex(&b, out, 16, 16, &o);
    });
    r = tool({"resize", photo, path("d.png"), "--width", "16", "--height", "16", "--fit", "cover", "--anchor", "top"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(path("d.png")) == want);
    o = with_defaults();
    o.blend_mode = QUILTRA_BLEND_DIFFERENCE, o.tile = 1;
    want = library_file(path("want.png"), [&](quiltra_output *out) {
        quiltra_image b = file(photo), t = file(mark);
        return quiltra_overlay_ex(&b, &t, out, 1, 1, 1.0f, &o);
    });
    r = tool({"overlay", photo, mark, path("e.png"), "--x", "1", "--y", "1", "--blend-mode", "difference", "--tile"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(path("e.png")) == want);

    struct Bad {
        std::vector<std::string> args;
        int status;
        std::string text;
    } bad[] = {
        {{"composite", photo, "-o", path("x.png")}, 2, "give --layer or --layers"},
        {{"composite", photo, "-o", path("x.png"), "--layer", mark + ":1.5"}, 2, "opacity '1.5' is not from 0 to 1"},
        {{"composite", photo, "-o", path("x.png"), "--layer", mark + ":tile:tile"}, 2, "repeats a field"},
        {{"composite", photo, "-o", path("x.png"), "--layer", ":multiply"}, 2, "no file"},
        {{"composite", photo, "-o", path("x.png"), "--layers", write_bytes("bad.json", "[{\"image\": 3}]")}, 1,
         "layers: a string expected at byte 11"},
        {{"composite", photo, "-o", path("x.png"), "--layers", write_bytes("k.json", "[{\"image\": \"a\", \"zoom\": 1}]")}, 1,
         "layers: an unknown key"},
        {{"composite", photo, "-o", path("x.png"), "--layer", path("none.png") + ":3,4"}, 1, "cannot read " + path("none.png")},
        {{"crop", photo, path("x.png"), "--x", "50"}, 1, "crop: 0x30 at 50,0 is outside the 40x30 image"},
        {{"resize", photo, path("x.png"), "--width", "16", "--fit", "fill"}, 1,
         "resize: fit cover and fill need width and height > 0"},
        {{"crop", photo, path("x.png"), "--tile"}, 2, "--tile is not an option of crop"},
    };
    for (const Bad &b : bad) {
        Result e = tool(b.args);
        EXPECT_EQ(e.status, b.status) << b.args.back() << ": " << e.err;
        EXPECT_NE(e.err.find(b.text), std::string::npos) << e.err;
        EXPECT_FALSE(exists(path("x.png")));
    }
    Result help = tool({"--help"});
    EXPECT_NE(help.out.find("draw layers over an image"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("cut a rectangle out of an image"), std::string::npos);
    EXPECT_EQ(help.out.find("(null)"), std::string::npos) << help.out;
    help = tool({"composite", "--help"});
    EXPECT_NE(help.out.find("--layer LAYER"), std::string::npos) << help.out;
    // A ':' in a file name, kept by a trailing ':'.
    std::string odd = write_png("odd:tile", pattern(3, 3));
    r = tool({"composite", photo, "-o", path("f.png"), "--layer", odd + ":"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// The progress line and cancelling, seen as a user sees them: on a
// terminal, and with standard error on a pipe.
class CliProgress : public Cli {
protected:
    // count copies of one small image, and the list file naming them.
    std::string list_of(int count, const std::string &image) {
        std::string list;
        for (int i = 0; i < count; i++) list += image + "\n";
        return "@" + write_bytes("list" + std::to_string(count) + ".txt", list);
    }

    static std::vector<char *> argv_of(const std::vector<std::string> &args) {
        std::vector<char *> argv{const_cast<char *>(QUILTRA_TOOL)};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        return argv;
    }

    // Reads fd until end of file into out, at most 120 s in all; when
    // trigger appears in out, calls act once.
    static void drain(int fd, std::string &out, const std::string &trigger, const std::function<void()> &act) {
        bool acted = trigger.empty();
        struct timespec start, now;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            struct pollfd p = {fd, POLLIN, 0};
            int ready = poll(&p, 1, 200);
            if (ready > 0) {
                char buf[4096];
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) break;  // EIO on a terminal whose other side closed
                out.append(buf, (size_t)n);
                if (!acted && out.find(trigger) != std::string::npos) act(), acted = true;
            }
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec - start.tv_sec > 120) {
                ADD_FAILURE() << "the tool ran for more than 120 s";
                break;
            }
        }
    }

    static int wait_for(pid_t pid) {
        int ws = 0;
        if (waitpid(pid, &ws, 0) != pid) return -2;
        return WIFEXITED(ws) ? WEXITSTATUS(ws) : WIFSIGNALED(ws) ? -100 - WTERMSIG(ws) : -1;
    }

    // Runs the tool on a new pseudo-terminal, as from an interactive
    // shell: standard input, output and error all on it. Once the text
    // interrupt_after has appeared, Ctrl-C is typed on it.
    Result on_terminal(const std::vector<std::string> &args, const std::string &interrupt_after = "") {
        std::vector<char *> argv = argv_of(args);
        struct winsize size = {24, 100, 0, 0};
        int master = -1;
        Result r;
        pid_t pid = forkpty(&master, nullptr, nullptr, &size);
        if (pid < 0) {
            ADD_FAILURE() << "forkpty: " << strerror(errno);
            return r;
        }
        if (pid == 0) {
            execv(QUILTRA_TOOL, argv.data());
            _exit(127);
        }
        drain(master, r.err, interrupt_after, [&] { EXPECT_EQ(write(master, "\x03", 1), 1); });
        close(master);
        r.status = wait_for(pid);
        return r;
    }

    // Runs the tool with standard error on a pipe; once the text
    // signal_after has come, sends it sig.
    Result piped(const std::vector<std::string> &args, const std::string &signal_after = "", int sig = 0) {
        std::vector<char *> argv = argv_of(args);
        int fds[2];
        Result r;
        if (pipe(fds) != 0) {
            ADD_FAILURE() << "pipe: " << strerror(errno);
            return r;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addclose(&fa, fds[1]);
        pid_t pid;
        int rc = posix_spawn(&pid, QUILTRA_TOOL, &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            ADD_FAILURE() << "cannot run " << QUILTRA_TOOL;
            return r;
        }
        drain(fds[0], r.err, signal_after, [&] { kill(pid, sig); });
        close(fds[0]);
        r.status = wait_for(pid);
        return r;
    }

    // What the job left in the folder beyond the fixtures: nothing, when
    // it was cancelled (no output, no hidden temporary file).
    std::vector<std::string> left_over(const std::vector<std::string> &before) {
        std::vector<std::string> left;
        for (const std::string &n : list_dir(dir))
            if (std::find(before.begin(), before.end(), n) == before.end()) left.push_back(n);
        return left;
    }
};

// A progress line is one of: "quiltra: D/T images", with ", R/s" once
// something is done, then ", M:SS left" (or H:MM:SS) before the end or
// ", encoding" at it.
static bool is_progress_line(const std::string &line) {
    size_t at = 0;
    auto text = [&](const char *t) {
        size_t n = strlen(t);
        return line.compare(at, n, t) == 0 ? (at += n, true) : false;
    };
    auto digits = [&](size_t min, size_t max) {
        size_t from = at;
        while (at < line.size() && at - from < max && isdigit((unsigned char)line[at])) at++;
        return at - from >= min;
    };
    if (!(text("quiltra: ") && digits(1, 10) && text("/") && digits(1, 10) && text(" images"))) return false;
    size_t mark = at;
    if (text(", ") && digits(1, 10)) {
        if (text(".") && !digits(1, 1)) return false;
        if (!text("/s")) return false;
        mark = at;
        if (text(", ") && digits(1, 3) && text(":") && digits(2, 2)) {
            if (text(":") && !digits(2, 2)) return false;
            if (!text(" left")) return false;
        } else {
            at = mark;
        }
    } else {
        at = mark;
    }
    text(", encoding");
    return at == line.size();
}

TEST_F(CliProgress, LineOnlyOnATerminalUnlessForced) {
    for (const char *good : {"quiltra: 0/20 images", "quiltra: 3/20 images, 4.5/s, 0:04 left",
                             "quiltra: 5/9 images, 12/s, 1:02:03 left", "quiltra: 20/20 images, 812/s, encoding"})
        EXPECT_TRUE(is_progress_line(good)) << good;
    for (const char *bad : {"quiltra: 3/20 images, 4.5/s, 0:4 left", "quiltra: 3/20 images,", "quiltra: 0/20 images\n",
                            "quiltra: 3/20 images, 4.55/s"})
        EXPECT_FALSE(is_progress_line(bad)) << bad;
    std::string many = list_of(20, red), out = path("sheet.png");
    std::vector<std::string> sheet = {"grid", many, "--cell", "4", "-o", out};
    auto with = [&](std::vector<std::string> args, std::initializer_list<std::string> more) {
        args.insert(args.end(), more);
        return args;
    };

    // On a terminal: redrawn in place with \r, from 0/20 to 20/20, then
    // blanked, so that the terminal is left as it was.
    Result r = on_terminal(sheet);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find('\n'), std::string::npos) << r.err;
    ASSERT_EQ(r.err.rfind("\rquiltra: 0/20 images", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\rquiltra: 20/20 images, "), std::string::npos) << r.err;
    std::string last = r.err.substr(r.err.rfind("\rquiltra: ") + 1);
    size_t end = last.find('\r');
    ASSERT_NE(end, std::string::npos) << "not blanked: " << r.err;
    std::string line = last.substr(0, end);
    EXPECT_TRUE(is_progress_line(line)) << line;
    EXPECT_NE(line.find(", encoding"), std::string::npos) << line;
    EXPECT_EQ(last.substr(end), "\r" + std::string(line.size(), ' ') + "\r");
    std::string drawn = slurp(out);

    // Not for a few images, nor with --no-progress (the last of the two wins).
    for (const auto &args : {with({"grid", red, blue, green, "-o", out}, {}), with(sheet, {"--no-progress"}),
                             with(sheet, {"--progress", "--no-progress"}),
                             with({"overlay", red, blue, path("o.png")}, {})}) {
        r = on_terminal(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "") << args[0] << " " << args.back();
    }
    // --progress shows it for any job, even one image.
    r = on_terminal({"resize", red, path("t.png"), "--width", "2", "--progress"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("\rquiltra: 1/1 images, "), std::string::npos) << r.err;

    // Piped: nothing, unless forced; forced, whole lines.
    r = piped(sheet);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    r = piped(with(sheet, {"--no-progress", "--progress"}));
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = r.err.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(r.err.substr(at, nl - at));
    EXPECT_EQ(lines.front(), "quiltra: 0/20 images");
    EXPECT_EQ(lines.back().rfind("quiltra: 20/20 images, ", 0), 0u) << lines.back();
    for (const std::string &l : lines) EXPECT_TRUE(is_progress_line(l)) << l;
    // And the line changes nothing in the output.
    EXPECT_TRUE(slurp(out) == drawn);
}

// Ctrl-C on a terminal (SIGINT) and SIGTERM on a pipe cancel a long job at
// the next image: exit 130 or 143, the library's "cancelled" text, and no
// output, no layout and no temporary file left.
TEST_F(CliProgress, InterruptCancelsCleanly) {
    std::string tile = write_png("tile.png", pattern(160, 160));  // the whole job: long enough to interrupt
    std::string many = list_of(20000, tile);
    std::string out = path("sheet.png"), atlas = path("atlas.json");
    std::vector<std::string> before = list_dir(dir);
    struct Case {
        bool terminal;
        int sig;
        int status;
        std::vector<std::string> extra;
    } cases[] = {
        {true, SIGINT, 130, {"--threads", "1"}},
        {true, SIGINT, 130, {}},  // every CPU
        {false, SIGTERM, 143, {"--progress", "--threads", "2"}},
        {false, SIGINT, 130, {"--progress"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"grid", many, "--cell", "8", "--columns", "200", "--layout", atlas, "-o", out};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Result r = c.terminal ? on_terminal(args, "quiltra: 0/20000 images")
                              : piped(args, "quiltra: 0/20000 images\n", c.sig);
        EXPECT_EQ(r.status, c.status) << r.err;
        std::string want = "quiltra: grid: cancelled";
        EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
        // On a line of its own: a terminal's progress line is ended first,
        // kept to show how far the job came.
        std::string before_message = r.err.substr(0, r.err.find(want));
        ASSERT_FALSE(before_message.empty());
        EXPECT_EQ(before_message.back(), '\n') << before_message;
        // The last state drawn, less the terminal's echo of Ctrl-C.
        std::string shown = before_message.substr(0, before_message.find_last_not_of("\r\n") + 1);
        shown = shown.substr(shown.find_last_of("\r\n") + 1);
        if (c.terminal && shown.size() >= 2 && shown.compare(shown.size() - 2, 2, "^C") == 0)
            shown.resize(shown.size() - 2);
        EXPECT_TRUE(is_progress_line(shown)) << before_message;
        std::vector<std::string> left = left_over(before);
        EXPECT_TRUE(left.empty()) << left.front();
    }
}

// The tool keeps metadata and colour by default (metadata keep, colour
// auto); --strip drops the EXIF and XMP, and --colour and --metadata set
// them as the library's options do.
TEST_F(Cli, KeepsMetadataByDefaultAndStrips) {
    // A photo whose EXIF block says orientation 6 and carries a copyright.
    auto put16 = [](std::string &s, unsigned x) { s += (char)(x >> 8), s += (char)x; };
    std::string tiff = "MM";
    put16(tiff, 42), put16(tiff, 0), put16(tiff, 8), put16(tiff, 2);
    put16(tiff, 0x0112), put16(tiff, 3), put16(tiff, 0), put16(tiff, 1), put16(tiff, 6), put16(tiff, 0);
    put16(tiff, 0x8298), put16(tiff, 2), put16(tiff, 0), put16(tiff, 8), put16(tiff, 0), put16(tiff, 38);
    put16(tiff, 0), put16(tiff, 0);
    tiff += std::string("(c) Ada", 8);
    std::string photo = write_bytes("photo.jpg", jpeg_with_exif(slurp(write_jpg("p.jpg", pattern(40, 24))), tiff));
    auto overlay = [&](int metadata, int colour) {
        return [&, metadata, colour](quiltra_output *o) {
            quiltra_image base = file(photo), top = file(red);
            quiltra_options opt = options(0);
            opt.orient = 1, opt.filter = QUILTRA_FILTER_AREA, opt.metadata = metadata, opt.colour = colour;
            return quiltra_overlay_ex(&base, &top, o, 2, 2, 1.0f, &opt);
        };
    };
    const struct {
        std::vector<std::string> flags;
        int metadata, colour;
        bool copyright;
    } cases[] = {
        {{}, QUILTRA_METADATA_KEEP, QUILTRA_COLOUR_AUTO, true},
        {{"--strip"}, QUILTRA_METADATA_DROP, QUILTRA_COLOUR_AUTO, false},
        {{"--metadata", "drop"}, QUILTRA_METADATA_DROP, QUILTRA_COLOUR_AUTO, false},
        {{"--strip", "--metadata", "keep"}, QUILTRA_METADATA_KEEP, QUILTRA_COLOUR_AUTO, true},
        {{"--colour", "srgb"}, QUILTRA_METADATA_KEEP, QUILTRA_COLOUR_SRGB, true},
        {{"--color=ignore", "--strip"}, QUILTRA_METADATA_DROP, QUILTRA_COLOUR_IGNORE, false},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"overlay", photo, red, path("t.jpg"), "--x", "2", "--y", "2"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        Result r = tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string got = slurp(path("t.jpg"));
        EXPECT_TRUE(got == library_file(path("l.jpg"), overlay(c.metadata, c.colour))) << args.back();
        EXPECT_EQ(got.find("(c) Ada") != std::string::npos, c.copyright) << args.back();
    }
    Result r = tool({"overlay", photo, red, path("t.jpg"), "--metadata", "some"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--metadata: 'some' is not one of drop, keep"), std::string::npos) << r.err;
}

}  // namespace

// The text command and the caption flags reach the library as the same
// calls pass them; a text command without words is a usage error.
TEST_F(Cli, TextAndCaptionsGiveTheLibrarysBytes) {
    std::vector<uint8_t> font_bytes = tiny_font::build();
    std::string font = write_bytes("tiny.ttf", font_bytes.data(), font_bytes.size());
    std::string photo = write_png("photo.png", pattern(40, 30));
    quiltra_options o{};
    o.size = sizeof o;
    o.orient = 1, o.filter = QUILTRA_FILTER_AREA;
    o.font = font.c_str(), o.font_size = 12, o.caption_colour = 0xFF8000C0;
    o.anchor = QUILTRA_ANCHOR_BOTTOM_RIGHT;
    std::string want = library_file(path("want.png"), [&](quiltra_output *out) {
        quiltra_image b = file(photo);
        return quiltra_text_ex(&b, "AB.A", out, 3, 2, 0.5f, &o);
    });
    Result r = tool({"text", photo, path("got.png"), "--text", "AB.A", "--font", font, "--font-size", "12",
                     "--caption-colour", "#ff8000c0", "--anchor", "bottom-right", "--x", "3", "--y", "2",
                     "--opacity", "0.5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(path("got.png")), want);

    o.anchor = 0, o.caption = "%f %wx%h", o.caption_colour = 0;
    want = library_file(path("want-grid.png"), [&](quiltra_output *out) {
        quiltra_image ims[] = {file(photo), file(red)};
        return quiltra_grid_ex(ims, 2, out, 2, 40, &o);
    });
    r = tool({"grid", photo, red, "--columns", "2", "--cell", "40", "--caption", "%f %wx%h", "--font", font,
              "--font-size", "12", "-o", path("got-grid.png")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(path("got-grid.png")), want);

    r = tool({"text", photo, path("none.png")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("give the words as --text TEXT"), std::string::npos) << r.err;
    r = tool({"text", photo, path("none.png"), "--text", "A", "--font", path("missing.ttf")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("text: cannot read font " + path("missing.ttf")), std::string::npos) << r.err;
    EXPECT_FALSE(exists(path("none.png")));
}
