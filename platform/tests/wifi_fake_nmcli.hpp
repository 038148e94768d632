#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "vexmora_test/files.hpp"
#include "vexmora_test/scoped_env.hpp"
#include "vexmora_test/temp_dir.hpp"

// A stand-in "nmcli" first on PATH: it records each call's argument vector, standard input and
// the passwd-file it was handed on descriptor 3, then runs the test's responder (a piece of
// shell that sees the arguments as "$@" and the stand-in's folder as "$dir").
namespace vexmora::test::nmcli {

namespace fs = std::filesystem;

struct Call {
  std::vector<std::string> argv;
  std::string stdin_text;
  std::optional<std::string> secret;
  std::string env_lc_all;
};

class FakeNmcli {
 public:
  explicit FakeNmcli(const std::string& responder, bool installed = true) {
    fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    if (installed) {
      std::ofstream(dir_ / "respond.sh") << responder << "\n";
      fs::path script = bin / "nmcli";
      std::ofstream(script) << R"(#!/bin/sh
dir=)" << dir_.path().string()
                            << R"(
n=$(cat "$dir/count" 2>/dev/null || echo 0)
n=$((n + 1))
echo "$n" > "$dir/count"
printf '%s\0' "$@" > "$dir/argv.$n"
cat > "$dir/stdin.$n"
printf '%s' "$LC_ALL" > "$dir/env.$n"
if [ -e /dev/fd/3 ]; then cat /dev/fd/3 > "$dir/secret.$n"; fi
ls /proc/$$/fd > "$dir/fds.$n"
. "$dir/respond.sh"
)";
      ::chmod(script.c_str(), 0755);
    }
    // The stand-in comes first, and without it nothing else may answer: a real nmcli must never
    // run in a test.
    std::string path = installed ? bin.string() + ":/usr/bin:/bin" : bin.string();
    path_.set("PATH", path);
  }
  FakeNmcli(const FakeNmcli&) = delete;
  FakeNmcli& operator=(const FakeNmcli&) = delete;

  const fs::path& dir() const { return dir_.path(); }

  std::vector<Call> calls() const {
    std::vector<Call> out;
    for (int n = 1; fs::exists(dir_ / ("argv." + std::to_string(n))); ++n) {
      std::string s = std::to_string(n);
      Call c;
      c.argv = test::files::read_nul_separated(dir_ / ("argv." + s));
      c.stdin_text = test::files::read_text(dir_ / ("stdin." + s));
      c.env_lc_all = test::files::read_text(dir_ / ("env." + s));
      if (fs::exists(dir_ / ("secret." + s)))
        c.secret = test::files::read_text(dir_ / ("secret." + s));
      out.push_back(std::move(c));
    }
    return out;
  }

  // The descriptors the numbered call had open.
  std::string open_fds(int n) const {
    return test::files::read_text(dir_ / ("fds." + std::to_string(n)));
  }

 private:
  test::files::TempDir dir_{"fake-nmcli"};
  test::env::ScopedEnv path_;
};

}  // namespace vexmora::test::nmcli
