#!/usr/bin/env python3
"""The house rules, read from the source: each rule prints "file:line: what is wrong" for every
break it finds and fails when there is one.

house.py SOURCE_DIR RULE...   (house.py SOURCE_DIR --list names the rules)
"""

import ast
import os
import re
import sys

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
            with open(self.path(rel), encoding="utf-8", errors="replace") as f:
                self._texts[rel] = f.read()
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
        out = set()
        top = self.path(folder)
        for here, dirs, names in os.walk(top):
            dirs[:] = sorted(d for d in dirs if d not in ("node_modules", "dist", "build"))
            for name in names:
                if name.endswith(suffixes):
                    out.add(os.path.relpath(os.path.join(here, name), self.root))
        prefix = folder.rstrip("/") + "/"
        out.update(o for o in self.overlay if o.startswith(prefix) and o.endswith(suffixes))
        return sorted(out)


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


# A quoted include's first path part names the folder it comes from.
INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# Library targets of the folders: vexmora::flasher_ops, vexmora_flasher_ops, vexmora_usb_sim.
TARGET_RE = re.compile(r"\bvexmora(?:::|_)([a-z0-9_]+)\b")


def included_folder(include, folders):
    """The folder of the list a quoted include comes from, or None (a file of its own folder)."""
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


LINK_CALL_RE = re.compile(
    r"\b(vexmora_module|target_link_libraries|add_dependencies)\s*\(([^)]*)\)", re.S)


def rule_folder_order(src):
    """A folder uses only folders listed before it in the root CMakeLists.txt: its #includes and
    the libraries its CMakeLists.txt links. Test code may also use testing/, which every test
    binary links."""
    folders, _ = folder_order(src)
    rank = {f: i for i, f in enumerate(folders)}
    owner = target_folders(src, folders)
    problems = []
    for folder in folders:
        for rel in src.files(folder):
            in_tests = "/tests/" in f"/{rel}" or rel.startswith(f"{folder}/fuzz/")
            text = src.text(rel)
            for m in INCLUDE_RE.finditer(text):
                used = included_folder(m.group(1), rank)
                if used is None or rank[used] <= rank[folder]:
                    continue
                if used == "testing" and in_tests:
                    continue
                problems.append(f"{rel}:{line_of(text, m.start())}: {folder}/ includes "
                                f"\"{m.group(1)}\" from {used}/, which the root CMakeLists.txt "
                                f"lists after {folder}/")
        rel = os.path.join(folder, "CMakeLists.txt")
        if not src.exists(rel):
            continue
        text = strip_cmake_comments(src.text(rel))
        for call in LINK_CALL_RE.finditer(text):
            for m in TARGET_RE.finditer(call.group(2)):
                used = owner.get(m.group(1))
                if used is None or rank[used] <= rank[folder]:
                    continue
                problems.append(f"{rel}:{line_of(text, call.start() + m.start())}: {folder}/ "
                                f"links {m.group(0)} from {used}/, which the root "
                                f"CMakeLists.txt lists after {folder}/")
    return problems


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

# Test helpers live in vexmora::test::<topic>. These are the names from before that rule; each
# leaves this list when its namespace is renamed, and none may join it.
OLD_TEST_NAMESPACES = set()
NAMESPACE_RE = re.compile(r"^\s*namespace\s+([A-Za-z_][A-Za-z0-9_:]*)\s*\{", re.M)
TEST_FAMILY_RE = re.compile(r"^vexmora::test(::[a-z0-9_]+)?$")


def code_folders(src):
    folders, _ = folder_order(src)
    return folders + [f for f in ("bench",) if src.exists(f)]


def rule_test_namespaces(src):
    """A namespace named for tests is vexmora::test or vexmora::test::<topic>."""
    problems = []
    seen = set()
    for folder in code_folders(src):
        for rel in src.files(folder):
            text = src.text(rel)
            for m in NAMESPACE_RE.finditer(text):
                name = m.group(1)
                if "test" not in name.lower() or TEST_FAMILY_RE.match(name):
                    continue
                seen.add(name)
                if name in OLD_TEST_NAMESPACES:
                    continue
                problems.append(f"{rel}:{line_of(text, m.start(1))}: the test-helper namespace "
                                f"{name} is outside the family: name it vexmora::test::<topic>")
    for name in sorted(OLD_TEST_NAMESPACES - seen):
        print(f"note: {name} is gone; take it off OLD_TEST_NAMESPACES in house.py",
              file=sys.stderr)
    return problems


# ---- one home per mechanism ----

# Each mechanism base/ holds, and the shapes its local copies take (on one line, comments left
# out). A copy's message names the home.
MECHANISMS = [
    ("trim", "base/text.hpp's trim() with a named whitespace set", [
        r"\bfind_(?:first|last)_not_of\(\s*\"(?:[ ]|\\[tnrvf])+\"",
        r"\bwhile\s*\(.*\b(?:front|back)\(\)\s*==\s*' '",
        r"\b(?:std::)?isspace\s*\(",
    ]),
    ("case-blind", "base/text.hpp's ascii_lower(), ascii_lowercase() and equals_ascii_ci()", [
        r"\b(?:std::)?(?:to(?:lower|upper)|strn?casecmp)\s*\(",
        r"\.(?:tolower|toupper)\s*\(",
        r"-\s*'A'\s*\+\s*'a'",
        r"'a'\s*-\s*'A'",
        r"<=\s*'Z'.*\+\s*32\b",
    ]),
    ("digit-or-hex", "base/text.hpp's is_ascii_digit(), is_ascii_hex_digit(), is_ascii_alnum() "
     "and is_sha256_hex()", [
        r">=\s*'0'\s*&&\s*[\w.\[\]>-]+\s*<=\s*'9'",
        r"\b(?:std::)?is(?:x?digit|alnum|alpha)\s*\(",
        r">=\s*'[aA]'\s*&&\s*[\w.\[\]>-]+\s*<=\s*'[fF]'",
    ]),
    ("byte-order-writer", "base/bytes.hpp's store_le16/32/64(), store_be16/32() and "
     "append_le16()/append_be16()", [
        r"static_cast<(?:std::)?uint8_t>\([^;]*>>\s*(?:8|16|24|32|40|48|56)\s*\)",
    ]),
    ("rfc3339", "base/rfc3339.hpp's format_rfc3339_utc() and parse_rfc3339_instant()", [
        r"\b(?:gmtime_r|gmtime|timegm|strftime|strptime)\s*\(",
        r"\bdays_from_civil\b",
        r"\{:04\}-\{:02\}-\{:02\}T",
    ]),
    # An fd owner is found by its destructor (below) and by its name.
    ("fd-owner", "base/fd_io.hpp's UniqueFd", [
        r"^\s*(?:class|struct)\s+(?:\w*Fd|FileDescriptor)\b(?!\s*;)",
    ]),
]

# Copies that stay, each with its reason: (mechanism, file, text of the line, reason).
ALLOWED_COPIES = [
    ("case-blind", "flasher-core/src/fat/names.cpp", "if (c >= 'A' && c <= 'Z') return c + 32;",
     "FAT's own case map of long names, which folds Latin-1, Greek and Cyrillic too"),
    ("case-blind", "flasher-ops/src/boards/targets.cpp", ".tolower(static_cast<wchar_t>(cp))",
     "a drive's label compared as Unicode text, beyond ASCII"),
    ("rfc3339", "flasher-ops/src/shell/settings_store.cpp", "gmtime_r(&now, &utc);",
     "a file name's stamp in ISO 8601's basic form (no separators), not RFC 3339"),
    ("rfc3339", "flasher-ops/src/shell/settings_store.cpp", "std::strftime(stamp,",
     "a file name's stamp in ISO 8601's basic form (no separators), not RFC 3339"),
]

# Copies in files that other changes are editing at the same time; each moves to base/ right
# after them and leaves this list, which must end empty.
NOT_YET_MOVED = []

DESTRUCTOR_RE = re.compile(r"~(\w+)\s*\(\s*\)\s*(?:noexcept\s*)?\{")
# A destructor whose whole job is closing one descriptor.
CLOSE_ONLY_RE = re.compile(
    r"^\s*(?:if\s*\(\s*[\w.>-]+\s*(?:>=\s*0|!=\s*-1)\s*\)\s*)?(?:::)?close\(\s*[\w.>-]+\s*\);\s*$")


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


def product_files(src):
    folders, _ = folder_order(src)
    for folder in folders:
        if folder in ("base", "testing"):  # the home, and test code
            continue
        for part in ("src", "include", "main"):
            if src.exists(os.path.join(folder, part)):
                yield from src.files(os.path.join(folder, part))


def local_copies(src):
    """Every local copy of a base/ mechanism in product code: (mechanism, file, line, text)."""
    compiled = [(name, [re.compile(p) for p in pats]) for name, _, pats in MECHANISMS]
    out = []
    for rel in product_files(src):
        lines = src.lines(rel)
        for n, raw in enumerate(lines, 1):
            line = without_comments(raw)
            for name, pats in compiled:
                if any(p.search(line) for p in pats):
                    out.append((name, rel, n, raw))
        text = src.text(rel)
        for m in DESTRUCTOR_RE.finditer(text):
            depth, at = 1, m.end()
            while depth and at < len(text):
                depth += {"{": 1, "}": -1}.get(text[at], 0)
                at += 1
            body = text[m.end():at - 1].strip()
            if CLOSE_ONLY_RE.match(body):
                n = line_of(text, m.start())
                out.append(("fd-owner", rel, n, lines[n - 1]))
    return out


def rule_local_copies(src):
    """No local copy of a mechanism base/ holds in product code, outside the allow-lists."""
    homes = {name: home for name, home, _ in MECHANISMS}
    listed = [(m, f, t) for m, f, t, _ in ALLOWED_COPIES] + NOT_YET_MOVED
    used = set()
    problems = []
    for name, rel, n, raw in local_copies(src):
        hit = next((e for e in listed if e[0] == name and e[1] == rel and e[2] in raw), None)
        if hit:
            used.add(hit)
            continue
        problems.append(f"{rel}:{n}: a local copy of the {name} mechanism ({raw.strip()}): use "
                        f"{homes[name]}")
    for entry in listed:
        if entry not in used:
            print(f"note: the allowed copy {entry[0]} in {entry[1]} ({entry[2]}) is gone; take "
                  f"it off house.py's lists", file=sys.stderr)
    return problems


RULES = {
    "folder-order": rule_folder_order,
    "flasher-ops-groups": rule_flasher_ops_groups,
    "e2e-groups": rule_e2e_groups,
    "soc-families": rule_soc_families,
    "test-namespaces": rule_test_namespaces,
    "local-copies": rule_local_copies,
}


def main(argv, overlay=None):
    if len(argv) < 3 and "--list" not in argv:
        sys.exit(__doc__.strip())
    src = Source(argv[1], overlay)
    if argv[2:] == ["--list"]:
        print("\n".join(RULES))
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
