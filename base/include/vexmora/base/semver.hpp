#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexmora {

// A Semantic Versioning 2.0.0 version.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers

  // Strict MAJOR.MINOR.PATCH[-pre][+build]: no leading zeros in numbers, no empty identifiers.
  static std::optional<SemVer> parse(std::string_view text);

  std::string to_string() const;

  // Precedence: build metadata ignored.
  friend std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);
  // Precedence, then build metadata as a tie-breaker (compared like pre-release identifiers;
  // a version without build metadata sorts first).
  friend std::strong_ordering compare_with_build(const SemVer& a, const SemVer& b);

  friend bool operator<(const SemVer& a, const SemVer& b) { return compare_precedence(a, b) < 0; }
  friend bool operator==(const SemVer& a, const SemVer& b) { return compare_precedence(a, b) == 0; }
};

}  // namespace vexmora
