/*
 * Helpers for provisioning tests: small file and text conversions, shell quoting, and a comparison
 * of generated boot files with stored golden folders. In update mode the comparison writes the
 * golden folder instead of checking it, so a run in that mode proves nothing about the contents.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "first_boot_internal.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora/flasher-core/card_device.hpp"
#include "vexmora/flasher-core/first_boot.hpp"

#include "card_fixtures.hpp"

namespace vexmora::test {

namespace fs = std::filesystem;

inline const fs::path kProvisionData = fs::path(VEXMORA_TEST_DATA_DIR) / "provision";

inline std::string read_text(const fs::path& path) {
  // A file that can't be read gives the same empty string as an empty file, so callers that care
  // must test for existence first.
  return read_file_text(path).value_or(std::string());
}

inline void write_text(const fs::path& path, std::string_view text) {
  // Missing parent folders are created, and an existing file is replaced.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::string text_of(const BootFile& file) {
  return std::string(file.contents.begin(), file.contents.end());
}

// Quotes one argument for /bin/sh.
inline std::string sh_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // A single quote can't be escaped inside single quotes, so the string is closed, an escaped
      // quote added and the string reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Deterministic hashes for the golden files; the real builder salts each call afresh.
inline std::string golden_hash(std::string_view password) {
  // The fixed salt makes the hash repeatable, so golden files can be compared byte by byte.
  return crypt_password(password, "$6$vexmoragolden$").value();
}

inline bool updating_goldens() {
  const char* flag = std::getenv("VEXMORA_UPDATE_GOLDENS");
  return flag != nullptr && std::string_view(flag) == "1";
}

// Compares the files with the golden folder (names and bytes); VEXMORA_UPDATE_GOLDENS=1 rewrites
// the folder instead.
inline void expect_golden(const std::string& name, const std::vector<BootFile>& files) {
  const fs::path dir = kProvisionData / "golden" / name;
  if (updating_goldens()) {
    // The folder is emptied first so that files no longer generated don't linger.
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const BootFile& file : files) write_text(dir / file.path, text_of(file));
    return;
  }
  std::vector<std::string> expected_names;
  if (fs::exists(dir)) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      expected_names.push_back(entry.path().filename().string());
    }
  }
  // Directory order is unspecified, so both name lists are sorted before comparing. A missing
  // folder leaves the expected list empty.
  std::sort(expected_names.begin(), expected_names.end());
  std::vector<std::string> names;
  for (const BootFile& file : files) names.push_back(file.path);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, expected_names) << "golden folder " << dir;
  for (const BootFile& file : files) {
    // A missing golden file was already reported by the name comparison.
    if (!fs::exists(dir / file.path)) continue;
    EXPECT_EQ(text_of(file), read_text(dir / file.path)) << "golden file " << (dir / file.path);
  }
}

}  // namespace vexmora::test
