#pragma once

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

// Backup documents as a device's backup endpoint answers them.
namespace vexmora::test_backups {

inline std::string rfc3339(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(t)));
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

}  // namespace vexmora::test_backups
