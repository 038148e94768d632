// The loop switch shared by every holder on the machine: test binaries (two trees side by side,
// a second checkout) and the benchmarks' shell half, each a process of its own.

#include "vexmora_test/loop_switch.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/platform/drives.hpp"
#include "vexmora_test/files.hpp"
#include "vexmora_test/root.hpp"
#include "vexmora_test/temp_dir.hpp"

extern char** environ;

namespace vexmora::test::files {
namespace {

namespace fs = std::filesystem;

// A holder in another process: bash with testing/loop-switch.sh, as the benchmarks hold it.
// It holds from construction until release() or kill().
class ShellHolder {
 public:
  ShellHolder(const fs::path& file, const std::string& locks) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    UniqueFd child_in(in[0]), to_child(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    UniqueFd from_child(out[0]), child_out(out[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child_in.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, child_out.get(), 1);
    std::string script = std::string(VEXMORA_SOURCE_DIR) + "/testing/loop-switch.sh";
    std::string body =
        ". \"$0\" && loop_switch_hold \"$1\" \"$2\" && echo held && read -r _ && "
        "loop_switch_release && echo released";
    std::string file_text = file.string();
    char* argv[] = {
        const_cast<char*>("bash"), const_cast<char*>("-c"),          body.data(), script.data(),
        file_text.data(),          const_cast<char*>(locks.c_str()), nullptr};
    if (::posix_spawnp(&pid_, "bash", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    child_in.reset();
    child_out.reset();
    to_ = ::fdopen(to_child.release(), "w");
    from_ = ::fdopen(from_child.release(), "r");
    held_ = pid_ > 0 && line() == "held";
  }
  ~ShellHolder() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ShellHolder(const ShellHolder&) = delete;
  ShellHolder& operator=(const ShellHolder&) = delete;

  bool held() const { return held_; }
  // Lets go as the benchmark does at its end; true once it says so.
  bool release() {
    std::fputs("go\n", to_);
    std::fflush(to_);
    return line() == "released";
  }
  // Dies holding the switch, as a benchmark stopped by SIGKILL.
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string line() {
    char buf[64];
    if (!from_ || !std::fgets(buf, sizeof buf, from_)) return "";
    std::string s = buf;
    if (s.ends_with('\n')) s.pop_back();
    return s;
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  bool held_ = false;
};

class LoopSwitchHolders : public ::testing::Test {
 protected:
  void SetUp() override {
    VEXMORA_NEEDS_ROOT("the switch must be owned by root");
    ASSERT_FALSE(dir_.path().empty());
    // Root's own folder (mkdtemp's 0700), as /etc is: loop_targets_allowed accepts it.
    fs::create_directory(dir_ / "etc");
    fs::permissions(dir_ / "etc", fs::perms(0755));
  }

  TempDir dir_{"vexmora-loop-switch"};
  fs::path file_ = dir_ / "etc" / "allow-loop-devices";
  std::string locks_ = (dir_ / "locks").string();
};

TEST_F(LoopSwitchHolders, StaysOnUntilTheLastHolderOfEitherKindLeaves) {
  // A test binary first, the benchmark joining: the test leaving must not take the switch.
  {
    ShellHolder bench(file_, locks_);
    {
      LoopSwitchOn test(file_, locks_);
      ASSERT_TRUE(test.on());
      ASSERT_TRUE(bench.held());
    }
    EXPECT_TRUE(loop_targets_allowed(file_)) << "removed under the benchmark";
    ASSERT_TRUE(bench.release());
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_FALSE(fs::exists(file_.parent_path())) << "the folder the holders made stays";
  }
  // The benchmark first, a test binary joining and leaving.
  {
    ShellHolder bench(file_, locks_);
    ASSERT_TRUE(bench.held());
    EXPECT_TRUE(loop_targets_allowed(file_));
    {
      LoopSwitchOn test(file_, locks_);
    }
    EXPECT_TRUE(loop_targets_allowed(file_)) << "removed under the benchmark";
    ASSERT_TRUE(bench.release());
    EXPECT_FALSE(fs::exists(file_));
  }
  // Two test binaries' worth: a forked holder and this one.
  {
    std::optional<LoopSwitchOn> first(std::in_place, file_, locks_);
    int ready_fds[2], done_fds[2];
    ASSERT_EQ(::pipe(ready_fds), 0);
    UniqueFd ready[2] = {UniqueFd(ready_fds[0]), UniqueFd(ready_fds[1])};
    ASSERT_EQ(::pipe(done_fds), 0);
    UniqueFd done[2] = {UniqueFd(done_fds[0]), UniqueFd(done_fds[1])};
    pid_t child = ::fork();
    if (child == 0) {
      bool on;
      {
        LoopSwitchOn second(file_, locks_);
        on = second.on();
        char c = on ? 'y' : 'n';
        (void)::write(ready[1].get(), &c, 1);
        (void)::read(done[0].get(), &c, 1);
      }
      ::_exit(on ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0].get(), &c, 1), 1);
    EXPECT_EQ(c, 'y');
    // This holder's end is not the last: the child's shared lock is still there.
    first.reset();
    EXPECT_TRUE(loop_targets_allowed(file_)) << "removed under the other binary";
    (void)::write(done[1].get(), "x", 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(file_)) << "the last holder left it on";
  }
}

TEST_F(LoopSwitchHolders, AHolderThatDiedLeavesItToTheNextLastOne) {
  {
    ShellHolder bench(file_, locks_);
    ASSERT_TRUE(bench.held());
    bench.kill();
  }
  ASSERT_TRUE(loop_targets_allowed(file_)) << "a holder that died cannot remove it";
  {
    LoopSwitchOn test(file_, locks_);
  }
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(LoopSwitchHolders, OneMadeByHandStays) {
  write_text(file_, "");
  fs::permissions(file_, fs::perms(0644));
  {
    LoopSwitchOn test(file_, locks_);
    EXPECT_TRUE(test.on());
  }
  {
    ShellHolder bench(file_, locks_);
    ASSERT_TRUE(bench.held());
    ASSERT_TRUE(bench.release());
  }
  EXPECT_TRUE(loop_targets_allowed(file_));
}

}  // namespace
}  // namespace vexmora::test::files
