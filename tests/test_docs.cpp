// The generated manual pages and bash completion, as a user meets them: the
// completion functions run in a real bash on the words a user typed, and the
// pages are rendered by man. Both are checked against the built tool's own
// --help, so neither can drift from what the tool accepts.
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifndef QUILTRA_TOOL
#error "QUILTRA_TOOL must name the built tool"
#endif
#ifndef QUILTRA_DOCS_DIR
#error "QUILTRA_DOCS_DIR must name the generated pages (man1, man3, completion)"
#endif
#ifndef QUILTRA_ZSH_HARNESS
#error "QUILTRA_ZSH_HARNESS must name tests/docs/zsh_complete.zsh"
#endif
#ifndef QUILTRA_HEADER
#error "QUILTRA_HEADER must name include/quiltra.h"
#endif

namespace {

// Runs a shell command; its standard output, and its exit status in *status.
std::string run(const std::string &command, int *status = nullptr) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    // A failed popen gives an empty string and leaves *status as the caller set it, so callers see
    // the same as from a command that printed nothing.
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The loop above has read to end of file, so the child is not cut off while still writing.
    // pclose returns a wait status, not the bare exit code: exit 1 arrives as 256 on Linux.
    int rc = pclose(p);
    if (status) *status = rc;
    return out;
}

// Makes one shell word of s. Nothing is special inside single quotes but the quote itself, so each
// one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. The
// result can be quoted again, which complete() relies on when it passes a script full of quoted
// words to bash -c.
std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

bool have(const char *program) {
    // Only echo's word can reach the output, since that of command -v is discarded, so a missing
    // program and a shell that could not be started both count as not installed. The name goes in
    // unquoted and must be a plain word.
    return run(std::string("command -v ") + program + " >/dev/null 2>&1 && echo yes") == "yes\n";
}

// The tool's commands, by the first field of its --list-options records.
std::vector<std::string> commands() {
    std::vector<std::string> names;
    std::istringstream in(run(std::string(QUILTRA_TOOL) + " --list-options"));
    // "command" and its tab take 8 characters, so the name starts at 8 and runs to the next tab. A
    // record without a second tab gives the rest of its line, because the count is then larger
    // than what is left.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("command\t", 0) == 0) names.push_back(line.substr(8, line.find('\t', 8) - 8));
    return names;
}

std::string completion_file() { return std::string(QUILTRA_DOCS_DIR) + "/completion/quiltra"; }

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// What the completion offers for the words typed so far, the last one being
// completed (as bash splits them: "--filter=a" is "--filter", "=", "a"),
// run in a non-interactive bash in dir.
std::vector<std::string> complete(const std::vector<std::string> &words, const std::string &dir = ".") {
    // The cd comes first so that file names are completed relative to dir. The completion file is
    // sourced after it, so QUILTRA_DOCS_DIR must be absolute for any dir but the current one.
    std::string script = "cd " + quote(dir) + " && source " + quote(completion_file()) + " && COMP_WORDS=(";
    for (const auto &w : words) script += quote(w) + " ";
    // COMP_CWORD is the index of the last word, so words must not be empty: {"quiltra", "gr"} sets
    // COMP_WORDS=('quiltra' 'gr' ) and COMP_CWORD=1. With nothing in COMPREPLY, printf still
    // prints one empty line, which the loop below drops.
    script += "); COMP_CWORD=" + std::to_string(words.size() - 1) +
              "; _quiltra; printf '%s\\n' \"${COMPREPLY[@]}\"";
    // The two flags keep the user's own bash setup out of the result. Error messages are merged
    // into the output, where they count as offers and make the comparison fail visibly.
    std::string out = run("bash --norc --noprofile -c " + quote(script) + " 2>&1");
    std::vector<std::string> got;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) got.push_back(line);
    // Sorting makes the order in which COMPREPLY was filled irrelevant, so the expected lists must
    // be in byte order. Duplicates are kept and would show as a mismatch.
    std::sort(got.begin(), got.end());
    return got;
}

// Every --option that a help text or a rendered page mentions.
bool word_char(char c) { return isalnum((unsigned char)c) || c == '-'; }

std::set<std::string> options_in(const std::string &text) {
    std::set<std::string> found;
    for (size_t at = 0; (at = text.find("--", at)) != std::string::npos; at += 2) {
        // Two hyphens start an option only when no letter, digit or hyphen stands before them and
        // a lowercase letter follows. This skips a bare "--", a ruler such as "-----" and the
        // middle of "a--b".
        if ((at > 0 && word_char(text[at - 1])) || at + 2 >= text.size() || !islower((unsigned char)text[at + 2]))
            continue;
        size_t end = at + 2;
        while (end < text.size() && (islower((unsigned char)text[end]) || isdigit((unsigned char)text[end]) ||
                                     text[end] == '-'))
            end++;
        found.insert(text.substr(at, end - at));
        // Together with the loop's += 2 the search goes on exactly at end. For "--no-orient" at 0,
        // end is 11, at becomes 9 and the next search starts at 11.
        at = end - 2;
    }
    return found;
}

// The names of the functions the header exports (QUILTRA_API ... name(...)).
std::vector<std::string> exported_functions(const std::string &header) {
    std::vector<std::string> names;
    for (size_t at = 0; (at = header.find("QUILTRA_API ", at)) != std::string::npos; at++) {
        size_t paren = header.find('(', at), semi = header.find(';', at);
        // A semicolon before the parenthesis means that this declaration has no parameter list,
        // and the parenthesis belongs to a later one.
        if (paren == std::string::npos || semi < paren) continue;
        // Walks back from the parenthesis over identifier characters: in "QUILTRA_API int
        // quiltra_grid(" it stops at the space after int, leaving quiltra_grid.
        size_t start = paren;
        while (start > at && (isalnum((unsigned char)header[start - 1]) || header[start - 1] == '_')) start--;
        std::string name = header.substr(start, paren - start);
        // A first parenthesis that belongs to something else, such as __attribute__((...)), gives
        // a name without the prefix, which is dropped here.
        if (name.rfind("quiltra_", 0) == 0) names.push_back(name);
    }
    return names;
}

// A page as man shows it, wide enough that no option is broken, with the
// typographic hyphens that some renderings use turned back into '-'.
std::string render(const std::string &page) {
    // The formatter's warnings are switched on and merged into the text, so the tests can find
    // them by searching for "warning:".
    std::string text = run("MANWIDTH=200 LC_ALL=C.UTF-8 man --warnings -l " + quote(page) + " 2>&1");
    // Without these replacements options_in would miss options, as it looks for ASCII hyphens
    // only. Each loop ends because the '-' put in cannot form the sequence it searches for.
    for (size_t at; (at = text.find("\xe2\x80\x90")) != std::string::npos;) text.replace(at, 3, "-");
    for (size_t at; (at = text.find("\xe2\x88\x92")) != std::string::npos;) text.replace(at, 3, "-");
    return text;
}

// Has to be a macro: GTEST_SKIP returns from the function it stands in, and in a helper the test
// itself would carry on. The bash completion file stands for all the generated pages.
#define NEED_DOCS()                                                                           \
    if (!exists(completion_file()))                                                           \
        GTEST_SKIP() << "no generated pages in " QUILTRA_DOCS_DIR " (python3 missing at build time)"

using Words = std::vector<std::string>;

TEST(Completion, CommandsOptionsAndValues) {
    NEED_DOCS();
    if (!have("bash")) GTEST_SKIP() << "bash is not installed";
    // An empty last word is a cursor after a space, so every value is wanted; a last word "=" is a
    // cursor right behind "--filter=". An empty want means that nothing at all may be offered.
    const struct {
        Words words;
        Words want;
    } cases[] = {
        {{"quiltra", "gr"}, {"grid"}},
        {{"quiltra", "--v"}, {"--version"}},
        {{"quiltra", "grid", "--fil"}, {"--filter"}},
        {{"quiltra", "grid", "--filter", ""}, {"area", "lanczos3", "nearest"}},
        {{"quiltra", "grid", "--filter", "="}, {"area", "lanczos3", "nearest"}},
        {{"quiltra", "grid", "--filter", "=", "la"}, {"lanczos3"}},
        {{"quiltra", "resize", "--filter", "a"}, {"area"}},
        {{"quiltra", "overlay", "--anchor", "bottom-"}, {"bottom-left", "bottom-right"}},
        {{"quiltra", "grid", "--anchor", "c"}, {"center", "centre"}},
        {{"quiltra", "concat", "--align", ""}, {"center", "centre", "end", "start"}},
        {{"quiltra", "blend", "--format", ""}, {"bmp", "jpeg", "jpg", "png", "webp"}},
        {{"quiltra", "probe", "--j"}, {"--json"}},
        {{"quiltra", "info", "--j"}, {"--json"}},
        {{"quiltra", "concat", "--ver"}, {"--vertical"}},
        {{"quiltra", "grid", "--qual"}, {"--quality"}},
        {{"quiltra", "grid", "--no-or"}, {"--no-orient"}},
        {{"quiltra", "resize", "--sy"}, {"--sync"}},
        // An option of another command is not offered, nor values for a number.
        {{"quiltra", "blend", "--fil"}, {}},
        {{"quiltra", "overlay", "--ver"}, {}},
        {{"quiltra", "grid", "--columns", ""}, {}},
        {{"quiltra", "nosuch", "--"}, {}},
    };
    for (const auto &c : cases) {
        std::string typed;
        for (const auto &w : c.words) typed += w + " ";
        EXPECT_EQ(complete(c.words), c.want) << "typed: " << typed;
    }
}

TEST(Completion, FileNames) {
    NEED_DOCS();
    if (!have("bash")) GTEST_SKIP() << "bash is not installed";
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/quiltra-docs-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string d = dir;
    // Each temporary stream is closed at the end of its statement, so the files are complete
    // before bash looks at them.
    std::ofstream(d + "/photo one.jpg") << "x";
    std::ofstream(d + "/photo two.png") << "x";
    std::ofstream(d + "/logo.png") << "x";
    std::ofstream(d + "/list.txt") << "x";
    ASSERT_EQ(mkdir((d + "/pics").c_str(), 0755), 0);
    // The names with spaces must come back as one offer each, the "@" of a list file must stay on
    // the offer, and after "--" a word like "--f" is a file name, which matches nothing here.
    const struct {
        Words words;
        Words want;
    } cases[] = {
        {{"quiltra", "grid", "photo"}, {"photo one.jpg", "photo two.png"}},
        {{"quiltra", "grid", "-o", "lo"}, {"logo.png"}},
        {{"quiltra", "concat", "--output", "=", "lo"}, {"logo.png"}},
        {{"quiltra", "overlay", "lo"}, {"logo.png"}},
        {{"quiltra", "grid", "out.png", "pi"}, {"pics"}},
        {{"quiltra", "concat", "out.png", "@li"}, {"@list.txt"}},
        {{"quiltra", "grid", "out.png", "--layout", "li"}, {"list.txt"}},
        {{"quiltra", "grid", "--", "--f"}, {}},
        {{"quiltra", "grid", "--", "lo"}, {"logo.png"}},
    };
    for (const auto &c : cases) {
        std::string typed;
        for (const auto &w : c.words) typed += w + " ";
        EXPECT_EQ(complete(c.words, d), c.want) << "typed: " << typed;
    }
    // A mismatch above is an EXPECT and does not leave the test, so the directory is removed even
    // when cases fail.
    run("rm -rf " + quote(d));
}

// What zsh's completion system offers with _quiltra, through the harness
// beside this file (a real interactive zsh on a pseudo-terminal).
std::vector<std::string> complete_zsh(const Words &words, const std::string &dir) {
    // The harness takes the directory holding _quiltra's file, the directory to complete in, and
    // then the typed words, the last being the one to complete.
    std::string command = "cd " + quote(dir) + " && zsh -f " + quote(QUILTRA_ZSH_HARNESS) + " " +
                          quote(std::string(QUILTRA_DOCS_DIR) + "/completion") + " " + quote(dir);
    for (const auto &w : words) command += " " + quote(w);
    std::string out = run(command + " 2>&1");
    std::vector<std::string> got;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) got.push_back(line);
    // Unlike complete(), this keeps the order in which the harness printed the offers, so the
    // expected lists must follow it.
    return got;
}

TEST(Completion, Zsh) {
    NEED_DOCS();
    if (!have("zsh")) GTEST_SKIP() << "zsh is not installed (Debian: apt-get install zsh)";
    char dir[] = "/tmp/quiltra-zsh-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string d = dir;
    std::ofstream(d + "/photo.jpg") << "x";
    std::ofstream(d + "/plan.txt") << "x";
    // An option and its value stay one word here, as in "--filter=la", where the bash tests pass
    // three.
    const struct {
        Words words;
        Words want;
    } cases[] = {
        {{"quiltra", "gr"}, {"grid"}},
        {{"quiltra", "grid", "--fil"}, {"--filter"}},
        {{"quiltra", "grid", "--filter", ""}, {"area", "lanczos3", "nearest"}},
        {{"quiltra", "grid", "--filter=la"}, {"lanczos3"}},
        {{"quiltra", "overlay", "--anchor", "bottom"}, {"bottom", "bottom-left", "bottom-right"}},
        {{"quiltra", "concat", "--align", "e"}, {"end"}},
        {{"quiltra", "resize", "--format", "j"}, {"jpeg", "jpg"}},
        {{"quiltra", "blend", "--fil"}, {}},
        {{"quiltra", "grid", "ph"}, {"photo.jpg"}},
        {{"quiltra", "grid", "-o", "pl"}, {"plan.txt"}},
        {{"quiltra", "info", "--j"}, {"--json"}},
        {{"quiltra", "grid", "--no-or"}, {"--no-orient"}},
        {{"quiltra", "grid", "--layout", "pl"}, {"plan.txt"}},
    };
    for (const auto &c : cases) {
        std::string typed;
        for (const auto &w : c.words) typed += w + " ";
        EXPECT_EQ(complete_zsh(c.words, d), c.want) << "typed: " << typed;
    }
    run("rm -rf " + quote(d));
}

// The completion offers exactly the options each command's --help describes.
TEST(Completion, EveryOptionOfTheHelp) {
    NEED_DOCS();
    if (!have("bash")) GTEST_SKIP() << "bash is not installed";
    const auto names = commands();
    // With no commands the loop below would check nothing and the test would pass.
    ASSERT_FALSE(names.empty());
    for (const auto &cmd : names) {
        std::set<std::string> help = options_in(run(std::string(QUILTRA_TOOL) + " " + cmd + " --help"));
        ASSERT_FALSE(help.empty()) << cmd;
        Words offered = complete({"quiltra", cmd, "--"});
        std::set<std::string> got(offered.begin(), offered.end());
        // The completion must offer --help, but the sets are compared without it, so a command's
        // help text must not mention --help itself.
        EXPECT_EQ(got.erase("--help"), 1u) << cmd;
        EXPECT_EQ(got, help) << "quiltra " << cmd;
    }
}

// Each command's page is its --help: every option it describes, and no other.
TEST(ManPages, EveryCommandShowsItsOptions) {
    NEED_DOCS();
    if (!have("man")) GTEST_SKIP() << "man is not installed (Debian: apt-get install man-db)";
    const std::set<std::string> tool_options = options_in(run(std::string(QUILTRA_TOOL) + " --help"));
    const auto names = commands();
    ASSERT_FALSE(names.empty());
    for (const auto &cmd : names) {
        const std::string page = std::string(QUILTRA_DOCS_DIR) + "/man1/quiltra-" + cmd + ".1";
        std::string help = run(std::string(QUILTRA_TOOL) + " " + cmd + " --help");
        std::string shown = render(page);
        EXPECT_EQ(shown.find("warning:"), std::string::npos) << page << ":\n" << shown;
        EXPECT_NE(shown.find("quiltra-" + cmd), std::string::npos) << shown;
        // Every option of the help, and none but those and the ones the
        // tool's own help names (the exit status of every page comes from it).
        std::set<std::string> want = options_in(help), on_page = options_in(shown);
        for (const auto &o : want) EXPECT_TRUE(on_page.count(o)) << page << " lacks " << o;
        for (const auto &o : on_page)
            EXPECT_TRUE(want.count(o) || tool_options.count(o)) << page << " shows " << o;
        // The examples of the help, verbatim.
        size_t at = help.find("\nexample");
        ASSERT_NE(at, std::string::npos) << cmd;
        // Here at is the newline before the "example" heading, so the next newline ends that
        // heading and the text after it is the first example. Reading stops at the first empty
        // line.
        std::istringstream examples(help.substr(help.find('\n', at + 1) + 1));
        for (std::string line; std::getline(examples, line) && !line.empty();)
            EXPECT_NE(shown.find(line.substr(line.find_first_not_of(' '))), std::string::npos)
                << page << " lacks the example: " << line;
    }
    // The main page must refer to every command's page in the form "quiltra-grid(1)", and its
    // options must equal the tool's own help, with no extras allowed.
    std::string shown = render(std::string(QUILTRA_DOCS_DIR) + "/man1/quiltra.1");
    for (const auto &cmd : names) {
        EXPECT_NE(shown.find(std::string("quiltra-") + cmd + "(1)"), std::string::npos) << cmd;
    }
    EXPECT_EQ(options_in(shown), options_in(run(std::string(QUILTRA_TOOL) + " --help")));
}

// quiltra(3) declares every exported function of the header.
TEST(ManPages, LibraryPageDeclaresEveryFunction) {
    NEED_DOCS();
    if (!have("man")) GTEST_SKIP() << "man is not installed (Debian: apt-get install man-db)";
    std::ifstream in(QUILTRA_HEADER);
    std::stringstream header;
    header << in.rdbuf();
    std::string h = header.str();
    std::string shown = render(std::string(QUILTRA_DOCS_DIR) + "/man3/quiltra.3");
    EXPECT_EQ(shown.find("warning:"), std::string::npos) << shown;
    std::vector<std::string> functions = exported_functions(h);
    // The "(" keeps a longer name from standing in for a shorter one: "quiltra_grid_ex(" does not
    // contain "quiltra_grid(".
    for (const auto &name : functions) EXPECT_NE(shown.find(name + "("), std::string::npos) << name;
    // Guards the loop above against passing because the header scan found next to nothing.
    EXPECT_GT(functions.size(), 10u);
    for (const char *section : {"SYNOPSIS", "DESCRIPTION", "IMAGES IN MEMORY, OPTIONS, ERROR CODES",
                                "Messages and codes", "QUILTRA_E_CANCELLED"})
        EXPECT_NE(shown.find(section), std::string::npos) << section;
}

}  // namespace
