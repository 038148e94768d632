#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexmora/base/fd_io.hpp"

// Small file helpers shared by the test binaries of every folder.
namespace vexmora::test::files {

inline constexpr std::uint64_t kMiB = 1 << 20;

inline std::string read_text(const std::filesystem::path& p) {
  return read_file_text(p).value_or(std::string());
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  return read_file_bytes(p).value_or(std::vector<std::uint8_t>());
}

// Replaces the file's contents.
inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline void write_bytes(const std::filesystem::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// A stand-in program: the script text, made executable (by its owner alone unless told).
inline void write_executable(const std::filesystem::path& p, std::string_view script,
                             std::filesystem::perms mode = std::filesystem::perms::owner_all) {
  write_text(p, script);
  std::filesystem::permissions(p, mode);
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

}  // namespace vexmora::test::files
