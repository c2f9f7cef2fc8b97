// The command-line tool, run as a program on fixtures: outputs, lists of
// paths, strict parsing and every exit status.
#include "support.h"

#include <fcntl.h>
#include <functional>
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
    EXPECT_EQ(r.err, "quiltra: cannot read " + green + "\r: No such file or directory\n");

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
        {{"concat", nodir, red}, "concat: cannot write " + nodir + enoent},
        {{"concat", path("o.png"), "@" + path("empty.txt")}, "concat: count must be >= 1"},
        {{"grid", path("o.png"), red, "--columns", "0"}, "grid: columns must be >= 1"},
        {{"grid", path("o.png"), red, "--cell", "-5"}, "grid: cell_size must be > 0"},
        {{"grid", path("o.png"), red, missing, "--cell", "8"}, "cannot read " + missing + enoent},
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
        {{"overlay", "-", "-", o}, "'-' may be given only once"},
        {{"blend", "-", "--", "-", o}, "'-' may be given only once"},
        {{"info", "-", red, "-"}, "'-' may be given only once"},
        {{"info"}, "expected at least one FILE"},
        // Weights are 0..1, not percentages.
        {{"overlay", red, red, o, "--opacity", "50"}, "--opacity: '50' is outside 0..1"},
        {{"overlay", red, red, o, "--opacity=-0.01"}, "--opacity: '-0.01' is outside 0..1"},
        {{"blend", red, red, o, "--alpha", "1.0001"}, "--alpha: '1.0001' is outside 0..1"},
        // The options every operation takes.
        {{"blend", red, red, o, "--quality", "0"}, "--quality: '0' is not an integer from 1 to 100"},
        {{"concat", o, red, "--quality=101"}, "--quality: '101'"},
        {{"grid", o, red, "--quality", "9x"}, "--quality: '9x'"},
        {{"overlay", red, red, o, "--format", "gif"}, "--format: 'gif' is not a format"},
        {{"overlay", red, red, o, "--format="}, "--format: ''"},
        {{"concat", o, red, "--format"}, "--format needs a value"},
        {{"blend", red, red, o, "--background", "#fff"}, "--background: '#fff' is not a colour"},
        {{"blend", red, red, o, "--background", "#12345g"}, "--background: '#12345g'"},
        {{"blend", red, red, o, "--background", "#1234567"}, "--background: '#1234567'"},
        {{"blend", red, red, o, "--background", "1,2"}, "--background: '1,2'"},
        {{"blend", red, red, o, "--background", "1,2,3,4,5"}, "--background: '1,2,3,4,5'"},
        {{"blend", red, red, o, "--background", "256,0,0"}, "--background: '256,0,0'"},
        {{"blend", red, red, o, "--background", "1, 2, 3"}, "--background: '1, 2, 3'"},
        {{"blend", red, red, o, "--background", "1,,2,3"}, "--background: '1,,2,3'"},
        {{"blend", red, red, o, "--background", "-1,2,3"}, "--background: '-1,2,3'"},
        {{"blend", red, red, o, "--background", "1,2,3,"}, "--background: '1,2,3,'"},
        {{"concat", o, red, "--flatten=yes"}, "--flatten takes no value"},
        {{"grid", o, red, "--sync=1"}, "--sync takes no value"},
        {{"concat", o, red, "--json"}, "unknown option '--json'"},
        {{"info", red, "--quality", "5"}, "unknown option '--quality'"},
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

    // An extension naming a format the library cannot write, in any case,
    // unless --format says what to write; other extensions fall back.
    for (const char *ext : {"webp", "GIF", "tif", "Tiff", "avif", "heic", "heif", "jxl", "jp2",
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

TEST_F(Cli, InfoPrintsSizeAndFormat) {
    std::string photo = write_jpg("photo.jpg", pattern(40, 30)), missing = path("missing.png");
    // Plain lines; '-' is an image from standard input; a failure is
    // reported and the rest still printed.
    Result r = tool({"info", red, photo, missing, "-"}, slurp(blue));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "3 2 png " + red + "\n40 30 jpeg " + photo + "\n2 4 bmp -\n");
    EXPECT_EQ(r.err, "quiltra: cannot read " + missing + ": No such file or directory\n");
    r = tool({"info", blue});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "2 4 bmp " + blue + "\n");
    EXPECT_EQ(r.err, "");

    // JSON: any byte of a path survives, invalid UTF-8 as \udcXX (an
    // overlong '/', an encoded surrogate), valid UTF-8 as it is.
    std::string odd = write_bytes("q\"\\\n\x01\xff \xc3\xa9\xc0\xaf\xed\xa0\x80.png", slurp(red));
    r = tool({"info", "--json", odd, missing, photo});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "[\n  {\"path\": \"" + dir +
                         "/q\\\"\\\\\\n\\u0001\\udcff \xc3\xa9\\udcc0\\udcaf\\udced\\udca0\\udc80.png\", "
                         "\"width\": 3, \"height\": 2, \"format\": \"png\"},\n"
                         "  {\"path\": \"" + photo + "\", \"width\": 40, \"height\": 30, \"format\": \"jpeg\"}\n]\n");
    EXPECT_EQ(r.err, "quiltra: cannot read " + missing + ": No such file or directory\n");
    r = tool({"info", missing, "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "[]\n");
}

TEST_F(Cli, StandardInputAndOutputCarryImages) {
    // Each pipe gives the bytes the library writes to a file for the same
    // job; without --format, the library's fallback to an input's format.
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
         }, 0, "png"},
        {{"blend", red, "-", "-", "--alpha", "0.25"}, slurp(big),
         [&](quiltra_output *o) {
             quiltra_image a = file(red), b = file(big);
             return quiltra_blend_ex(&a, &b, o, 0.25f, nullptr);
         }, 0, "bmp"},
        {{"concat", "-", red, photo, "--vertical"}, "",
         [&](quiltra_output *o) {
             quiltra_image ims[] = {file(red), file(photo)};
             return quiltra_concat_ex(ims, 2, o, 1, nullptr);
         }, 0, "jpeg"},
        {{"grid", "-", "-", "--cell", "4", "--format=png"}, red + "\n" + blue + "\n",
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
        EXPECT_TRUE(r.out == library_file(path("ref"), c.call, c.format)) << c.args[0];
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
        args.insert(args.begin() + (args[0] == "concat" ? 1 : 3), path("tool-" + c.name));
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
    };
    for (const auto &c : colours) {
        Result r = tool({"concat", path("c.png"), green, red, "--background", c.spelling});
        ASSERT_EQ(r.status, 0) << c.spelling << ": " << r.err;
        EXPECT_TRUE(slurp(path("c.png")) == library_file(path("ref.png"), concat(options(0, c.value))))
            << c.spelling;
    }
}

TEST_F(Cli, HelpAndVersion) {
    const char *commands[] = {"overlay", "blend", "concat", "grid", "info"};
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
