#pragma once

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "vexmora/base/rfc3339.hpp"

// Backup documents as a device's backup endpoint answers them.
namespace vexmora::test::backups {

inline std::string rfc3339(std::chrono::system_clock::time_point t) {
  return format_rfc3339_utc(std::chrono::floor<std::chrono::seconds>(t));
}

// `extra` goes in after the required members: `,"card":...`.
inline std::string doc(std::string_view hostname, std::string_view created,
                       std::string_view extra = "") {
  return fmt::format(R"({{"format":1,"hostname":"{}","created":"{}"{}}})", hostname, created,
                     extra);
}

inline std::string doc(std::string_view hostname, std::chrono::system_clock::time_point created) {
  return doc(hostname, rfc3339(created));
}

// Moves the time every file in `dir` was written back by `by`: backups received that long ago.
inline void age_files(const std::filesystem::path& dir, std::chrono::seconds by) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    struct stat st{};
    if (::lstat(e.path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    utimbuf times{st.st_atime - by.count(), st.st_mtime - by.count()};
    ::utime(e.path().c_str(), &times);
  }
}

}  // namespace vexmora::test::backups
