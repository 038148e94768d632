/*
 * Keeps hand-written files of the source tree in step: the README table, the CMake settings, the
 * header template and the page's package.json. Each test reads them at run time, pulls out names
 * or versions with regular expressions and compares the resulting sets.
 */
#include "vexmora/build_settings.hpp"

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "vexmora/base/fd_io.hpp"

namespace {

const std::string kSource = VEXMORA_SOURCE_DIR;

std::string read_file(const std::string& path) {
  auto text = vexmora::read_file_text(path);
  // A failed read is recorded but does not stop the test; the caller goes on with empty text.
  EXPECT_TRUE(text) << path;
  return text.value_or(std::string());
}

std::set<std::string> all_matches(const std::string& text, const std::regex& pattern) {
  std::set<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    // Keeps capture group 1 only, so each pattern needs one; the set folds repeats.
    found.insert((*it)[1]);
  }
  return found;
}

// The settings named in the first column of the README's "Build settings" table.
std::set<std::string> readme_settings() {
  const std::string readme = read_file(kSource + "/README.md");
  const std::size_t from = readme.find("\n## Build settings\n");
  EXPECT_NE(from, std::string::npos);
  // Starting one past the heading avoids finding it again. If no heading follows, substr runs to
  // the end of the text.
  const std::size_t to = readme.find("\n## ", from + 1);
  const std::string section = readme.substr(from, to - from);
  std::set<std::string> names;
  std::istringstream lines(section);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("| `")) continue;
    // Cuts out the text between the first two bars, so a setting mentioned in a later column does
    // not count.
    const std::string first = line.substr(1, line.find('|', 1) - 1);
    for (const std::string& name : all_matches(first, std::regex("`(VEXMORA_[A-Z0-9_]+)`"))) {
      names.insert(name);
    }
  }
  return names;
}

TEST(BuildSettings, ReadmeTableNamesExactlyTheSettingsOfTheBuild) {
  const std::set<std::string> cmake =
      all_matches(read_file(kSource + "/cmake/BuildSettings.cmake"),
                  std::regex(R"(set\((VEXMORA_[A-Z0-9_]+)\s[^)]*\bCACHE\b)"));
  // Without this, two empty sets would pass as equal.
  EXPECT_FALSE(cmake.empty());
  EXPECT_EQ(readme_settings(), cmake);
  // And each one reaches the generated header.
  const std::string header = read_file(kSource + "/cmake/build_settings.hpp.in");
  for (const std::string& name : cmake) {
    EXPECT_NE(header.find("@" + name), std::string::npos) << name << " is not in the header";
  }
}

TEST(BuildSettings, VersionIsThePagePackageVersion) {
  // The newline and exactly two spaces pick the top-level key, not a "version" nested deeper.
  const std::set<std::string> versions = all_matches(
      read_file(kSource + "/ui/package.json"), std::regex(R"re(\n  "version":\s*"([^"]+)")re"));
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(*versions.begin(), vexmora::build::kVersion);
}

}  // namespace
