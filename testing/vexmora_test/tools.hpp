#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace vexmora::test::tools {

// The path of a system tool the fixtures run (sfdisk, mkfs.vfat, fsck.fat, losetup...): looked
// for on PATH, then in /usr/sbin and /sbin, where Debian keeps them and which a user's PATH
// leaves out. The bare name when it is nowhere, so that the command's failure names it.
inline std::string find(std::string_view name) {
  std::string dirs;
  if (const char* path = std::getenv("PATH")) dirs = path;
  dirs += ":/usr/sbin:/sbin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;  // an empty entry is the working folder: not a tool's home
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate))
      return candidate.string();
  }
  return std::string(name);
}

}  // namespace vexmora::test::tools
