#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "vexmora_test/bytes.hpp"
#include "vexmora_test/files.hpp"
#include "vexmora_test/shell.hpp"
#include "vexmora_test/temp_dir.hpp"

namespace vexmora::test {

using test_bytes::pattern;
using test_files::read_bytes;
using test_files::TempDir;
using test_files::write_bytes;
using test_shell::q;
using test_shell::Run;
using test_shell::run;

inline std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

}  // namespace vexmora::test
