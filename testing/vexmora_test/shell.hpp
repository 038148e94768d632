#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace vexmora::test::shell {

struct Run {
  int status = -1;
  std::string output;  // stdout and stderr
};

// Runs a shell line (fixture tools only: mkfs.vfat, sfdisk, mtools, fsck.fat, dpkg-deb...) with
// mtools' geometry check off.
inline Run run(const std::string& command) {
  Run r;
  FILE* p = ::popen(("MTOOLS_SKIP_CHECK=1 " + command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A path for such a line; fixture paths hold no quote.
inline std::string q(const std::filesystem::path& p) {
  return "'" + p.string() + "'";
}

}  // namespace vexmora::test::shell
