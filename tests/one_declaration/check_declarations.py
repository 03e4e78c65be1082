#!/usr/bin/env python3
"""One declaration per configuration record.

TKZConfig and the sixteen records of the configuration data files are each
declared once, as a struct or class with a body, in the whole source tree
(forward declarations do not count). A second declaration, a typedef'd
struct of the same name included, fails the check with every place named.

  check_declarations.py ROOT     check the tree below ROOT (each name must be there)
  check_declarations.py --self-test
"""
import os
import re
import sys
import tempfile

NAMES = [
    "TKZConfig", "TEventRec", "TAliasRec", "TFreqDirRec", "TMagicRec", "TTicAnnounceRec", "TUploaderRec",
    "TNlDefRec", "TArchiverRec", "TSecValueRec", "TSecFlagLabelRec", "TNetworkRec", "TEventSemaRec",
    "TPollDefRec", "TDialTransRec", "TRouteRec", "TCostRec",
]
SOURCES = (".h", ".hh", ".hpp", ".c", ".cc", ".cpp", ".cxx", ".inc")
SKIP_DIRS = {".git", ".ci", "docs", "testdata"}


def strip(text):
    """Comments, string and character literals blanked (lines kept)."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == 'R' and text.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + "\n" * text.count("\n", i, end))
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def definitions(text):
    """(name, line) of every struct/class definition of a watched name."""
    found = []
    names = "|".join(NAMES)
    head = re.compile(r"\b(?:struct|class)\s+(?:alignas\s*\([^)]*\)\s*)?(?:\[\[[^\]]*\]\]\s*)?(" + names +
                      r")\b\s*(?:final\b\s*)?(?::[^;{()]*)?\{")
    for m in head.finditer(text):
        found.append((m.group(1), text.count("\n", 0, m.start()) + 1))
    # typedef struct [tag] { ... } NAME;
    for m in re.finditer(r"\btypedef\s+(?:struct|class)\b[^;{]*\{", text):
        depth, j = 1, m.end()
        while j < len(text) and depth:
            depth += {"{": 1, "}": -1}.get(text[j], 0)
            j += 1
        t = re.match(r"\s*(\w+)\s*[;,\[]", text[j:])
        if t and t.group(1) in NAMES:
            found.append((t.group(1), text.count("\n", 0, m.start()) + 1))
    return found


def scan(root):
    where = {name: [] for name in NAMES}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS and not d.startswith("build"))
        for f in sorted(filenames):
            if not f.endswith(SOURCES):
                continue
            path = os.path.join(dirpath, f)
            try:
                with open(path, encoding="latin-1") as fh:
                    text = strip(fh.read())
            except OSError as e:
                print(f"cannot read {path}: {e}", file=sys.stderr)
                return None
            for name, line in definitions(text):
                where[name].append(f"{os.path.relpath(path, root)}:{line}")
    return where


def check(root, require_all=True):
    where = scan(root)
    if where is None:
        return 2
    bad = {name: places for name, places in where.items() if len(places) > 1}
    for name, places in sorted(bad.items()):
        print(f"{name} is declared {len(places)} times: " + ", ".join(places))
    missing = [name for name, places in where.items() if not places]
    if bad:
        print("one declaration per configuration record: merge the others into its home")
        return 1
    if missing and require_all:
        print("not declared anywhere (renamed away from its home?): " + " ".join(missing))
        return 1
    if not missing:
        print(f"every record declared once ({len(NAMES)})")
    return 0


def self_test():
    cases = [
        ("a forward declaration and one definition", {"a.h": "struct TCostRec;\nstruct TCostRec {\n int x;\n};\n",
                                                       "b.cpp": "void f(TCostRec&);\n"}, 0),
        ("a second definition in another file", {"a.h": "struct TCostRec { int x; };\n",
                                                  "b.cpp": "namespace n {\nstruct TCostRec : Base {\n};\n}\n"}, 1),
        ("a typedef'd struct of the name", {"a.h": "struct TNlDefRec { int a; };\n",
                                             "old.c": "typedef struct { int b; struct { int c; } d; } TNlDefRec;\n"}, 1),
        ("comments and strings do not count", {"a.h": "class TKZConfig final { };\n",
                                               "b.cpp": "// struct TKZConfig {\n/* class TKZConfig { */\n"
                                                        "const char* s = \"struct TKZConfig {\";\n"}, 0),
        ("a build directory is not the tree", {"a.h": "struct TRouteRec {};\n",
                                               "build/gen.h": "struct TRouteRec {};\n"}, 0),
    ]
    failed = 0
    for what, files, want in cases:
        with tempfile.TemporaryDirectory() as d:
            for name, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(d, name)), exist_ok=True)
                with open(os.path.join(d, name), "w") as fh:
                    fh.write(text)
            got = check(d, require_all=False)
            if got != want:
                print(f"self-test: {what}: answered {got}, wanted {want}")
                failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) == 2 and sys.argv[1] == "--self-test":
        sys.exit(self_test())
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(check(sys.argv[1]))
