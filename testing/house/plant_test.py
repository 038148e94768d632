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


# (rule, file, edit of its text, the file:line the message must name)
PLANTS = [
    ("folder-order", "base/src/text.cpp",
     lambda t: after_includes(t, '#include "vexmora/app/state.hpp"'), "base/src/text.cpp:2:"),
    ("folder-order", "records/CMakeLists.txt",
     lambda t: t + "target_link_libraries(vexmora_records PUBLIC vexmora::platform)\n",
     "records/CMakeLists.txt:"),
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
    ("test-namespaces", "testing/vexmora_test/wait.hpp",
     lambda t: t + "namespace vexmora::test_more {}\n", "testing/vexmora_test/wait.hpp:"),
    ("local-copies", "flasher-ops/src/shell/ssh_keys.cpp",
     lambda t: t + "void cut(std::string& s) {\n  while (!s.empty() && s.back() == ' ') "
                   "s.pop_back();\n}\n", "flasher-ops/src/shell/ssh_keys.cpp:"),
    ("local-copies", "net/src/url_file_name.cpp",
     lambda t: t + "char low(char c) { return std::tolower(c); }\n", "net/src/url_file_name.cpp:"),
    ("local-copies", "platform/src/drives.cpp",
     lambda t: t + "bool digit(char c) { return c >= '0' && c <= '9'; }\n",
     "platform/src/drives.cpp:"),
    ("local-copies", "usb-protocol/src/protocol.cpp",
     lambda t: t + "void put(std::uint8_t* p, std::uint16_t v) {\n"
                   "  p[0] = static_cast<std::uint8_t>(v >> 8);\n}\n",
     "usb-protocol/src/protocol.cpp:"),
    ("local-copies", "flasher-ops/src/fleet/cloud.cpp",
     lambda t: t + "void stamp(time_t t, tm* out) { gmtime_r(&t, out); }\n",
     "flasher-ops/src/fleet/cloud.cpp:"),
    ("local-copies", "app/src/shell/startup.cpp",
     lambda t: t + "struct Owner {\n  int fd;\n  ~Owner() { ::close(fd); }\n};\n",
     "app/src/shell/startup.cpp:"),
]


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__.strip())
    root = os.path.abspath(argv[1])
    failed = False
    for rule, rel, edit, where in PLANTS:
        path = os.path.join(root, rel)
        text = open(path, encoding="utf-8").read() if os.path.exists(path) else ""
        planted = edit(text)
        if planted == text:
            print(f"FAIL {rule}: the plant in {rel} changed nothing; mend plant_test.py")
            failed = True
            continue
        out, err = io.StringIO(), io.StringIO()
        with redirect_stdout(out), redirect_stderr(err):
            code = house.main(["house.py", root, rule], overlay={rel: planted})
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
