#!/usr/bin/env python3
"""Each house rule catches what it is for: one break of each is planted in the source as the
rule reads it (an overlay, the files stay as they are), and the rule must name its file and
line.

plant_test.py SOURCE_DIR   (prints each rule's message for a planted break)
"""

import io
import os
import sys
from contextlib import redirect_stderr, redirect_stdout

sys.dont_write_bytecode = True  # nothing lands in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import house  # noqa: E402


def insert_after(text, anchor, addition):
    at = text.index(anchor) + len(anchor)
    return text[:at] + addition + text[at:]


def after_includes(text, addition):
    """addition as a line after the file's first line (its own header's include)."""
    first = text.index("\n") + 1
    return text[:first] + addition + "\n" + text[first:]


def appended(rel, addition, line):
    """A plant that appends addition to rel, and the file:line of its line-th line."""
    return (rel, lambda t: t + addition, lambda t: f"{rel}:{t.count(chr(10)) + line}:")


def line_holding(rel, needle):
    """The file:line where the original text of rel holds needle."""
    return lambda t: f"{rel}:{t[:t.index(needle)].count(chr(10)) + 1}:"


# (rule, the files' edits, the file:line the message must name). An edit is (file, edit of its
# text, where): where is the prefix, or a function of the file's text before the edit.
PLANTS = [
    ("folder-order", "base/src/text.cpp",
     lambda t: after_includes(t, '#include "vexmora/app/state.hpp"'), "base/src/text.cpp:2:"),
    ("folder-order", "base/src/text.cpp",
     lambda t: after_includes(t, "#include <vexmora/app/state.hpp>"), "base/src/text.cpp:2:"),
    # A folder listed before it, but not among those its house.rules names.
    ("folder-order", "net/src/http_server.cpp",
     lambda t: after_includes(t, '#include "vexmora/records/json_reader.hpp"'),
     "net/src/http_server.cpp:2:"),
    ("folder-order", *appended("records/CMakeLists.txt",
                               "target_link_libraries(vexmora_records PUBLIC vexmora::platform)\n",
                               1)),
    ("folder-order", *appended("records/CMakeLists.txt",
                               "set(more vexmora::app)\n"
                               "target_link_libraries(vexmora_records PUBLIC ${more})\n", 1)),
    # Through a variable another file sets.
    ("folder-order", [("CMakeLists.txt", lambda t: t + "set(VEXMORA_MORE_LIBS vexmora::net)\n", ""),
                      appended("records/CMakeLists.txt",
                               "target_link_libraries(vexmora_records PUBLIC "
                               "${VEXMORA_MORE_LIBS})\n", 1)],
     None),
    ("folder-order", "records/house.rules", lambda t: t.replace("uses: base", "uses: base app"),
     line_holding("records/house.rules", "uses: base")),
    ("folder-order", *appended("records/house.rules", "allows: whatever\n", 1)),
    ("flasher-ops-groups", "flasher-ops/src/shell/ssh_keys.cpp",
     lambda t: after_includes(t, '#include "vexmora/flasher-ops/jobs/flash_job.hpp"'),
     "flasher-ops/src/shell/ssh_keys.cpp:2:"),
    ("flasher-ops-groups", "flasher-ops/src/tools/new.cpp", lambda t: "int x;\n",
     "flasher-ops/src/tools:1:"),
    ("e2e-groups", "testing/e2e/CMakeLists.txt",
     lambda t: t.replace(" wifi-suggestions)", ")"), "testing/e2e/scenarios.py:"),
    ("e2e-groups", "testing/e2e/CMakeLists.txt",
     lambda t: t.replace("page-looks-storage)", "page-looks-storage full-write)"),
     "testing/e2e/CMakeLists.txt:"),
    ("soc-families", "cmake/BuildSettings.cmake",
     lambda t: t.replace("foreach(digest VEXMORA_RK356X_LOADER_SHA256 ", "foreach(digest "),
     "flasher-ops/src/boards/soc_table.cpp:9:"),
    ("soc-families", "flasher-ops/src/boards/soc_table.cpp",
     lambda t: insert_after(t, "constexpr SocTableEntry kSocTable[] = {\n",
                            '    {.key = "rk3399", .label = "RK3399"},\n'),
     "flasher-ops/src/boards/soc_table.cpp:9:"),
    ("test-namespaces", *appended("testing/vexmora_test/wait.hpp",
                                  "namespace vexmora::test_more {}\n", 1)),
    # Test helpers under a product namespace, however the namespace is opened.
    ("test-namespaces", *appended("app/gui-tests/page_call.hpp",
                                  "namespace vexmora::app::driving {}\n", 1)),
    ("test-namespaces", *appended("flasher-ops/tests/loader_fetch.hpp",
                                  "namespace vexmora {\nnamespace helpers {\n}\n}\n", 2)),
    ("local-copies", *appended("flasher-ops/src/shell/ssh_keys.cpp",
                               "void cut(std::string& s) {\n"
                               "  while (!s.empty() && s.back() == ' ') s.pop_back();\n}\n", 2)),
    ("local-copies", *appended("net/src/url_file_name.cpp",
                               "char low(char c) { return std::tolower(c); }\n", 1)),
    ("local-copies", *appended("platform/src/drives.cpp",
                               "bool digit(char c) { return c >= '0' && c <= '9'; }\n", 1)),
    # The ASCII classes as people spell them: either order, a strict bound, <cctype>.
    ("local-copies", *appended("platform/src/drives.cpp",
                               "bool digit(char c) { return '0' <= c && c <= '9'; }\n", 1)),
    ("local-copies", *appended("records/src/json_writer.cpp",
                               "bool lower(char c) { return !(c < 'a' || c > 'z'); }\n", 1)),
    ("local-copies", *appended("records/src/json_writer.cpp",
                               "bool lower(unsigned c) { return c - 'a' < 26; }\n", 1)),
    ("local-copies", *appended("desktop/src/rendering.cpp",
                               "bool letter(char c) { return std::isalpha(c) != 0; }\n", 1)),
    ("local-copies", *appended("desktop/src/rendering.cpp",
                               "bool digit(int c) { return isdigit(c); }\n", 1)),
    ("local-copies", "app/src/shell/startup.cpp",
     lambda t: after_includes(t, "#include <cctype>"), "app/src/shell/startup.cpp:2:"),
    ("local-copies", *appended("usb-protocol/src/protocol.cpp",
                               "void put(std::uint8_t* p, std::uint16_t v) {\n"
                               "  p[0] = static_cast<std::uint8_t>(v >> 8);\n}\n", 2)),
    # Bytes of a value stored by hand: a mask, a shift, both.
    ("local-copies", *appended("usb-protocol/src/protocol.cpp",
                               "void put(std::uint8_t* p, std::uint16_t v) {\n"
                               "  p[1] = v & 0xff;\n}\n", 2)),
    ("local-copies", *appended("flasher-core/src/partition.cpp",
                               "void put(std::vector<std::uint8_t>& out, std::uint32_t v) {\n"
                               "  out.push_back((v >> 16) & 0xFF);\n}\n", 2)),
    ("local-copies", *appended("flasher-core/src/partition.cpp",
                               "char high(std::uint16_t v) { return static_cast<char>(v >> 8); }\n",
                               1)),
    ("local-copies", *appended("usb-protocol/src/transport.cpp",
                               "unsigned get(const std::uint8_t* p) { return p[0] | p[1] << 8; }\n",
                               1)),
    ("local-copies", *appended("platform/src/spawn.cpp",
                               "std::string why(int e) { return std::strerror(e); }\n", 1)),
    ("local-copies", *appended("flasher-ops/src/boards/board_session.cpp",
                               "void digest(const char* p, std::size_t n, unsigned char* md) {\n"
                               "  EVP_Digest(p, n, md, nullptr, EVP_sha256(), nullptr);\n}\n", 2)),
    ("local-copies", *appended("flasher-ops/src/fleet/cloud.cpp",
                               "void stamp(time_t t, tm* out) { gmtime_r(&t, out); }\n", 1)),
    # RFC 3339 through a chrono format string.
    ("local-copies", *appended("flasher-ops/src/fleet/cloud.cpp",
                               "std::string stamp(std::chrono::system_clock::time_point t) {\n"
                               "  return fmt::format(\"{:%Y-%m-%dT%H:%M:%SZ}\", t);\n}\n", 2)),
    ("local-copies", *appended("flasher-ops/src/fleet/cloud.cpp",
                               "std::string stamp(std::chrono::sys_seconds t) {\n"
                               "  return std::format(\"{:%FT%TZ}\", t);\n}\n", 2)),
    ("local-copies", *appended("app/src/shell/startup.cpp",
                               "struct Owner {\n  int fd;\n  ~Owner() { ::close(fd); }\n};\n", 3)),
    # An fd owner whatever its destructor tests first; a hand close anywhere, test code too.
    ("local-copies", *appended("app/src/shell/startup.cpp",
                               "struct Handle {\n  int h = -1;\n  ~Handle() {\n"
                               "    if (h > -1) close(h);\n  }\n};\n", 3)),
    ("local-copies", *appended("platform/tests/spawn_test.cpp",
                               "void done(int fd) { ::close(fd); }\n", 1)),
    # A read loop however it is spread over lines, and a whole-file reader.
    ("local-copies", *appended("platform/src/restart.cpp",
                               "std::string all(int fd) {\n  std::string out;\n  char buf[512];\n"
                               "  for (;;) {\n    ssize_t n = read(fd, buf, sizeof buf);\n"
                               "    if (n <= 0) break;\n    out.append(buf, n);\n  }\n"
                               "  return out;\n}\n", 5)),
    ("local-copies", *appended("desktop/tests/rendering_test.cpp",
                               "std::string all(std::ifstream& in) {\n"
                               "  return {std::istreambuf_iterator<char>(in), {}};\n}\n", 2)),
    ("local-copies", *appended("flasher-ops/src/jobs/progress_tail.cpp",
                               "void all(std::ifstream& f, std::ostream& o) { o << f.rdbuf(); }\n",
                               1)),
    # An allowance that nothing needs any more goes.
    ("local-copies", *appended("net/house.rules",
                               "allow: fd-close src/http.cpp: kept for no reason\n", 1)),
    ("code-map", "app/house.rules", lambda t: t.replace("about: Start-up,", "about: Start up,"),
     "README.md:"),
]


def normalised(plant):
    """The plant as (rule, [(file, edit, where)], where)."""
    rule, *rest = plant
    if isinstance(rest[0], list):
        return rule, rest[0], rest[1]
    rel, edit, where = rest
    return rule, [(rel, edit, where)], where


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__.strip())
    root = os.path.abspath(argv[1])
    failed = False
    for plant in PLANTS:
        rule, edits, where = normalised(plant)
        overlay, unchanged = {}, []
        for rel, edit, at in edits:
            path = os.path.join(root, rel)
            text = open(path, encoding="utf-8").read() if os.path.exists(path) else ""
            overlay[rel] = edit(text)
            if overlay[rel] == text:
                unchanged.append(rel)
            if at:  # the message names the last edit that has a place
                where = at(text) if callable(at) else at
        rel = ", ".join(overlay)
        if unchanged:
            print(f"FAIL {rule}: the plant in {', '.join(unchanged)} changed nothing; mend "
                  f"plant_test.py")
            failed = True
            continue
        out, err = io.StringIO(), io.StringIO()
        with redirect_stdout(out), redirect_stderr(err):
            code = house.main(["house.py", root, rule], overlay=overlay)
        lines = out.getvalue().splitlines()
        hit = [line for line in lines if line.startswith(where)]
        if code == 0 or not hit:
            print(f"FAIL {rule}: a break planted in {rel} gave no message naming {where}"
                  f" (exit {code}; said {lines!r})")
            failed = True
        else:
            print(f"ok   {rule}: {hit[0]}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
