#!/usr/bin/env python3
"""Builds the HTML documentation into OUT: the C++ and C reference from the public headers
(Doxygen, OUT/cpp), the Python reference from the package's docstrings (Sphinx autodoc,
OUT/python), the guides (OUT/guides/*.html, from docs/guides/*.md) and the front page with the
README, linking them (OUT/index.html). Fails on any warning, and names each public name that has
no documentation.

usage: build.py --library LIBVESSIK_SPEECH --version VERSION --out OUT
"""

import argparse
import html
import importlib
import inspect
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
HEADERS = os.path.join(ROOT, "include", "vessik", "speech")


def fail(lines):
    for line in lines:
        print("docs: " + line, file=sys.stderr)
    sys.exit(1)


def cpp_reference(out, version):
    """Doxygen over the public headers. A header without a file comment would hide its free
    functions and macros from Doxygen's check, so that is checked first."""
    missing = [h for h in sorted(os.listdir(HEADERS)) if h.endswith(".h") and
               not re.search(r"^\s*(///|/\*\*|\*)\s*[@\\]file\b", open(os.path.join(HEADERS, h)).read(),
                             re.M)]
    if missing:
        fail(["include/vessik/speech/%s has no file comment (/// @file and what the header is for)"
              % h for h in missing])
    with tempfile.NamedTemporaryFile("r", suffix=".log") as log:
        env = dict(os.environ, RASR_DOCS_OUT=out, RASR_SOURCE=ROOT, RASR_DOCS_VERSION=version)
        proc = subprocess.run(["doxygen", "-", ], input=open(os.path.join(HERE, "Doxyfile")).read()
                              + "\nWARN_LOGFILE = %s\n" % log.name, text=True, env=env)
        warnings = [w for w in log.read().splitlines() if w.strip()]
    if warnings or proc.returncode != 0:
        fail(["C++/C reference: " + w.replace(ROOT + "/", "") for w in warnings] +
             ["doxygen failed (exit %d)" % proc.returncode])


def public_names(package):
    """Every public name of the package: what __all__ exports, and their public members (a
    class's docstring covers its constructor)."""
    for name in package.__all__:
        obj = getattr(package, name)
        yield "vessik_speech." + name, obj
        if inspect.isclass(obj):
            for member, value in vars(obj).items():
                if member.startswith("_"):
                    continue
                yield "vessik_speech.%s.%s" % (name, member), value


def undocumented(qualified, obj):
    if isinstance(obj, property):
        return not (obj.fget and obj.fget.__doc__)
    if isinstance(obj, (staticmethod, classmethod)):
        obj = obj.__func__
    if inspect.isfunction(obj) or inspect.isclass(obj):
        doc = obj.__doc__
        if inspect.isclass(obj) and doc == getattr(obj.__base__, "__doc__", None):
            return True  # inherited, not its own
        return not (doc and doc.strip())
    return False  # constants and data: described by their class


def python_reference(out, library):
    os.environ["VESSIK_SPEECH_LIBRARY"] = library
    os.environ["PYTHONDONTWRITEBYTECODE"] = "1"  # the package is imported from the source tree
    sys.dont_write_bytecode = True
    sys.path.insert(0, os.path.join(ROOT, "python"))
    package = importlib.import_module("vessik_speech")
    missing = [q for q, obj in public_names(package) if undocumented(q, obj)]
    if missing:
        fail(["Python reference: %s has no docstring" % q for q in missing])
    with tempfile.TemporaryDirectory() as doctrees:
        proc = subprocess.run([sys.executable, "-m", "sphinx", "-W", "--keep-going", "-q", "-E",
                               "-b", "html", "-d", doctrees, os.path.join(HERE, "python"),
                               os.path.join(out, "python")],
                              env=dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python")))
    if proc.returncode != 0:
        fail(["Python reference: sphinx-build failed (exit %d)" % proc.returncode])
    shutil.rmtree(os.path.join(out, "python", ".doctrees"), ignore_errors=True)
    for junk in (".buildinfo", "objects.inv"):
        path = os.path.join(out, "python", junk)
        if os.path.exists(path):
            os.remove(path)


PAGE = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>{title}</title>
<style>body{{font-family:sans-serif;max-width:60em;margin:2em auto;padding:0 1em;line-height:1.45}}
pre{{background:#f4f4f4;padding:.6em;overflow-x:auto}} code{{background:#f4f4f4}}
table{{border-collapse:collapse}} td,th{{border:1px solid #ccc;padding:.2em .5em}}</style>
</head><body>
{body}
</body></html>
"""


GUIDES = os.path.join(HERE, "guides")


def html_links(body, to_root):
    """Links between the Markdown pages point at their HTML pages; a link into the repository
    (a source file, another README) stays as written, since the HTML has no copy of it."""
    def fix(m):
        target = m.group(2)
        if re.match(r"[a-z]+:", target):
            return m.group(0)
        path, _, anchor = target.partition("#")
        if path == "../../README.md":
            path = to_root + "index.html"  # the SDK's README is on the front page
        elif path.endswith(".md") and "/" not in path:
            path = path[:-3] + ".html"  # another guide
        elif path == "" and anchor:
            pass
        else:
            return m.group(0)
        return '%s="%s"' % (m.group(1), path + ("#" + anchor if anchor else ""))
    return re.sub(r'(href)="([^"]*)"', fix, body)


def markdown_page(path):
    import markdown
    md = markdown.Markdown(extensions=["fenced_code", "tables", "toc"])
    text = open(path, encoding="utf-8").read()
    # The markers of checked code blocks (tests/docs) mean nothing to a reader, and one inside a
    # list item would end the list.
    body = md.convert(re.sub(r"^[ \t]*<!-- check: [a-z-]+ -->\n", "", text, flags=re.M))
    title = md.toc_tokens[0]["name"] if md.toc_tokens else os.path.basename(path)
    return title, body


def guides(out, version):
    """One HTML page per guide of docs/guides, and the front page: the README (what this is and
    the quick starts), both references and a link to each guide."""
    os.makedirs(os.path.join(out, "guides"))
    entries = []
    for name in sorted(os.listdir(GUIDES)):
        if not name.endswith(".md"):
            continue
        title, body = markdown_page(os.path.join(GUIDES, name))
        page = name[:-3] + ".html"
        body = '<p><a href="../index.html">Documentation</a></p>\n' + html_links(body, "../")
        with open(os.path.join(out, "guides", page), "w", encoding="utf-8") as f:
            f.write(PAGE.format(title="Vessik Speech SDK: " + html.escape(title), body=body))
        entries.append('<li><a href="guides/%s">%s</a></li>' % (page, html.escape(title)))
    _, readme = markdown_page(os.path.join(ROOT, "README.md"))
    readme = re.sub(r'href="docs/guides/([^"#]+)\.md', r'href="guides/\1.html', readme)
    front = """<h1>Vessik Speech SDK {version}</h1>
<h2>References</h2>
<ul>
<li><a href="cpp/index.html">C++ and C reference</a>: the public headers of libvessik_speech</li>
<li><a href="python/index.html">Python reference</a>: the package vessik_speech</li>
</ul>
<h2>Guides</h2>
<ul>
{items}
</ul>
<h2>Overview and quick starts</h2>
{readme}
""".format(version=html.escape(version), items="\n".join(entries), readme=readme)
    with open(os.path.join(out, "index.html"), "w", encoding="utf-8") as f:
        f.write(PAGE.format(title="Vessik Speech SDK " + html.escape(version), body=front))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--library", required=True, help="libvessik_speech.so to import the package on")
    p.add_argument("--version", required=True)
    p.add_argument("--out", required=True)
    args = p.parse_args()
    out = os.path.abspath(args.out)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    cpp_reference(out, args.version)
    python_reference(out, os.path.abspath(args.library))
    guides(out, args.version)
    print("docs: %s/index.html" % out)


if __name__ == "__main__":
    main()
