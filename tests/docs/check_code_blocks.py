#!/usr/bin/env python3
"""Checks the code blocks of the README and the guides (docs/guides/*.md) against this build.

usage: check_code_blocks.py --source ROOT --library LIB --emulator EMULATOR --rasr RASR
                            --cxx CXX --cc CC

A block is checked when the line before its fence is a marker, `<!-- check: KIND -->`:

  cpp-program  a whole C++17 program: compiled and linked against the library
  cpp-snippet  C++ statements: compiled, with the others, as the body of a function in one
               translation unit (its #include lines go to the top; SNIPPET_PRELUDE below
               declares the names the snippets take as given), and linked
  c-program    a whole C11 program, compiled and linked
  c-snippet    C statements, as cpp-snippet
  python       run from a copy of the repository's layout (build/, python/) against an emulator
  shell        run by bash -e from the same place, with the built rasr

Both run with PORT set to the emulator's port; the emulator has the demo account of ./dev
emulator and its certificates are in build/demo/certs. A fence tagged as a language that can be
checked (cpp, c, python, sh) without a marker fails the check: output and pseudo-code go in an
untagged fence.
"""

import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bindings"))
import emulator_process  # noqa: E402

KINDS = ("cpp-program", "cpp-snippet", "c-program", "c-snippet", "python", "shell")
CHECKABLE_TAGS = ("cpp", "c++", "c", "python", "py", "sh", "bash", "shell")
RUN_BOUND_S = 120  # against a hang, not an expectation of speed

# The names the C++ snippets use without declaring them, as an application would have them.
SNIPPET_PRELUDE = """\
using namespace com::vessik::speech;
struct DocLogger {
    void write(spdlog::level::level_enum, const std::string&) {}
} myLogger;
void onEvent(RAsrEvent* e) { delete e; }
"""
SNIPPET_LOCALS = """\
    [[maybe_unused]] RAsrClient client("docs");
    [[maybe_unused]] RAsrHttpClient http;
    [[maybe_unused]] std::vector<std::unique_ptr<RAsrClient>> clients;
    [[maybe_unused]] std::unique_ptr<RAsrEvent> event;
    [[maybe_unused]] std::string user, password, domain, project, ak, sk, body, caFile, base64Pcm;
    [[maybe_unused]] std::string piece;
    [[maybe_unused]] auto capture = [](std::string&) { return false; };
"""
CPP_SNIPPET_INCLUDES = ["<memory>", "<string>", "<vector>", "<vessik/speech/RAsrClient.h>",
                        "<vessik/speech/RAsrHttpClient.h>", "<spdlog/spdlog.h>"]
C_SNIPPET_INCLUDES = ["<vessik/speech/speech_c.h>"]


class Block:
    def __init__(self, path, line, kind, text):
        self.path, self.line, self.kind, self.text = path, line, kind, text

    def where(self):
        return "%s:%d" % (self.path, self.line)


def blocks_of(root, rel, problems):
    lines = open(os.path.join(root, rel), encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        m = re.match(r"^(\s*)```(\S*)\s*$", lines[i])
        if not m:
            i += 1
            continue
        indent, tag, start = m.group(1), m.group(2), i
        i += 1
        body = []
        while i < len(lines) and not lines[i].strip().startswith("```"):
            body.append(lines[i][len(indent):] if lines[i].startswith(indent) else lines[i])
            i += 1
        i += 1
        marker = re.match(r"^\s*<!--\s*check:\s*(\S+)\s*-->\s*$", lines[start - 1]) \
            if start else None
        if marker and marker.group(1) not in KINDS:
            problems.append("%s:%d: unknown check %r (one of %s)"
                            % (rel, start, marker.group(1), ", ".join(KINDS)))
        elif marker:
            yield Block(rel, start + 2, marker.group(1), "\n".join(body) + "\n")
        elif tag.lower() in CHECKABLE_TAGS:
            problems.append("%s:%d: a %s block without a check marker (add <!-- check: KIND --> "
                            "before the fence, or leave output untagged)" % (rel, start + 1, tag))


def numbered(block):
    """The block's lines, with #line so that a compiler's message names the Markdown file."""
    return '#line %d "%s"\n%s' % (block.line, block.path, block.text)


def snippet_unit(blocks, includes, prelude, locals_):
    heads, bodies = list(includes), []
    for n, b in enumerate(blocks):
        kept = []
        for line in b.text.split("\n"):
            (heads if line.startswith("#include") else kept).append(
                line[len("#include "):].strip() if line.startswith("#include") else line)
        body = '#line %d "%s"\n%s' % (b.line, b.path, "\n".join(kept))
        bodies.append("void docs_snippet_%d(void);\nvoid docs_snippet_%d(void) {\n%s    {\n%s\n"
                      "    }\n}\n" % (n, n, locals_, body))
    seen = []
    for h in heads:
        if h not in seen:
            seen.append(h)
    return ("".join("#include %s\n" % h for h in seen) + prelude + "\n".join(bodies)
            + "int main(void) { return 0; }\n")


# A snippet may end on a value it only shows (`const ContinuityStats st = ...`).
SNIPPET_FLAGS = ["-Wno-unused-variable", "-Wno-unused-but-set-variable"]


def compile_unit(args, lang, source, work, name, flags=()):
    path = os.path.join(work, name + (".cpp" if lang == "c++" else ".c"))
    with open(path, "w", encoding="utf-8") as f:
        f.write(source)
    compiler, std = (args.cxx, "-std=c++17") if lang == "c++" else (args.cc, "-std=c11")
    cmd = [compiler, std, "-Wall", "-Wextra", "-Wpedantic", "-Werror", "-I",
           os.path.join(args.source, "include"), path, "-o", os.path.join(work, name),
           args.library, "-lspdlog", "-lfmt", "-lssl", "-lcrypto", "-pthread"] + list(flags)
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=RUN_BOUND_S)
    return None if proc.returncode == 0 else "%s does not build:\n%s" % (name, proc.stderr)


def layout(args, work, certs):
    """A directory shaped like the repository after ./dev build, for the commands the blocks
    give as run from the repository root."""
    root = os.path.join(work, "root")
    os.makedirs(os.path.join(root, "build", "demo"))
    os.symlink(os.path.join(args.source, "python"), os.path.join(root, "python"))
    os.symlink(os.path.dirname(args.library), os.path.join(root, "build", "src"))
    os.symlink(os.path.dirname(args.rasr), os.path.join(root, "build", "cli"))
    os.symlink(certs, os.path.join(root, "build", "demo", "certs"))
    return root


def run_block(block, root, env, n):
    if block.kind == "python":
        script = os.path.join(root, "docs_block_%d.py" % n)
        cmd = [sys.executable, script]
    else:
        script = os.path.join(root, "docs_block_%d.sh" % n)
        cmd = ["bash", "-e", "-o", "pipefail", script]
    with open(script, "w", encoding="utf-8") as f:
        f.write(block.text)
    try:
        proc = subprocess.run(cmd, cwd=root, env=env, capture_output=True, text=True,
                              timeout=RUN_BOUND_S)
    except subprocess.TimeoutExpired:
        return "%s (%s) did not end within %d s" % (block.where(), block.kind, RUN_BOUND_S)
    if proc.returncode != 0:
        return "%s (%s) exited with %d:\n%s%s" % (block.where(), block.kind, proc.returncode,
                                                   proc.stdout, proc.stderr)
    return None


def run_blocks(args, blocks, work):
    certs = os.path.join(work, "certs")
    emulator_process.make_certs(args.emulator, certs)
    # The demo account of ./dev emulator, which the blocks use as a reader would.
    emulator_process.USER, emulator_process.PASSWORD = "demo", "demo-pass"
    emulator_process.DOMAIN, emulator_process.PROJECT = "demo-domain", "demo-project"
    emulator_process.ACCESS_KEY, emulator_process.SECRET_KEY = "demo-ak", "demo-sk"
    root = layout(args, work, certs)
    with emulator_process.EmulatorProcess(args.emulator, certs) as emu:
        env = dict(os.environ, PORT=str(emu.port), PYTHONPATH="python",
                   VESSIK_SPEECH_LIBRARY="build/src/libvessik_speech.so",
                   PYTHONDONTWRITEBYTECODE="1")
        with ThreadPoolExecutor(4) as pool:
            return list(pool.map(lambda nb: run_block(nb[1], root, env, nb[0]),
                                 enumerate(blocks)))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("source", "library", "emulator", "rasr", "cxx", "cc"):
        p.add_argument("--" + name, required=True)
    args = p.parse_args()
    problems = []
    docs = ["README.md"] + sorted(os.path.relpath(g, args.source) for g in
                                  glob.glob(os.path.join(args.source, "docs", "guides", "*.md")))
    blocks = [b for rel in docs for b in blocks_of(args.source, rel, problems)]
    by_kind = {k: [b for b in blocks if b.kind == k] for k in KINDS}
    with tempfile.TemporaryDirectory(prefix="docs-blocks-") as work:
        units = [("c++", numbered(b), "cpp_program_%d" % n, ())
                 for n, b in enumerate(by_kind["cpp-program"])]
        units += [("c", numbered(b), "c_program_%d" % n, ())
                  for n, b in enumerate(by_kind["c-program"])]
        if by_kind["cpp-snippet"]:
            units.append(("c++", snippet_unit(by_kind["cpp-snippet"], CPP_SNIPPET_INCLUDES,
                                              SNIPPET_PRELUDE, SNIPPET_LOCALS), "cpp_snippets",
                          SNIPPET_FLAGS))
        if by_kind["c-snippet"]:
            units.append(("c", snippet_unit(by_kind["c-snippet"], C_SNIPPET_INCLUDES, "", ""),
                          "c_snippets", SNIPPET_FLAGS))
        with ThreadPoolExecutor(4) as pool:
            compiled = pool.map(lambda u: compile_unit(args, u[0], u[1], work, u[2], u[3]),
                                units)
            runs = run_blocks(args, by_kind["python"] + by_kind["shell"], work)
            problems += [c for c in compiled if c] + [r for r in runs if r]
    for line in problems:
        print("docs: " + line, file=sys.stderr)
    print("docs: %d code blocks checked, %d problems" % (len(blocks), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
