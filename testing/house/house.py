#!/usr/bin/env python3
"""The house rules, read from the source: each rule prints "file:line: what is wrong" for every
break it finds and fails when there is one. Each folder's own rules (what it may use, the copies
of a base/ mechanism it keeps) are in its house.rules; the mechanisms and their homes are here.

house.py SOURCE_DIR RULE...   (house.py SOURCE_DIR --list names the rules; --code-map prints
README's code map as the folders' house.rules write it)
"""

import ast
import functools
import os
import re
import sys
import textwrap

sys.dont_write_bytecode = True  # nothing lands in the source tree

CODE_SUFFIXES = (".cpp", ".hpp", ".h", ".c", ".cc")


class Source:
    """The tree being checked, with the file reads shared by the rules. overlay maps a file
    (relative to the root) to the text that stands in for it, for trying a rule on a changed
    tree without copying it."""

    def __init__(self, root, overlay=None):
        self.root = os.path.abspath(root)
        self.overlay = dict(overlay or {})
        self._texts = dict(self.overlay)

    def path(self, rel):
        return os.path.join(self.root, rel)

    def text(self, rel):
        if rel not in self._texts:
            self._texts[rel] = disk_text(self.path(rel))
        return self._texts[rel]

    def lines(self, rel):
        return self.text(rel).split("\n")

    def exists(self, rel):
        return os.path.exists(self.path(rel)) or any(
            o == rel or o.startswith(rel.rstrip("/") + "/") for o in self.overlay)

    def listdir(self, rel):
        names = set(os.listdir(self.path(rel))) if os.path.isdir(self.path(rel)) else set()
        prefix = rel.rstrip("/") + "/"
        names.update(o[len(prefix):].split("/")[0] for o in self.overlay if o.startswith(prefix))
        return sorted(names)

    def isdir(self, rel):
        prefix = rel.rstrip("/") + "/"
        return os.path.isdir(self.path(rel)) or any(o.startswith(prefix) for o in self.overlay)

    def files(self, folder, suffixes=CODE_SUFFIXES):
        """Every file under folder (relative to the root), sorted, build output and packages left
        out."""
        out = set(disk_files(self.root, folder, suffixes))
        prefix = folder.rstrip("/") + "/"
        out.update(o for o in self.overlay if o.startswith(prefix) and o.endswith(suffixes))
        return sorted(out)


# The tree's files are read once per run, however many overlays (plant_test.py) look at them.
@functools.lru_cache(maxsize=None)
def disk_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


@functools.lru_cache(maxsize=None)
def disk_files(root, folder, suffixes):
    out = []
    for here, dirs, names in os.walk(os.path.join(root, folder)):
        dirs[:] = sorted(d for d in dirs if d not in ("node_modules", "dist", "build"))
        out += [os.path.relpath(os.path.join(here, n), root) for n in names if n.endswith(suffixes)]
    return tuple(out)


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def strip_cmake_comments(text):
    # Keeps the line count: a comment becomes nothing up to its line's end.
    return re.sub(r"#[^\n]*", "", text)


# ---- the folder order ----

def folder_order(src):
    """The root CMakeLists.txt's foreach list, with the line it is on."""
    text = strip_cmake_comments(src.text("CMakeLists.txt"))
    m = re.search(r"foreach\(dir ([^)]*)\)", text)
    if not m:
        raise SystemExit("CMakeLists.txt: no foreach(dir ...) list of the folders")
    return m.group(1).split(), line_of(text, m.start())


def code_folders(src):
    folders, _ = folder_order(src)
    return folders + [f for f in ("bench",) if src.exists(f)]


# ---- each folder's own rules: <folder>/house.rules ----

RULES_FILE = "house.rules"
# about: one line for the code map; uses: the folders it may include and link; allow: a copy of
# a base/ mechanism that stays, by path (relative to the folder, * matches within a name),
# optionally only a line holding a text, with its reason.
ALLOW_RE = re.compile(r'^allow:\s*(\S+)\s+(\S+)(?:\s+"(.*?)")?\s*:\s*(\S.*)$')


class FolderRules:
    def __init__(self, folder):
        self.folder = folder
        self.rel = f"{folder}/{RULES_FILE}"
        self.about = ""
        self.uses = []  # (folder, line)
        self.allows = []  # (mechanism, path pattern, text or None, reason, line)
        self.problems = []


def folder_rules(src, folder):
    """The folder's house.rules, read; a malformed line is a problem of its own."""
    cache = src.__dict__.setdefault("_rules", {})
    if folder in cache:
        return cache[folder]
    rules = FolderRules(folder)
    cache[folder] = rules
    if not src.exists(rules.rel):
        rules.problems.append(f"{rules.rel}:1: {folder}/ has no {RULES_FILE} (about:, uses: and "
                              f"allow: lines)")
        return rules
    for n, raw in enumerate(src.lines(rules.rel), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("about:"):
            rules.about = line[len("about:"):].strip()
        elif line.startswith("uses:"):
            rules.uses += [(word, n) for word in line[len("uses:"):].split()]
        elif m := ALLOW_RE.match(line):
            rules.allows.append((m.group(1), m.group(2), m.group(3), m.group(4), n))
        else:
            rules.problems.append(f"{rules.rel}:{n}: not a rule line (about:, uses: or allow: "
                                  f"MECHANISM PATH [\"TEXT\"]: REASON): {line}")
    if not rules.about:
        rules.problems.append(f"{rules.rel}:1: no about: line, which the code map needs")
    return rules


def is_test_code(rel):
    """Tests and what only tests use: their support library, fuzz targets and benchmarks."""
    parts = rel.split("/")
    return (parts[0] in ("testing", "bench")
            or any(p in ("tests", "gui-tests", "fuzz") for p in parts[1:]))


# A quoted or angle-bracket include's first path part names the folder it comes from.
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.M)
# Library targets of the folders: vexmora::flasher_ops, vexmora_flasher_ops, vexmora_usb_sim.
TARGET_RE = re.compile(r"\bvexmora(?:::|_)([a-z0-9_]+)\b")
VARIABLE_RE = re.compile(r"\$\{(\w+)\}")


def included_folder(include, folders):
    """The folder of the list an include comes from, or None (a file of its own folder, or not
    ours)."""
    parts = include.split("/")
    if parts[0] == "vexmora_test":
        return "testing"
    if parts[0] == "vexmora" and len(parts) > 2 and parts[1] in folders:
        return parts[1]
    return None


def target_folders(src, folders):
    """Which folder each library target comes from: the targets each folder's CMakeLists.txt
    defines (vexmora_module(name) and add_library)."""
    owner = {}
    for folder in folders:
        rel = os.path.join(folder, "CMakeLists.txt")
        if not src.exists(rel):
            continue
        text = strip_cmake_comments(src.text(rel))
        for m in re.finditer(r"vexmora_module\(\s*([a-z0-9-]+)", text):
            owner[m.group(1).replace("-", "_")] = folder
        for m in re.finditer(r"add_library\(\s*vexmora_([a-z0-9_]+)", text):
            owner[m.group(1)] = folder
    return owner


def cmake_variables(src):
    """What each CMake variable set in the root's and cmake/'s files holds, for a link through
    one: a folder's own set() is read where it stands."""
    values = {}
    files = ["CMakeLists.txt"] + [os.path.join("cmake", n) for n in src.listdir("cmake")
                                  if n.endswith(".cmake")]
    for rel in files:
        text = strip_cmake_comments(src.text(rel))
        for m in re.finditer(r"\b(?:set|list\s*\(\s*APPEND)\s*\(?\s*(\w+)([^)]*)\)", text):
            values.setdefault(m.group(1), []).append(m.group(2))
    return values


def rule_folder_order(src):
    """A folder uses only the folders its house.rules lists (uses:), each listed before it in the
    root CMakeLists.txt: its #includes, quoted or in angle brackets, and every library its
    CMakeLists.txt names, directly or through a variable. Test code may also use testing/, which
    every test binary links."""
    folders = code_folders(src)  # bench/ last: it measures the others
    rank = {f: i for i, f in enumerate(folders)}
    owner = target_folders(src, folders)
    variables = cmake_variables(src)
    problems = []
    for folder in folders:
        rules = folder_rules(src, folder)
        problems += rules.problems
        allowed = {folder}
        for used, n in rules.uses:
            if used not in rank:
                problems.append(f"{rules.rel}:{n}: uses {used}, which is no folder of the root "
                                f"CMakeLists.txt's list")
            elif rank[used] >= rank[folder]:
                problems.append(f"{rules.rel}:{n}: uses {used}/, which the root CMakeLists.txt "
                                f"lists after {folder}/: a folder uses only those before it")
            else:
                allowed.add(used)
        for rel in src.files(folder):
            if rel.startswith("testing/house/"):
                continue
            may = allowed | ({"testing"} if is_test_code(rel) else set())
            text = src.text(rel)
            for m in INCLUDE_RE.finditer(text):
                used = included_folder(m.group(1), rank)
                if used is None or used in may:
                    continue
                problems.append(f"{rel}:{line_of(text, m.start())}: {folder}/ includes "
                                f"\"{m.group(1)}\" from {used}/, which {rules.rel} does not "
                                f"list in uses:{order_note(folder, used, rank)}")
        rel = os.path.join(folder, "CMakeLists.txt")
        if not src.exists(rel):
            continue
        text = strip_cmake_comments(src.text(rel))
        named = [(m.group(0), m.group(1), m.start()) for m in TARGET_RE.finditer(text)]
        for call in LINK_CALL_RE.finditer(text):
            for v in VARIABLE_RE.finditer(call.group(2)):
                for value in variables.get(v.group(1), []):
                    named += [(f"{m.group(0)} (through ${{{v.group(1)}}})", m.group(1),
                               call.start() + v.start()) for m in TARGET_RE.finditer(value)]
        for shown, target, at in named:
            used = owner.get(target)
            # Every folder's CMakeLists.txt builds its tests, which link testing/.
            if used is None or used in allowed or used == "testing":
                continue
            problems.append(f"{rel}:{line_of(text, at)}: {folder}/ links {shown} from {used}/, "
                            f"which {rules.rel} does not list in uses:"
                            f"{order_note(folder, used, rank)}")
    return problems


def order_note(folder, used, rank):
    if rank[used] > rank[folder]:
        return f" (and the root CMakeLists.txt lists it after {folder}/)"
    return ""


LINK_CALL_RE = re.compile(
    r"\b(vexmora_module|target_link_libraries|add_dependencies|vexmora_test)\s*\(([^)]*)\)", re.S)


# ---- the code map ----

README = "README.md"
CODE_MAP_HEADING = "## Code map"


def code_map(src):
    """README's code map, written from each folder's house.rules (wrapped as README is)."""
    def wrapped(text, first="", rest=""):
        return textwrap.wrap(text, 100, initial_indent=first, subsequent_indent=rest,
                             break_long_words=False, break_on_hyphens=False)
    out = [CODE_MAP_HEADING, ""]
    out += wrapped("The folders in the order they build. Each uses only the folders it names, all "
                   "above it, and its tests also `testing/`; its `house.rules` says so, with the "
                   "copies of a `base/` mechanism it keeps and why. `testing/house/house.py . "
                   "--code-map` writes this section from those files.")
    out.append("")
    for folder in code_folders(src):
        rules = folder_rules(src, folder)
        uses = ", ".join(f"`{u}/`" for u, _ in rules.uses) or "nothing of ours"
        out += wrapped(f"`{folder}/`: {rules.about} Uses {uses}.", "- ", "  ")
    return "\n".join(out) + "\n"


def rule_code_map(src):
    """README's code map is the one the folders' house.rules write."""
    text = src.text(README)
    want = code_map(src)
    at = text.find("\n" + CODE_MAP_HEADING + "\n")
    if at < 0:
        return [f"{README}:1: no \"{CODE_MAP_HEADING}\" section: paste in what "
                f"`testing/house/house.py . --code-map` prints"]
    start = at + 1
    end = text.find("\n## ", start + 1)
    have = text[start:end + 1 if end >= 0 else len(text)]
    if have.rstrip("\n") == want.rstrip("\n"):
        return []
    have_lines, want_lines = have.split("\n"), want.split("\n")
    n = next((i for i, (a, b) in enumerate(zip(have_lines, want_lines)) if a != b),
             min(len(have_lines), len(want_lines)))
    return [f"{README}:{line_of(text, start) + n}: the code map differs from what the folders' "
            f"house.rules write; paste in what `testing/house/house.py . --code-map` prints"]


# ---- flasher-ops' groups ----

# Bottom up: a group includes only the groups before it, the order a split into separate
# libraries would follow.
FLASHER_OPS_GROUPS = ["shell", "diagnostics", "networks", "fleet", "boards", "jobs", "images"]
# The library's code; a test may wire groups together as the application does.
FLASHER_OPS_ROOTS = ["flasher-ops/src", "flasher-ops/include/vexmora/flasher-ops"]
GROUP_INCLUDE_RE = re.compile(
    r'^\s*#\s*include\s+"(?:vexmora/flasher-ops/)?([a-z_]+)/[^"]+"', re.M)


def rule_flasher_ops_groups(src):
    """flasher-ops' groups stack bottom up in FLASHER_OPS_GROUPS: a file of a group includes
    headers of its own group and of the groups before it only; every group is in the list."""
    rank = {g: i for i, g in enumerate(FLASHER_OPS_GROUPS)}
    problems = []
    for top in FLASHER_OPS_ROOTS:
        if not src.exists(top):
            continue
        for group in src.listdir(top):
            if not src.isdir(os.path.join(top, group)):
                continue
            if group not in rank:
                problems.append(f"{top}/{group}:1: the group {group} is not in house.py's "
                                f"FLASHER_OPS_GROUPS; place it in the order "
                                f"({' '.join(FLASHER_OPS_GROUPS)})")
                continue
            for rel in src.files(os.path.join(top, group)):
                text = src.text(rel)
                for m in GROUP_INCLUDE_RE.finditer(text):
                    used = m.group(1)
                    if used not in rank or rank[used] <= rank[group]:
                        continue
                    problems.append(f"{rel}:{line_of(text, m.start())}: flasher-ops' {group}/ "
                                    f"includes a header of {used}/, which comes after it "
                                    f"({' '.join(FLASHER_OPS_GROUPS)})")
    return problems


# ---- the whole-application scenarios ----

SCENARIOS = "testing/e2e/scenarios.py"
E2E_CMAKE = "testing/e2e/CMakeLists.txt"


def scenario_names(src):
    """The keys of scenarios.py's ALL table, with their lines (read, not imported: the module
    needs the whole-application world)."""
    tree = ast.parse(src.text(SCENARIOS), SCENARIOS)
    for node in tree.body:
        if (isinstance(node, ast.Assign) and len(node.targets) == 1
                and isinstance(node.targets[0], ast.Name) and node.targets[0].id == "ALL"
                and isinstance(node.value, ast.Dict)):
            return [(k.value, k.lineno) for k in node.value.keys
                    if isinstance(k, ast.Constant) and isinstance(k.value, str)]
    raise SystemExit(f"{SCENARIOS}: no ALL table of the scenarios")


def rule_e2e_groups(src):
    """Every scenario of scenarios.ALL runs in exactly one of testing/e2e's add_test groups, and
    every name a group runs is a scenario."""
    text = strip_cmake_comments(src.text(E2E_CMAKE))
    groups = {}  # scenario -> [(test, line)]
    for m in re.finditer(r"add_test\(\s*NAME\s+(\S+)\s+COMMAND\s+\$\{e2e_command\}([^)]*)\)",
                         text, re.S):
        for word in re.finditer(r"[A-Za-z0-9_.-]+", m.group(2)):
            groups.setdefault(word.group(0), []).append(
                (m.group(1), line_of(text, m.start(2) + word.start())))
    problems = []
    known = set()
    for name, line in scenario_names(src):
        known.add(name)
        where = groups.get(name, [])
        if not where:
            problems.append(f"{SCENARIOS}:{line}: the scenario {name} is in no test group of "
                            f"{E2E_CMAKE}, so nothing runs it")
        for test, at in where[1:]:
            problems.append(f"{E2E_CMAKE}:{at}: the scenario {name} runs in {test} and also in "
                            f"{where[0][0]}; it belongs to one group")
    for name, where in groups.items():
        if name not in known:
            for test, at in where:
                problems.append(f"{E2E_CMAKE}:{at}: {test} runs {name}, which is no scenario of "
                                f"{SCENARIOS}")
    return problems


# ---- the SoC families ----

SOC_TABLE = "flasher-ops/src/boards/soc_table.cpp"
SOC_PAGE_RULE = "ui/steps/storage/rules.ts"
BUILD_SETTINGS = "cmake/BuildSettings.cmake"


def rule_soc_families(src):
    """Each family key of the SoC table is one the page's rule can name (a board's family, so its
    USB target is shown) and has its loader digest checked in the build settings' digest loop."""
    table = src.text(SOC_TABLE)
    keys = [(m.group(1), line_of(table, m.start()))
            for m in re.finditer(r'\.key\s*=\s*"([^"]+)"', table)]
    if not keys:
        return [f"{SOC_TABLE}:1: no family key found in the SoC table"]
    page = src.text(SOC_PAGE_RULE)
    family = re.search(r"function boardSocFamily\b.*?\n}", page, re.S)
    settings = strip_cmake_comments(src.text(BUILD_SETTINGS))
    loop = re.search(r"foreach\(digest\s([^)]*)\)", settings)
    loop_names = loop.group(1).split() if loop else []
    problems = []
    if not family:
        problems.append(f"{SOC_PAGE_RULE}:1: no boardSocFamily() rule found")
    if not loop:
        problems.append(f"{BUILD_SETTINGS}:1: no foreach(digest ...) loop found")
    for key, line in keys:
        if family and f'"{key}"' not in family.group(0):
            problems.append(f"{SOC_TABLE}:{line}: the SoC family {key} is missing from "
                            f"boardSocFamily() in {SOC_PAGE_RULE} (line "
                            f"{line_of(page, family.start())}): its boards' USB target is hidden")
        setting = f"VEXMORA_{key.upper()}_LOADER_SHA256"
        if loop and setting not in loop_names:
            problems.append(f"{SOC_TABLE}:{line}: the SoC family {key}'s {setting} is missing "
                            f"from the digest loop of {BUILD_SETTINGS} (line "
                            f"{line_of(settings, loop.start())}): a malformed digest passes the "
                            f"build")
    return problems


# ---- the test-helper namespaces ----

NAMESPACE_RE = re.compile(r"\bnamespace\s+([A-Za-z_][A-Za-z0-9_:]*)?\s*\{")
TEST_FAMILY_RE = re.compile(r"^vexmora::test(::[a-z0-9_]+)*$")


def code_only(text):
    """The text with comments, string and character literals blanked (lengths and lines kept),
    for reading its braces."""
    def blank(m):
        return re.sub(r"[^\n]", " ", m.group(0))
    return re.sub(r'//[^\n]*|/\*.*?\*/|R"(\w*)\(.*?\)\1"'
                  r'|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', blank, text, flags=re.S)


@functools.lru_cache(maxsize=None)
def namespaces(text):
    """Each named namespace the text opens, with its full name (the ones around it joined) and
    where its name stands."""
    code = code_only(text)
    opens = {m.end() - 1: m for m in NAMESPACE_RE.finditer(code)}
    stack, out = [], []  # stack: the full name each open brace stands for (None: no namespace)
    for brace in re.finditer(r"[{}]", code):
        i, ch = brace.start(), brace.group(0)
        if ch == "{":
            m = opens.get(i)
            outer = next((s for s in reversed(stack) if s is not None), "")
            if m is None:
                stack.append(None)
            elif m.group(1) is None:  # anonymous: inside the one around it
                stack.append(outer)
            else:
                full = f"{outer}::{m.group(1)}" if outer else m.group(1)
                stack.append(full)
                out.append((full, m.start(1)))
        elif ch == "}" and stack:
            stack.pop()
    return out


def rule_test_namespaces(src):
    """Test helpers live in vexmora::test or vexmora::test::<topic>: a namespace named for tests
    anywhere, and in test code every namespace the product code does not open itself (test code
    may add to the product's namespaces, as a test of it does)."""
    product, test = [], []
    for folder in code_folders(src):
        for rel in src.files(folder):
            if rel.startswith("testing/house/"):
                continue
            (test if is_test_code(rel) else product).append(rel)
    known = {name for rel in product for name, _ in namespaces(src.text(rel))}
    problems, used = [], set()
    for rel in product + test:
        text = src.text(rel)
        for name, at in namespaces(text):
            if TEST_FAMILY_RE.match(name):
                continue
            if "test" in name.lower():
                why = "is outside the family"
            elif is_test_code(rel) and name not in known:
                why = "holds test helpers but is no namespace of the product"
            else:
                continue
            n = line_of(text, at)
            hit = allowance(src, "test-namespaces", rel, text.split("\n")[n - 1])
            if hit:
                used.add((folder_of(rel), hit))
                continue
            problems.append(f"{rel}:{n}: the namespace {name} {why}: name it "
                            f"vexmora::test::<topic>")
    return problems + stale_allowances(src, "test-namespaces", used)


# ---- one home per mechanism ----

# A character literal of a letter or a digit, on either side of a comparison: a range test of a
# character class, however it is spelt ('0' <= c, c >= 'a', c > '9', (c - 'a') < 26).
CLASS_LITERAL = r"'[0-9A-Za-z]'"
RANGE_TESTS = [
    rf"[\w\])]\s*(?:<=?|>=?)\s*{CLASS_LITERAL}",
    rf"{CLASS_LITERAL}\s*(?:<=?|>=?)\s*[\w(]",
    rf"-\s*{CLASS_LITERAL}\s*\)?\s*(?:<=?|>=?)\s*\d",
]
BYTE_TYPE = r"(?:std::)?(?:uint8_t|byte|char|unsigned char)"
# One value shifted by whole bytes and/or masked to its low byte.
SHIFTED_BYTE = (r"\(?\s*[\w.\[\]>-]+\s*(?:>>\s*(?:8|16|24|32|40|48|56)\s*\)?\s*"
                r"(?:&\s*(?:0x[fF]{2}|255)\s*)?|&\s*(?:0x[fF]{2}|255)\s*)\)?")
# <cctype>'s classes; isspace() is trim's, tolower() and toupper() the case map's.
CTYPE_NAMES = r"(?:isx?digit|isalnum|isalpha|isupper|islower|ispunct|isprint|iscntrl|isgraph" \
              r"|isblank)"

# Each mechanism base/ holds: the one place its primitives may stand and the shapes a copy takes
# (on one line, comments left out). A copy's message names the home.
MECHANISMS = [
    ("trim", ["base/src/text.cpp"], "base/text.hpp's trim() with a named whitespace set", [
        r"\bfind_(?:first|last)_not_of\(\s*\"(?:[ ]|\\[tnrvf])+\"",
        r"\bwhile\s*\(.*\b(?:front|back)\(\)\s*==\s*' '",
        r"(?<![\w.>])(?:std::)?isspace\s*\(",
    ]),
    ("case-blind", ["base/include/vexmora/base/text.hpp", "base/src/text.cpp"],
     "base/text.hpp's ascii_lower(), ascii_upper(), ascii_lowercase() and equals_ascii_ci()", [
         r"(?<![\w.>])(?:std::)?(?:tolower|toupper|strn?casecmp)\s*\(",
         r"\.(?:tolower|toupper)\s*\(",
         r"-\s*'A'\s*\+\s*'a'",
         r"'a'\s*-\s*'A'",
         r"<=\s*'Z'.*\+\s*32\b",
         r"'[a-z]'.*-\s*32\b",
     ]),
    ("ascii-class", ["base/include/vexmora/base/text.hpp", "base/src/text.cpp"],
     "base/text.hpp's is_ascii_digit(), is_ascii_hex_digit(), is_ascii_lower(), "
     "is_ascii_upper(), is_ascii_alpha(), is_ascii_alnum() and hex_value()", [
         r"#\s*include\s*<(?:cctype|ctype\.h|cwctype|wctype\.h)>",
         rf"(?<![\w.>]){CTYPE_NAMES}\s*\(",
         rf"\bstd::{CTYPE_NAMES}\s*\(",
     ] + RANGE_TESTS),
    ("byte-order-writer", ["base/include/vexmora/base/bytes.hpp"],
     "base/bytes.hpp's store_le16/32/64(), store_be16/32() and append_le16()/append_be16()", [
         # A byte cast from a shift or a mask of one value: (v >> 8), ((v >> 8) & 0xff), (v & 0xff).
         rf"static_cast<{BYTE_TYPE}>\(\s*{SHIFTED_BYTE}\s*\)",
         # A shift or mask stored into a byte or appended: p[1] = v >> 8; out.push_back(v & 0xff).
         rf"(?:\]\s*=|\bpush_back\(|\+=)\s*{SHIFTED_BYTE}\s*[;)]",
     ]),
    ("byte-order-reader", ["base/include/vexmora/base/bytes.hpp"],
     "base/bytes.hpp's le16/32/64() and be16/32()", [
         # A byte of a buffer shifted into place: p[1] << 8, static_cast<uint32_t>(p[3]) << 24.
         r"\[[^\]]*\]\)?\s*<<\s*(?:8|16|24|32|40|48|56)\b",
     ]),
    ("os-error", ["base/src/os_error.cpp"], "base/os_error.hpp's last_os_error() and "
     "os_error_text()", [
         r"(?<![\w.>])(?:std::)?strerror(?:_r|_l|name_np|desc_np)?\s*\(",
     ]),
    ("sha256", ["base/src/sha256.cpp"], "base/sha256.hpp's sha256_hex() and Sha256", [
         # A digest computed by hand; a signature check naming its digest computes none.
         r"\bEVP_Digest(?:Init|Update|Final)?(?:_ex)?\s*\(",
         r"\bSHA256(?:_Init|_Update|_Final)?\s*\(",
     ]),
    ("rfc3339", ["base/src/rfc3339.cpp"],
     "base/rfc3339.hpp's format_rfc3339_utc() and parse_rfc3339_instant()", [
         r"\b(?:gmtime_r|gmtime|gmtime_s|timegm|strftime|strptime|put_time|get_time)\s*\(",
         r"\bdays_from_civil\b",
         r"\{:04\}-\{:02\}-\{:02\}T",
         r"\"[^\"]*(?:\{:%|%Y-%m-%d|%FT|%Y%m%d)",
         r"\bstd::chrono::(?:parse|format)\s*\(",
     ]),
    ("fd-close", ["base/src/fd_io.cpp"], "base/fd_io.hpp's UniqueFd (reset(), or close() where its "
     "error counts)", [
         r"(?<![\w:.>])(?:::)?close\s*\(\s*[^\s)]",
     ]),
    # A read loop is found by its shape over a few lines (below).
    ("read-loop", ["base/src/fd_io.cpp"], "base/fd_io.hpp's read_to_end(), read_at_most(), "
     "read_file_text() or read_file_bytes()", []),
    ("whole-file", ["base/src/fd_io.cpp"], "base/fd_io.hpp's read_file_text() or "
     "read_file_bytes()", [
         r"\brdbuf\(\)",
         r"\bistreambuf_iterator\b",
     ]),
    # An fd owner is found by its destructor (below) and by its name.
    ("fd-owner", ["base/include/vexmora/base/fd_io.hpp"], "base/fd_io.hpp's UniqueFd", [
        r"^\s*(?:class|struct)\s+(?:\w*Fd|FileDescriptor)\b(?!\s*;)",
    ]),
]

DESTRUCTOR_RE = re.compile(r"~(\w+)\s*\(\s*\)\s*(?:noexcept\s*)?\{")
# A close of a descriptor in a destructor: the class owns one, whatever it tests first.
DESTRUCTOR_CLOSE_RE = re.compile(r"(?<![\w:.>])(?:::)?close\s*\(\s*[\w.>-]+\s*\)")
# A read whose bytes are kept, in a loop that began a few lines before or on its line: a read
# loop, however it is spread over lines. A loop that drains bytes to drop them is none.
READ_CALL_RE = re.compile(r"(?<![\w.>])(?:::)?(?:read|recv|fread)\s*\(")
LOOP_RE = re.compile(r"\b(?:while\s*\(|for\s*\(|do\s*\{)")
KEEP_RE = re.compile(r"\.(?:append|insert)\s*\(|\+=")


def without_comments(line):
    """The line without a // comment (one not inside a string literal)."""
    at = 0
    while True:
        at = line.find("//", at)
        if at < 0:
            return line
        if line.count('"', 0, at) % 2 == 0:
            return line[:at]
        at += 2


def checked_files(src):
    """Every code file of the folders, test code too; house.py's own fixtures left out."""
    for folder in code_folders(src):
        for rel in src.files(folder):
            if not rel.startswith("testing/house/"):
                yield rel


COMPILED = [(name, homes, [re.compile(p) for p in pats]) for name, homes, _, pats in MECHANISMS]


def local_copies(src):
    """Every local copy of a base/ mechanism outside its home: (mechanism, file, line, text)."""
    out = []
    for rel in checked_files(src):
        out += copies_in(rel, src.text(rel))
    return out


@functools.lru_cache(maxsize=None)
def copies_in(rel, text):
    """The copies in one file, read once per text."""
    lines = text.split("\n")
    code = [without_comments(raw) for raw in lines]
    out = []
    for n, line in enumerate(code, 1):
        for name, homes, pats in COMPILED:
            if rel not in homes and any(p.search(line) for p in pats):
                out.append((name, rel, n, lines[n - 1]))
        if (rel != "base/src/fd_io.cpp" and READ_CALL_RE.search(line)
                and any(LOOP_RE.search(c) for c in code[max(0, n - 5):n])
                and any(KEEP_RE.search(c) for c in code[n - 1:n + 5])):
            out.append(("read-loop", rel, n, lines[n - 1]))
    if rel == "base/include/vexmora/base/fd_io.hpp":
        return out
    for m in DESTRUCTOR_RE.finditer(text):
        depth, at = 1, m.end()
        while depth and at < len(text):
            depth += {"{": 1, "}": -1}.get(text[at], 0)
            at += 1
        if DESTRUCTOR_CLOSE_RE.search(text[m.end():at - 1]):
            n = line_of(text, m.start())
            out.append(("fd-owner", rel, n, lines[n - 1]))
    return out


def folder_of(rel):
    return rel.split("/")[0]


def allowance(src, mechanism, rel, raw):
    """The folder's allow: entry that lets this copy stay, or None."""
    rules = folder_rules(src, folder_of(rel))
    inside = rel[len(rules.folder) + 1:]
    for entry in rules.allows:
        name, pattern, text, _, _ = entry
        if name == mechanism and fnmatch_path(inside, pattern) and (text is None or text in raw):
            return entry
    return None


def fnmatch_path(path, pattern):
    # * stays within a name; a pattern ending in / takes the whole folder.
    if pattern.endswith("/"):
        return path.startswith(pattern)
    return re.fullmatch(re.escape(pattern).replace(r"\*", "[^/]*"), path) is not None


def stale_allowances(src, mechanism, used):
    """The allow: lines for the mechanism that no copy needs."""
    problems = []
    for folder in code_folders(src):
        rules = folder_rules(src, folder)
        for entry in rules.allows:
            if entry[0] == mechanism and (folder, entry) not in used:
                problems.append(f"{rules.rel}:{entry[4]}: allows a copy of {entry[0]} in "
                                f"{entry[1]} that is no longer there: take the line off")
    return problems


def rule_local_copies(src):
    """No copy of a mechanism base/ holds outside its home, product or test code, but those a
    folder's house.rules allows with their reasons; an allowance nothing needs any more goes."""
    homes = {name: home for name, _, home, _ in MECHANISMS}
    used = set()
    problems = []
    for name, rel, n, raw in local_copies(src):
        hit = allowance(src, name, rel, raw)
        if hit:
            used.add((folder_of(rel), hit))
            continue
        problems.append(f"{rel}:{n}: a local copy of the {name} mechanism ({raw.strip()}): use "
                        f"{homes[name]}")
    for folder in code_folders(src):
        rules = folder_rules(src, folder)
        problems += [f"{rules.rel}:{e[4]}: allows {e[0]}, which is no mechanism "
                     f"({', '.join(homes)}) nor test-namespaces" for e in rules.allows
                     if e[0] not in homes and e[0] != "test-namespaces"]
    for name in homes:
        problems += stale_allowances(src, name, used)
    return problems


RULES = {
    "folder-order": rule_folder_order,
    "flasher-ops-groups": rule_flasher_ops_groups,
    "e2e-groups": rule_e2e_groups,
    "soc-families": rule_soc_families,
    "test-namespaces": rule_test_namespaces,
    "local-copies": rule_local_copies,
    "code-map": rule_code_map,
}


def main(argv, overlay=None):
    if len(argv) < 3 and "--list" not in argv:
        sys.exit(__doc__.strip())
    src = Source(argv[1], overlay)
    if argv[2:] == ["--list"]:
        print("\n".join(RULES))
        return 0
    if argv[2:] == ["--code-map"]:
        print(code_map(src), end="")
        return 0
    failed = False
    for name in argv[2:]:
        if name not in RULES:
            sys.exit(f"unknown rule {name}; known: {', '.join(RULES)}")
        problems = RULES[name](src)
        for p in problems:
            print(p)
        if problems:
            print(f"house rule {name}: {len(problems)} problem(s)", file=sys.stderr)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
