#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vexmora::test::files {

// A fresh private folder below `parent`, named "<prefix>-XXXXXX"; empty when mkdtemp fails, which
// the test is told of.
inline std::filesystem::path make_temp_dir_in(const std::filesystem::path& parent,
                                              std::string_view prefix) {
  std::string t = (parent / prefix).string() + "-XXXXXX";
  if (::mkdtemp(t.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << t << " failed";
    return {};
  }
  return t;
}

// The same below the system temp folder.
inline std::filesystem::path make_temp_dir(std::string_view prefix) {
  return make_temp_dir_in(std::filesystem::temp_directory_path(), prefix);
}

// A scratch folder removed with everything in it, even where a test left parts of it closed.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vexmora-test") : path_(make_temp_dir(prefix)) {}
  TempDir(const std::filesystem::path& parent, std::string_view prefix)
      : path_(make_temp_dir_in(parent, prefix)) {}
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace vexmora::test::files
