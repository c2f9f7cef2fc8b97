#!/usr/bin/env python3
"""Writes the tool's manual pages, its shell completions and quiltra(3).

    gen_docs.py --tool BUILT_TOOL --header include/quiltra.h --out DIR

The pages of quiltra(1) and of each command (quiltra-overlay(1), ...) are
the tool's own --help texts, as the built tool prints them, set in roff;
the commands, their flags and the names a flag takes come from the tool's
option table, as `quiltra --list-options` prints it (the library's option
table and the tool's own arguments, exactly as the tool parses them). Every
flag of the table must be described in its command's help and every flag
the help describes must be in the table, or nothing is written: the pages
cannot drift from --help, nor the completions from what the tool accepts.
quiltra(3) is the public header's comments and declarations, section by
section.

Written: DIR/man1/quiltra.1, DIR/man1/quiltra-COMMAND.1 (and a page that
points to it for a command's other name), DIR/man3/quiltra.3,
DIR/completion/quiltra (bash) and DIR/completion/_quiltra (zsh). Only the
standard library is used.
"""

import argparse
import os
import re
import subprocess
import sys

MANUAL = "quiltra manual"


class DocError(Exception):
    pass


# ---------------------------------------------------------------------------
# The option table of tools/quiltra.c.

class Command:
    def __init__(self, name, alias, args, summary):
        self.name, self.alias, self.args, self.summary = name, alias, args, summary
        self.options = []  # Option records, in the tool's order


class Option:
    def __init__(self, flag, others, kind, placeholder, values, help):
        self.flag, self.kind, self.placeholder, self.help = flag, kind, placeholder, help
        self.others = others.split() if others else []
        self.values = values.split() if values else []

    def names(self):
        return [self.flag] + self.others


def read_table(listing):
    """The commands and their flags from `quiltra --list-options`."""
    commands = {}
    for line in listing.splitlines():
        fields = line.split("\t")
        if fields[0] == "command" and len(fields) == 5:
            commands[fields[1]] = Command(fields[1], fields[2], fields[3], fields[4])
        elif fields[0] == "option" and len(fields) == 8:
            if fields[1] not in commands:
                raise DocError("--list-options: an option of an unknown command: %r" % line)
            if fields[4] not in ("flag", "value", "path", "choice"):
                raise DocError("--list-options: unknown kind %r" % fields[4])
            commands[fields[1]].options.append(Option(*fields[2:]))
        else:
            raise DocError("--list-options: a line of neither kind: %r" % line)
    if not commands:
        raise DocError("--list-options printed no command")
    return list(commands.values())


# ---------------------------------------------------------------------------
# Help texts: blocks of paragraphs, headed groups and option items.

OPTION_TERM = re.compile(r"^((?:--?[A-Za-z0-9-]+|@FILE|OUT '-'|-)(?: [A-Z][A-Za-z|]*)?"
                         r"(?:, --?[A-Za-z0-9-]+(?: [A-Z][A-Za-z|]*)?)*) +(\S.*)$")


def parse_help(text):
    """Splits a help text into its usage line and a list of blocks:
    ("para", [lines]), ("items", heading or None, [(term, [lines])]) and
    ("code", heading, [lines]) for examples."""
    lines = text.rstrip("\n").split("\n")
    if not lines[0].startswith("usage: "):
        raise DocError("help text does not start with 'usage: '")
    usage = [lines[0][len("usage: "):]]
    k = 1
    while k < len(lines) and lines[k].startswith("       "):
        usage.append(lines[k].strip())
        k += 1
    blocks, chunk = [], []
    for line in lines[k:] + [""]:
        if line.strip():
            chunk.append(line)
        elif chunk:
            blocks.append(chunk)
            chunk = []
    parsed = []
    for chunk in blocks:
        heading = None
        if re.fullmatch(r"[a-z][^:]*:", chunk[0]):
            heading, chunk = chunk[0][:-1], chunk[1:]
        if heading and heading.startswith("example"):
            parsed.append(("code", heading, [line.strip() for line in chunk]))
        elif chunk and chunk[0].startswith("  "):
            items = []
            for k, line in enumerate(chunk):
                if line.startswith("  ") and not line.startswith("   "):
                    body = line[2:]
                    # "TERM  DESCRIPTION"; a term alone when the description
                    # starts on the next line; else a term one space short.
                    continued = k + 1 < len(chunk) and chunk[k + 1].startswith("   ")
                    m = re.match(r"^(\S.*?)  +(\S.*)$", body)
                    if not m and not continued:
                        m = OPTION_TERM.match(body)
                    items.append((m.group(1), [m.group(2)]) if m else (body, []))
                elif items:
                    items[-1][1].append(line.strip())
                else:
                    raise DocError("indented line before any item: %r" % line)
            parsed.append(("items", heading, items))
        else:
            if heading:
                raise DocError("heading %r without items" % heading)
            parsed.append(("para", [line.strip() for line in chunk]))
    return usage, parsed


def described_options(blocks):
    """Every --option that a help text describes in an item."""
    found = set()
    for b in blocks:
        if b[0] == "items":
            for term, _ in b[2]:
                found.update(re.findall(r"(?<![\w-])(--[a-z0-9-]+)", term))
    return found


# ---------------------------------------------------------------------------
# roff.

def roff_text(s):
    """Escapes running text: backslashes, and '-' as the minus sign, so
    that options copied from the page work."""
    s = s.replace("\\", "\\e").replace("-", "\\-")
    return s


def roff_line(s):
    """A text line that cannot be mistaken for a request."""
    s = roff_text(s)
    if s[:1] in (".", "'"):
        s = "\\&" + s
    return s


def bold_options(s):
    """Running text with each option set in bold."""
    out, pos = [], 0
    for m in re.finditer(r"(?<![\w-])(--[a-z0-9-]+)", s):
        out.append(roff_text(s[pos:m.start()]))
        out.append("\\fB" + roff_text(m.group(1)) + "\\fR")
        pos = m.end()
    out.append(roff_text(s[pos:]))
    line = "".join(out)
    return "\\&" + line if line[:1] in (".", "'") else line


def term_roff(term):
    """An item's term: options in bold, metavariables in italics."""
    parts = re.split(r"(, | )", term)
    out = []
    for p in parts:
        if p in (", ", " "):
            out.append(p)
        elif re.fullmatch(r"[A-Z][A-Za-z|.]*|'-'", p) or p.startswith("["):
            out.append("\\fI" + roff_text(p) + "\\fR")
        else:
            out.append("\\fB" + roff_text(p) + "\\fR")
    return "".join(out)


def th(name, section, version):
    # No hyphenation and a ragged right edge: options and paths stay whole.
    return ['.TH %s %s "" "quiltra %s" "%s"' % (name.upper().replace("-", "\\-"), section,
                                                 version, MANUAL), ".nh", ".ad l"]


def render_blocks(blocks, first_section):
    """Blocks as man sections: paragraphs go to the current section,
    items without a heading to OPTIONS, headed items and examples to a
    section named by their heading."""
    out, section = [], None
    def start(name):
        nonlocal section
        if section != name:
            out.append(".SH " + name)
            section = name
        elif out and out[-1] != ".PP":
            out.append(".PP")
    for b in blocks:
        if b[0] == "para":
            text = " ".join(b[1])
            m = re.match(r"exit status: (.*)$", text)
            if m:
                start("EXIT STATUS")
                text = m.group(1)[:1].upper() + m.group(1)[1:]
            else:
                start(section or first_section)
            out.append(bold_options(text))
        elif b[0] == "items":
            name = b[1].upper() if b[1] else "OPTIONS"
            start(name)
            for term, desc in b[2]:
                out.append(".TP")
                out.append(term_roff(term))
                if desc:
                    out.append(bold_options(" ".join(desc)))
        else:
            start("EXAMPLES")
            out.append(".EX")
            out.extend(roff_line(line) for line in b[2])
            out.append(".EE")
    return out


def synopsis(usage_lines):
    out = [".SH SYNOPSIS"]
    for k, line in enumerate(usage_lines):
        if k:
            out.append(".br")
        words = line.split(" ")
        # The program and the command in bold, the rest as written.
        n = 2 if len(words) > 1 and re.fullmatch(r"[a-z]+", words[1]) else 1
        out.append("\\fB" + roff_text(" ".join(words[:n])) + "\\fR " + bold_options(" ".join(words[n:])))
    return out


def see_also(commands, but=None):
    refs = ["\\fBquiltra\\fR(1)"] if but else []
    refs += ["\\fBquiltra\\-%s\\fR(1)" % c.name for c in commands if c.name != but]
    return [".SH SEE ALSO", ",\n".join(refs + ["\\fBquiltra\\fR(3)"])]


def tool_page(help_text, commands, version):
    usage, blocks = parse_help(help_text)
    out = th("quiltra", 1, version)
    out += [".SH NAME", "quiltra \\- compose image files: overlay, blend, join, contact sheet, thumbnail"]
    out += synopsis(usage)
    out += render_blocks(blocks, "DESCRIPTION")
    out += see_also(commands)
    return "\n".join(out) + "\n"


def command_page(cmd, help_text, version, exit_para, commands):
    usage, blocks = parse_help(help_text)
    out = th("quiltra-" + cmd.name, 1, version)
    names = "quiltra\\-" + cmd.name + (", quiltra\\-" + cmd.alias if cmd.alias else "")
    out += [".SH NAME", "%s \\- %s" % (names, roff_text(cmd.summary))]
    out += synopsis(usage)
    if cmd.alias:
        blocks = [("para", ["quiltra %s is another name for quiltra %s." % (cmd.alias, cmd.name)])] + blocks
    if exit_para and not any(b[0] == "para" and b[1][0].startswith("exit status:") for b in blocks):
        blocks = blocks + [exit_para]
    out += render_blocks(blocks, "DESCRIPTION")
    out += see_also(commands, cmd.name)
    return "\n".join(out) + "\n"


# ---------------------------------------------------------------------------
# quiltra(3) from the header.

def comment_roff(lines, out):
    """A header comment's lines (the comment markers removed) as roff:
    lines at the paragraph's indent are filled, deeper ones kept as they
    are, and a line alone at the comment's own indent that introduces
    deeper lines is a subsection heading."""
    while lines and not lines[0].strip():
        lines = lines[1:]
    if not lines:
        return
    def indent(s):
        return len(s) - len(s.lstrip(" "))
    base0 = min(indent(l) for l in lines if l.strip())
    blocks, chunk = [], []
    for line in lines + [""]:
        if line.strip():
            chunk.append(line)
        elif chunk:
            blocks.append(chunk)
            chunk = []
    current = base0  # the indent of running text where we are
    for chunk in blocks:
        base = indent(chunk[0])
        if base == base0 and len(chunk) > 1 and indent(chunk[1]) > base0 and \
                len(chunk[0].strip()) < 60 and not chunk[0].rstrip().endswith((".", ",", ";", ":")):
            out.append(".SS " + roff_text(chunk[0].strip()))
            chunk = chunk[1:]
            base = current = indent(chunk[0])
        elif base < current:
            current = base
        out.append(".PP")
        k = 0
        while k < len(chunk):
            if indent(chunk[k]) <= current:
                text = []
                while k < len(chunk) and indent(chunk[k]) <= current:
                    text.append(chunk[k].strip())
                    k += 1
                out.append(roff_line(" ".join(text)))
            else:
                pre = []
                while k < len(chunk) and indent(chunk[k]) > current:
                    pre.append(chunk[k][current + 2 if indent(chunk[k]) >= current + 2 else current:].rstrip())
                    k += 1
                out.append(".RS 2")
                out.append(".EX")
                out.extend(roff_line(p) for p in pre)
                out.append(".EE")
                out.append(".RE")


def header_items(text):
    """The header as a sequence of ("comment", lines) and ("code", lines),
    with the include guard, the export macro and the C++ wrapper left out.
    A comment that shares its line with code, or stands inside braces (a
    struct's fields), stays in the code."""
    items, code, pos = [], "", 0
    for m in re.finditer(r"/\*(.*?)\*/", text, re.S):
        code += text[pos:m.start()]
        line_start = text.rfind("\n", 0, m.start()) + 1
        bare = re.sub(r"/\*.*?\*/", "", code, flags=re.S).replace('extern "C" {', "")
        depth = bare.count("{") - bare.count("}")
        if text[line_start:m.start()].strip() or depth > 0:
            code += m.group(0)
            pos = m.end()
            continue
        if code.strip():
            items.append(("code", code.strip("\n").split("\n")))
        code = ""
        body = m.group(1).split("\n")
        # The first line follows "/*" directly: give it the others' indent.
        body[0] = "   " + body[0].lstrip()
        items.append(("comment", body))
        pos = m.end()
    code += text[pos:]
    if code.strip():
        items.append(("code", code.strip("\n").split("\n")))
    skip = re.compile(r"^\s*(#ifn?def|#endif|#else|#if |#  |extern \"C\"|}$|#define QUILTRA_H|#include)")
    cleaned = []
    for kind, lines in items:
        if kind == "code":
            lines = [l for l in lines if not skip.match(l)]
            # Without the export macro; a declaration's continuation lines
            # move left with its first line.
            kept, shift = [], 0
            for l in lines:
                if "QUILTRA_API " in l:
                    l = l.replace("QUILTRA_API ", "")
                    shift = 0 if l.rstrip().endswith(";") else len("QUILTRA_API ")
                elif shift:
                    if l.startswith(" " * shift):
                        l = l[shift:]
                    if l.rstrip().endswith(";"):
                        shift = 0
                kept.append(l)
            lines = kept
            while lines and not lines[0].strip():
                lines = lines[1:]
            while lines and not lines[-1].strip():
                lines.pop()
            if not lines:
                continue
        cleaned.append((kind, lines))
    return cleaned


def library_page(header_text, version):
    items = header_items(header_text)
    prototypes = []
    for kind, lines in items:
        if kind == "code":
            joined = re.sub(r"/\*.*?\*/", " ", " ".join(l.strip() for l in lines))
            for m in re.finditer(r"([a-z][^;{}]*?\bquiltra_\w+\([^;]*\));", joined):
                prototypes.append(re.sub(r"\s+", " ", m.group(1)) + ";")
    if not prototypes:
        raise DocError("no exported functions found in the header")
    out = th("quiltra", 3, version)
    first = items[0][1]
    title = first[0].strip()
    m = re.match(r"quiltra - (.*)", title)
    out += [".SH NAME", "quiltra \\- " + roff_text((m.group(1) if m else title).rstrip("."))]
    out += [".SH SYNOPSIS", ".nf", "\\fB#include <quiltra.h>\\fR", ""]
    for proto in prototypes:
        # Wrapped at a parameter, continuation under the first one.
        indent = " " * (proto.index("(") + 1)
        line = ""
        for part in re.split(r"(?<=, )", proto):
            if line and len(line) + len(part) > 78:
                out.append(roff_line(line.rstrip()))
                line = indent
            line += part
        out.append(roff_line(line))
    out += [".fi", ".PP", "Link with \\fI\\-lquiltra\\fR "
            "(\\fIpkg\\-config \\-\\-cflags \\-\\-libs quiltra\\fR, or CMake's "
            "\\fIfind_package(quiltra)\\fR and \\fIquiltra::quiltra\\fR)."]
    out += [".SH DESCRIPTION"]
    comment_roff(first[1:], out)
    for kind, lines in items[1:]:
        if kind == "comment" and lines[0].strip().startswith("-----"):
            rest = lines[1:]
            head = []
            while rest and rest[0].strip():
                head.append(rest[0].strip())
                rest = rest[1:]
            out.append(".SH " + roff_text(" ".join(head).rstrip(".").upper()))
            comment_roff(rest, out)
        elif kind == "comment":
            comment_roff(lines, out)
        else:
            out += [".PP", ".RS 2", ".EX"] + [roff_line(l) for l in lines] + [".EE", ".RE"]
    out += [".SH SEE ALSO", "\\fBquiltra\\fR(1)"]
    return "\n".join(out) + "\n"


# ---------------------------------------------------------------------------
# bash completion.

def bash_completion(commands, version):
    def words(xs):
        return " ".join(xs)
    top = []
    for c in commands:
        top += [c.name] + ([c.alias] if c.alias else [])
    lines = [
        "# bash completion for quiltra %s: commands, options, option values and" % version,
        "# file names. Generated from the tool's option table (quiltra --list-options)",
        "# by tools/docs/gen_docs.py.",
        "",
        "_quiltra_files() {",
        "    # File names for the word; prefix ('@', a list file) is put back in front.",
        "    local prefix=$1 word=$2",
        "    compopt -o filenames 2>/dev/null",
        "    local IFS=$'\\n'",
        "    COMPREPLY=($(compgen -f -- \"$word\"))",
        "    if [[ -n $prefix ]]; then",
        "        COMPREPLY=(\"${COMPREPLY[@]/#/$prefix}\")",
        "    fi",
        "}",
        "",
        "_quiltra() {",
        "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}",
        "    local i cmd=\"\" opts=\"\" option=\"\"",
        "    COMPREPLY=()",
        "    if (( COMP_CWORD == 1 )); then",
        "        COMPREPLY=($(compgen -W \"%s --help --version\" -- \"$cur\"))" % words(top),
        "        return",
        "    fi",
        "    cmd=${COMP_WORDS[1]}",
        "    # The option whose value is being completed: '--name value', or",
        "    # '--name=value', which bash splits at '=' into three words.",
        "    if [[ $cur == = ]]; then",
        "        option=$prev cur=\"\"",
        "    elif [[ $prev == = ]] && (( COMP_CWORD >= 3 )); then",
        "        option=${COMP_WORDS[COMP_CWORD-2]}",
        "    elif [[ $prev == -* ]]; then",
        "        option=$prev",
        "    fi",
        "    # After '--' every word is a path.",
        "    for (( i = 2; i < COMP_CWORD; i++ )); do",
        "        if [[ ${COMP_WORDS[i]} == -- ]]; then",
        "            _quiltra_files \"\" \"$cur\"",
        "            return",
        "        fi",
        "    done",
        "    case $cmd in",
    ]
    for c in commands:
        opts = []
        for o in c.options:
            opts += o.names()
        lines.append("    %s)" % "|".join([c.name] + ([c.alias] if c.alias else [])))
        lines.append("        opts=\"%s\"" % words(opts + ["--help"]))
        value_opts = [o for o in c.options if o.kind != "flag"]
        if value_opts:
            lines.append("        case $option in")
            for o in value_opts:
                if o.kind == "choice":
                    action = "COMPREPLY=($(compgen -W \"%s\" -- \"$cur\")); return ;;" % words(o.values)
                elif o.kind == "path":
                    action = "_quiltra_files \"\" \"$cur\"; return ;;"
                else:
                    action = "return ;;  # %s: nothing to offer" % o.placeholder
                lines.append("        %s) %s" % ("|".join(o.names()), action))
            lines.append("        esac")
        lines.append("        ;;")
    lines += [
        "    *) return ;;",
        "    esac",
        "    if [[ $cur == -* ]]; then",
        "        COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))",
        "    elif [[ $cur == @* ]]; then",
        "        _quiltra_files @ \"${cur#@}\"",
        "    else",
        "        _quiltra_files \"\" \"$cur\"",
        "    fi",
        "}",
        "complete -F _quiltra quiltra",
    ]
    return "\n".join(lines) + "\n"


def zsh_completion(commands, version):
    """The same table for zsh: _arguments per command, with each flag's
    description (its help up to the first clause), values and files."""
    def q(s):
        # Inside '...' of zsh, and inside _arguments' [..] and :..: parts.
        s = s.replace("\\", "\\\\").replace("[", "\\[").replace("]", "\\]").replace(":", "\\:")
        return s.replace("'", "'\\''")
    def short(help):
        return re.split(r"[;:(]| \(", help)[0].strip().rstrip(",.") if help else ""
    lines = [
        "#compdef quiltra",
        "# zsh completion for quiltra %s: commands, options, option values and" % version,
        "# file names. Generated from the tool's option table (quiltra --list-options)",
        "# by tools/docs/gen_docs.py.",
        "",
        "_quiltra() {",
        "  local -a commands",
        "  commands=(",
    ]
    for c in commands:
        lines.append("    '%s:%s'" % (c.name, q(c.summary)))
        if c.alias:
            lines.append("    '%s:%s'" % (c.alias, q("the same as %s" % c.name)))
    lines += [
        "  )",
        "  if (( CURRENT == 2 )); then",
        "    if [[ $words[CURRENT] == -* ]]; then",
        "      compadd -- --help --version",
        "    else",
        "      _describe -t commands 'quiltra command' commands",
        "    fi",
        "    return",
        "  fi",
        "  local cmd=$words[2]",
        "  shift words",
        "  (( CURRENT-- ))",
        "  case $cmd in",
    ]
    for c in commands:
        rules = []
        for o in c.options:
            desc = q(short(o.help))
            for name in o.names():
                # --name=value and --name value; a short option's value is the next word.
                arg = name + ("=" if name.startswith("--") else "")
                if o.kind == "flag":
                    rules.append("'%s[%s]'" % (name, desc))
                elif o.kind == "choice":
                    rules.append("'%s[%s]:%s:(%s)'" % (arg, desc, q(o.placeholder.lower()), " ".join(o.values)))
                elif o.kind == "path":
                    rules.append("'%s[%s]:%s:_files'" % (arg, desc, q(o.placeholder.lower())))
                else:
                    rules.append("'%s[%s]:%s: '" % (arg, desc, q(o.placeholder)))
        rules += ["'--help[show the help of %s]'" % c.name, "'*:file:_files'"]
        lines.append("  %s)" % "|".join([c.name] + ([c.alias] if c.alias else [])))
        lines.append("    _arguments -S \\")
        lines += ["      %s \\" % rule for rule in rules[:-1]]
        lines.append("      %s" % rules[-1])
        lines.append("    ;;")
    lines += ["  esac", "}", "", '_quiltra "$@"']
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------------------

def run_tool(tool, *args):
    env = dict(os.environ, LC_ALL="C")
    r = subprocess.run([tool] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    if r.returncode != 0:
        raise DocError("%s %s exited with %d: %s" % (tool, " ".join(args), r.returncode,
                                                      r.stderr.decode(errors="replace")))
    return r.stdout.decode()


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # Unchanged files keep their time, so nothing downstream rebuilds.
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path + ".new", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".new", path)


def generate(tool, header_text, out_dir):
    commands = read_table(run_tool(tool, "--list-options"))
    version = re.search(r'#define QUILTRA_VERSION_STRING "([^"]+)"', header_text).group(1)
    tool_help = run_tool(tool, "--help")
    _, tool_blocks = parse_help(tool_help)
    exit_para = next((b for b in tool_blocks if b[0] == "para" and b[1][0].startswith("exit status:")), None)
    listed = set()
    for b in tool_blocks:
        if b[0] == "items" and b[1] == "commands":
            listed |= {term.split()[0] for term, _ in b[2]}
    problems = ["the tool's help lists no command %r" % c.name for c in commands if c.name not in listed]
    pages = {}
    for c in commands:
        text = run_tool(tool, c.name, "--help")
        _, blocks = parse_help(text)
        in_table = {n for o in c.options for n in o.names() if n.startswith("--")}
        in_help = described_options(blocks) - {"--help"}
        for name in sorted(in_table - in_help):
            problems.append("quiltra %s --help does not describe %s" % (c.name, name))
        for name in sorted(in_help - in_table):
            problems.append("quiltra %s --help describes %s, which the option table lacks" % (c.name, name))
        pages[c.name] = command_page(c, text, version, exit_para, commands)
        if c.alias:
            # The other name's page is a pointer; Debian's installer makes it a link.
            pages[c.alias] = ".so man1/quiltra-%s.1\n" % c.name
    if problems:
        raise DocError("\n".join(problems))
    write(os.path.join(out_dir, "man1", "quiltra.1"), tool_page(tool_help, commands, version))
    for name, page in pages.items():
        write(os.path.join(out_dir, "man1", "quiltra-%s.1" % name), page)
    write(os.path.join(out_dir, "man3", "quiltra.3"), library_page(header_text, version))
    write(os.path.join(out_dir, "completion", "quiltra"), bash_completion(commands, version))
    write(os.path.join(out_dir, "completion", "_quiltra"), zsh_completion(commands, version))


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--tool", required=True)
    p.add_argument("--header", required=True)
    p.add_argument("--out", required=True)
    a = p.parse_args(argv)
    with open(a.header, encoding="utf-8") as f:
        header_text = f.read()
    try:
        generate(a.tool, header_text, a.out)
    except DocError as e:
        print("gen_docs.py: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
