#include "vexmora/platform/spawn.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "vexmora/base/fd_io.hpp"
#include "vexmora_test/files.hpp"
#include "vexmora_test/temp_dir.hpp"
#include "vexmora_test/wait.hpp"

namespace vexmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// True once no process with that id runs (a zombie left to init counts as ended).
bool ended(pid_t pid) {
  return test::wait::wait_until([&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  });
}

TEST(RunProgram, CollectsOutputStatusAndOnlyTheGivenEnvironment) {
  auto run = run_program({"sh", "-c", "printf out; printf err >&2; printf \"$A-$HOME\"; exit 3"},
                         {"A=1", "PATH=/usr/bin:/bin"}, 10s);
  ASSERT_TRUE(run) << run.error();
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->exit_status, 3);
  EXPECT_EQ(run->out, "out1-");
  EXPECT_EQ(run->err, "err");

  auto killed = run_program({"sh", "-c", "kill -KILL $$"}, {}, 10s);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit_status, 128 + SIGKILL);

  auto missing = run_program({"no-such-program-here"}, {}, 10s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(RunProgram, HandsOverDescriptorThreeAndNothingElse) {
  UniqueFd fd(::memfd_create("secret", MFD_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::write(fd.get(), "s3cret", 6), 6);
  ::lseek(fd.get(), 0, SEEK_SET);
  auto run =
      run_program({"sh", "-c", "cat /dev/fd/3; ls /proc/self/fd >&2"}, {}, 10s, {.fd3 = fd.get()});
  fd.reset();
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "s3cret");
  // 0-2, 3, and the descriptor ls opens to read the folder.
  EXPECT_EQ(run->err, "0\n1\n2\n3\n4\n");
}

// A program that hangs, one that also ignores SIGTERM, and what either started, all end at the
// limit: nothing of theirs outlives the run.
TEST(RunProgram, AHungProgramEndsAtItsLimitWithWhatItStarted) {
  for (std::string trap : {"", "trap '' TERM; "}) {
    test::files::TempDir dir;
    auto pids = dir.path() / "pids";
    // The limit must pass while the program hangs, not while it starts: when a busy machine
    // took longer to start it, the run is made again with a longer limit.
    std::optional<ProgramRun> run;
    pid_t child = 0, shell = 0;
    for (auto limit = 300ms; !run || run->out != "partial"; limit *= 2) {
      ASSERT_LT(limit, 5min) << "the program never got to its hang";
      std::filesystem::remove(pids);
      auto ran = run_program({"sh", "-c",
                              trap + "sleep 1000 & echo $! > " + pids.string() + "; echo $$ >> " +
                                  pids.string() + "; printf partial; wait"},
                             {"PATH=/usr/bin:/bin"}, limit);
      ASSERT_TRUE(ran) << ran.error();
      EXPECT_TRUE(ran->timed_out) << trap;
      run = std::move(*ran);
      std::ifstream in(pids);
      in >> child >> shell;
      // Whatever got started before the end, ends with the run.
      EXPECT_TRUE(child <= 0 || ended(child)) << trap;
      EXPECT_TRUE(shell <= 0 || ended(shell)) << trap;
    }
    EXPECT_GT(child, 0);
    EXPECT_GT(shell, 0);
  }
}

}  // namespace
}  // namespace vexmora
