#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vexmora_test/bytes.hpp"
#include "vexmora_test/files.hpp"
#include "vexmora_test/shell.hpp"
#include "vexmora_test/temp_dir.hpp"
#include "vexmora_test/tools.hpp"

namespace vexmora::test {

using test::byte_data::pattern;
using test::files::read_bytes;
using test::files::TempDir;
using test::files::write_bytes;
using test::shell::q;
using test::shell::Run;
using test::shell::run;

// A system tool by name, looked for in /usr/sbin and /sbin too.
inline std::string tool(std::string_view name) {
  return tools::find(name);
}

inline std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

}  // namespace vexmora::test
