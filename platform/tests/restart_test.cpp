/*
 * Checks that a process can replace itself with a fresh run of its executable, keeping its
 * arguments. The tests start this same test binary, or a copy of it, with a filter that selects
 * RestartChild and with an environment variable naming an output file. That child appends a record
 * of its run, restarts once and appends a second record. The parent waits for it, then compares
 * the two records. In an ordinary run the variable is unset and RestartChild skips itself.
 */
#include "vexmora/platform/restart.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "restart_internal.hpp"
#include "vexmora_test/temp_dir.hpp"

extern char** environ;

using namespace vexmora;
namespace fs = std::filesystem;

namespace {

// These variables steer the child: where to append its record, how many restarts lie behind it
// (unset means 0), and optionally a file to move over its executable before it restarts.
constexpr const char* kOut = "VEXMORA_RESTART_TEST_OUT";
constexpr const char* kCount = "VEXMORA_RESTART_TEST_COUNT";
constexpr const char* kReplaceWith = "VEXMORA_RESTART_TEST_REPLACE_WITH";

// One line per run: the run's number, the inode of its executable, then its arguments.
struct Run {
  int count = 0;
  unsigned long inode = 0;
  std::vector<std::string> args;
};

// Fields are split at 0x1f. A lone 0x1e stands for an empty argument, because getline yields no
// field for an empty one at the end of a line: "0", "77", "app", 0x1e reads back as count 0, inode
// 77 and the arguments "app" and "".
std::vector<Run> read_runs(const fs::path& p) {
  std::vector<Run> runs;
  std::ifstream f(p, std::ios::binary);
  for (std::string line; std::getline(f, line);) {
    Run r;
    std::stringstream ss(line);
    std::string field;
    std::getline(ss, field, '\x1f');
    r.count = std::stoi(field);
    std::getline(ss, field, '\x1f');
    r.inode = std::stoul(field);
    while (std::getline(ss, field, '\x1f')) r.args.push_back(field == "\x1e" ? "" : field);
    runs.push_back(r);
  }
  return runs;
}

// Returns the exit code, or -1 if the program did not start or was ended by a signal. The given
// variables come before the inherited ones.
int spawn_and_wait(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> env_text = env;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Pointers are taken only now that env_text is complete; growing it later could move the strings
  // and leave them dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::files::make_temp_dir("vexmora-restart"); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

}  // namespace

// The program the tests below start: it records its run, and restarts itself once.
TEST(RestartChild, RecordsAndRestartsOnce) {
  const char* out = std::getenv(kOut);
  if (out == nullptr) GTEST_SKIP() << "only run by the restart tests";
  const char* c = std::getenv(kCount);
  int count = c ? std::atoi(c) : 0;
  auto args = process_arguments();
  ASSERT_TRUE(args) << args.error();
  struct stat st{};
  ASSERT_EQ(::stat("/proc/self/exe", &st), 0);
  {
    // Appends, so the second run keeps the first record. The inner block closes the stream before
    // the restart, which would otherwise discard its buffered text.
    std::ofstream f(out, std::ios::app | std::ios::binary);
    f << count << '\x1f' << st.st_ino;
    for (const auto& a : *args) f << '\x1f' << (a.empty() ? "\x1e" : a);
    f << '\n';
  }
  // The second run ends here with success, which stops the chain at two records.
  if (count > 0) return;
  if (const char* replacement = std::getenv(kReplaceWith)) {
    auto exe = running_executable();
    ASSERT_TRUE(exe) << exe.error();
    // The rename gives the path a new inode while this process still runs the old one. Both files
    // lie in the same temp folder, as a rename cannot cross file systems.
    fs::rename(replacement, *exe);
  }
  ::setenv(kCount, "1", 1);
  // Returns only on failure. The count is set beforehand so that the new run inherits it.
  auto failed = restart_process();
  FAIL() << failed.error();
}

TEST_F(RestartTest, RestartKeepsEveryArgument) {
  fs::path out = dir_ / "runs";
  // The space, the empty string and the shell characters would be changed if the restart went
  // through a shell or dropped empty arguments.
  std::vector<std::string> args = {fs::read_symlink("/proc/self/exe").string(),
                                   "--gtest_filter=RestartChild.*",
                                   "two words",
                                   "",
                                   "--background",
                                   "ünïcödé $HOME;*"};
  ASSERT_EQ(spawn_and_wait(args, {std::string(kOut) + "=" + out.string()}), 0);
  auto runs = read_runs(out);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].count, 0);
  EXPECT_EQ(runs[1].count, 1);
  EXPECT_EQ(runs[0].args, args);
  EXPECT_EQ(runs[1].args, args);
  EXPECT_EQ(runs[0].inode, runs[1].inode);
}

TEST_F(RestartTest, AfterTheExecutableIsReplacedTheNewFileRuns) {
  fs::path self = fs::read_symlink("/proc/self/exe");
  fs::path app = dir_ / "app";
  fs::path update = dir_ / ".app.update";
  fs::copy_file(self, app);
  fs::copy_file(self, update);
  fs::permissions(app, fs::perms(0755));
  fs::permissions(update, fs::perms(0755));
  struct stat st{};
  // The inode is read before the child starts, because the rename takes this path away but keeps
  // the inode.
  ASSERT_EQ(::stat(update.c_str(), &st), 0);
  fs::path out = dir_ / "runs";
  std::vector<std::string> args = {app.string(), "--gtest_filter=RestartChild.*", "--background"};
  ASSERT_EQ(spawn_and_wait(args, {std::string(kOut) + "=" + out.string(),
                                  std::string(kReplaceWith) + "=" + update.string()}),
            0);
  auto runs = read_runs(out);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[0].inode, st.st_ino);
  EXPECT_EQ(runs[1].inode, st.st_ino);
  EXPECT_EQ(runs[1].args, args);
}
