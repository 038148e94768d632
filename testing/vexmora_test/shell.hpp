#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/base/text.hpp"

namespace vexmora::test::shell {

struct Run {
  int status = -1;     // -1 when the line could not run or a signal ended it
  std::string output;  // stdout, and stderr unless it was left to the test's log
};

// Where a line's standard error goes.
enum class Stderr { in_output, to_log };

// Runs a shell line of fixture tools (mkfs.vfat, sfdisk, mtools, fsck.fat, dpkg-deb...) with
// nothing on its standard input and mtools' geometry check off. The whole line is one group, so
// that its own redirections win and the standard error of every command in it is caught, not
// only the last one's.
inline Run run(const std::string& line, Stderr errors = Stderr::in_output) {
  Run r;
  std::string group = "export MTOOLS_SKIP_CHECK=1; { " + line + "\n} </dev/null";
  if (errors == Stderr::in_output) group += " 2>&1";
  FILE* p = ::popen(group.c_str(), "r");
  if (!p) return r;
  (void)read_to_end(::fileno(p), r.output);  // nothing read through the stream: it holds none
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The standard output of a line that prints one value, without its trailing line end and
// blanks; its standard error goes to the test's log.
inline std::string output_of(const std::string& line) {
  return std::string(vexmora::trim_end(run(line, Stderr::to_log).output, vexmora::kLineWhitespace));
}

// A path for such a line; fixture paths hold no quote.
inline std::string q(const std::filesystem::path& p) {
  return "'" + p.string() + "'";
}

}  // namespace vexmora::test::shell
