#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Small file helpers shared by the test binaries of every folder.
namespace vexmora::test_files {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The records of a file of NUL-terminated texts, as the stand-in programs write their argv.
inline std::vector<std::string> read_nul_separated(const std::filesystem::path& p) {
  std::string text = read_text(p);
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace vexmora::test_files
