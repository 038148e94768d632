/*
 * Checks how a program is started with root rights, directly or through pkexec, and how polkit is
 * asked about a refusal. Nothing real is elevated: small shell scripts in a temporary folder play
 * the helper, pkexec, pkaction and pkcheck, and write what they received to files beside
 * themselves. The tests hand in the root flag and the search path, run the function, then compare
 * its result with those files. Each script and any status it should return must be in place before
 * the call.
 */
#include "vexmora/platform/elevation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vexmora/base/fd_io.hpp"
#include "vexmora_test/files.hpp"
#include "vexmora_test/temp_dir.hpp"

namespace vexmora {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

using test::files::read_text;

// A stand-in program from shell lines.
void write_script(const fs::path& p, const std::string& body) {
  // The script needs its execute bit as well as the interpreter line, since it is launched as a
  // program of its own.
  test::files::write_executable(p, "#!/bin/sh\n" + body);
}

// NUL-separated argument records written by the stand-ins below.
const auto read_args = test::files::read_nul_separated;

class ElevationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::files::make_temp_dir("vexmora-elevation");
    // Each record lands beside the script, because $0 is the path it was started by. $$ is the
    // shell's own process id, so the descriptors listed are those the shell inherited or opened,
    // not those of ls. A missing status file means exit 0. With no arguments printf still writes
    // one NUL, the same bytes as for a single empty argument.
    helper_ = dir_ / "helper";
    // Records its arguments, environment and open descriptors, then exits with the status
    // stored beside it.
    write_script(helper_,
                 "printf '%s\\0' \"$@\" > \"$0.args\"\n"
                 "env > \"$0.env\"\n"
                 "ls /proc/$$/fd > \"$0.fds\"\n"
                 "exit \"$(cat \"$0.status\" 2>/dev/null || echo 0)\"\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The helper reads this file as it exits, so call it before the run; the value holds for later
  // runs until overwritten. The temporary stream is flushed and closed at the end of the
  // statement.
  void set_status(const std::string& s) { std::ofstream(dir_ / "helper.status") << s; }

  fs::path dir_;
  fs::path helper_;
};

// Blanks, quotes, UTF-8, shell syntax, a line break and an empty string must each arrive as one
// unchanged argument. The break is why the records are NUL-separated. One literal is split before
// "double" because the d would otherwise be read as a further digit of the hex escape.
const std::vector<std::string> kAwkwardArgs = {
    "--flash-helper",
    "/home/o'brien/My Images/os 1.2.img",
    "/tmp/\xe2\x80\x98quoted\xe2\x80\x99 \xe2\x80\x9c"
    "double\xe2\x80\x9d",
    "$(touch /tmp/vexmora-pwned) `id` ;|&",
    "line one\nline two",
    "",
    "'",
    "--no-verify is just text here",
};

TEST_F(ElevationTest, RootRunsTheProgramDirectlyWithArgumentsUnchanged) {
  // The flag is passed in, so the direct path can be tested without being root.
  auto status = run_elevated(helper_, kAwkwardArgs, {.running_as_root = true, .search_path = ""});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->status, 0);
  EXPECT_FALSE(status->through_pkexec);
  EXPECT_THAT(read_args(dir_ / "helper.args"), ElementsAreArray(kAwkwardArgs));
  // The touch command in the arguments would have created this file had a shell evaluated them on
  // the way.
  EXPECT_FALSE(fs::exists("/tmp/vexmora-pwned"));
}

TEST_F(ElevationTest, ExitStatusesPassThrough) {
  // 126 and 127 are among them because shells use these for launch failures; coming from a program
  // that did start, they must be returned as plain statuses.
  for (const char* code : {"0", "1", "2", "126", "127", "255"}) {
    set_status(code);
    auto status = run_elevated(helper_, {}, {.running_as_root = true});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->status, std::atoi(code));
  }
  // A child ended by a signal has no exit status of its own, so it is reported as 128 plus the
  // signal number, here 137.
  fs::path killer = dir_ / "killer";
  write_script(killer, "kill -9 $$\n");
  auto killed = run_elevated(killer, {}, {.running_as_root = true});
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ(killed->status, 128 + 9);
}

TEST_F(ElevationTest, ChildGetsAMinimalEnvironmentAndNoStrayDescriptors) {
  ::setenv("VEXMORA_TEST_SECRET", "s3cret", 1);
  ::setenv("LANG", "C.UTF-8", 1);
  UniqueFd stray_fd(::open("/dev/null", O_RDONLY));  // deliberately without close-on-exec
  // The number is kept because it is compared with the child's list after the descriptor is
  // closed.
  const int stray = stray_fd.get();
  // 0 to 2 are the standard streams, which the child has anyway, so a lower number would prove
  // nothing.
  ASSERT_GE(stray, 3);
  auto status = run_elevated(helper_, {}, {.running_as_root = true});
  stray_fd.reset();
  ::unsetenv("VEXMORA_TEST_SECRET");
  ASSERT_TRUE(status) << status.error();

  std::string env = read_text(dir_ / "helper.env");
  EXPECT_THAT(env, Not(HasSubstr("s3cret")));
  EXPECT_THAT(env,
              HasSubstr("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"));
  // LANG is let through from the caller while the made-up variable is dropped, so the environment
  // is filtered rather than copied or emptied.
  EXPECT_THAT(env, HasSubstr("LANG=C.UTF-8\n"));
  EXPECT_THAT(env, Not(HasSubstr("HOME=")));

  std::istringstream fds(read_text(dir_ / "helper.fds"));
  // The shell may hold descriptors of its own, such as the one it reads the script from, so the
  // test rules out the stray number instead of expecting an exact list.
  for (std::string fd; fds >> fd;) EXPECT_NE(fd, std::to_string(stray));
}

TEST_F(ElevationTest, WithoutRootTheProgramGoesThroughPkexecOnTheSearchPath) {
  fs::path bin = dir_ / "bin";
  fs::create_directory(bin);
  // A stand-in for pkexec: records its own arguments and runs the rest, as pkexec does.
  write_script(bin / "pkexec", "printf '%s\\0' \"$@\" > \"$0.args\"\nexec \"$@\"\n");
  set_status("3");

  // The relative entry and the folder that was never created must both be passed over before bin
  // is reached.
  std::string search = "relative/dir:" + (dir_ / "empty").string() + ":" + bin.string();
  auto status =
      run_elevated(helper_, kAwkwardArgs, {.running_as_root = false, .search_path = search});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->status, 3);
  EXPECT_TRUE(status->through_pkexec);

  std::vector<std::string> expected{helper_.string()};
  expected.insert(expected.end(), kAwkwardArgs.begin(), kAwkwardArgs.end());
  EXPECT_THAT(read_args(bin / "pkexec.args"), ElementsAreArray(expected));
  EXPECT_THAT(read_args(dir_ / "helper.args"), ElementsAreArray(kAwkwardArgs));
}

// pkexec explains a refusal only on its standard error; it comes back with the status, cut at
// the limit, and a child that keeps writing is still awaited.
TEST_F(ElevationTest, StandardErrorOfTheChildIsKept) {
  fs::path bin = dir_ / "bin";
  fs::create_directory(bin);
  write_script(bin / "pkexec",
               "echo 'Error executing command as another user: No authentication agent found.' "
               ">&2\nexit 127\n");
  auto refused = run_elevated(helper_, {}, {.running_as_root = false, .search_path = bin.string()});
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 127);
  EXPECT_EQ(refused->stderr_text,
            "Error executing command as another user: No authentication agent found.\n");

  // 100000 bytes exceed the 64 KiB that a Linux pipe holds by default. A reader that stopped at
  // its limit with the pipe still open would leave the child blocked and the wait would not end.
  // The comparison below also needs the limit to be no more than 100000.
  write_script(helper_, "head -c 100000 /dev/zero | tr '\\0' x >&2\nexit 1\n");
  auto chatty = run_elevated(helper_, {}, {.running_as_root = true});
  ASSERT_TRUE(chatty) << chatty.error();
  EXPECT_EQ(chatty->status, 1);
  EXPECT_EQ(chatty->stderr_text, std::string(kElevatedStderrLimit, 'x'));
}

TEST_F(ElevationTest, LaunchErrors) {
  // A program that cannot be started gives an error with the system's text, not a status such as
  // 127.
  auto missing = run_elevated(dir_ / "no-such-program", {"x"}, {.running_as_root = true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  auto no_pkexec =
      run_elevated(helper_, {}, {.running_as_root = false, .search_path = dir_.string()});
  ASSERT_FALSE(no_pkexec);
  EXPECT_EQ(no_pkexec.error(), "pkexec was not found on the search path");

  // A pkexec that is not executable is passed over like a missing one.
  fs::path bin = dir_ / "bin";
  fs::create_directory(bin);
  std::ofstream(bin / "pkexec") << "not a program";
  // This replaces the whole mode and leaves no execute bit, so the file is not executable even for
  // root.
  fs::permissions(bin / "pkexec", fs::perms::owner_read);
  EXPECT_FALSE(find_on_search_path("pkexec", bin.string()));
}

// After a "Not authorized", polkit is asked again without a prompt: under the action pkaction
// shows naming the program, else under pkexec's own, for the process given.
TEST_F(ElevationTest, PolkitIsAskedUnderTheActionPkexecPicks) {
  fs::path bin = dir_ / "bin";
  fs::create_directory(bin);
  // Imitates the action description pkaction prints. The path annotation has to equal helper_ for
  // the action to be chosen; one case names another path and expects the fallback action.
  const std::string describes_helper =
      "echo 'com.vexmora.flasher.write-card:'\n"
      "echo '  annotation:        org.freedesktop.policykit.exec.path -> " +
      helper_.string() +
      "'\necho '  annotation:        org.freedesktop.policykit.exec.argv1 -> --flash-helper'\n";
  struct Case {
    const char* what;
    std::string pkaction;  // shell lines; empty: no pkaction
    int pkcheck;           // its status; -1: no pkcheck
    PolkitAnswer answer;
    // The action id pkcheck must have been given; null where the arguments are not examined.
    const char* action;
  };
  // The pkcheck statuses map as 0 authorized, 1 not authorized, 2 authentication needed, and 127
  // unknown. Without pkaction the answer is unknown even though pkcheck would return 1, since the
  // action cannot be determined.
  const Case cases[] = {
      {"the installed action, password needed", describes_helper, 2,
       PolkitAnswer::kNeedsAuthentication, "com.vexmora.flasher.write-card"},
      {"the installed action, refused", describes_helper, 1, PolkitAnswer::kNotAuthorized,
       "com.vexmora.flasher.write-card"},
      {"kept from an earlier password", describes_helper, 0, PolkitAnswer::kAuthorized,
       "com.vexmora.flasher.write-card"},
      {"an action for another path",
       "echo '  annotation:        org.freedesktop.policykit.exec.path -> /usr/bin/other'\n", 1,
       PolkitAnswer::kNotAuthorized, "org.freedesktop.policykit.exec"},
      {"no such action", "echo 'No action with action id x' >&2\nexit 1\n", 2,
       PolkitAnswer::kNeedsAuthentication, "org.freedesktop.policykit.exec"},
      {"pkcheck fails", describes_helper, 127, PolkitAnswer::kUnknown, nullptr},
      {"no pkcheck", describes_helper, -1, PolkitAnswer::kUnknown, nullptr},
      {"no pkaction", "", 1, PolkitAnswer::kUnknown, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the last case left, so that an old tool or argument record cannot answer for
    // this one. Removing a file that is not there is no error.
    for (const char* tool : {"pkaction", "pkcheck", "pkcheck.args"}) fs::remove(bin / tool);
    if (!c.pkaction.empty()) write_script(bin / "pkaction", c.pkaction);
    if (c.pkcheck >= 0) {
      write_script(bin / "pkcheck",
                   "printf '%s\\0' \"$@\" > \"$0.args\"\nexit " + std::to_string(c.pkcheck) + "\n");
    }
    // The search path holds just bin, so the machine's own polkit tools are not consulted. 4242 is
    // merely a number to find again in the arguments.
    EXPECT_EQ(polkit_answer(helper_, "com.vexmora.flasher.write-card", 4242,
                            {.running_as_root = false, .search_path = bin.string()}),
              c.answer);
    if (c.action != nullptr) {
      // The match is exact, so an extra option allowing pkcheck to prompt the user would fail
      // here.
      EXPECT_THAT(read_args(bin / "pkcheck.args"),
                  ElementsAreArray({std::string("--action-id"), std::string(c.action),
                                    std::string("--process"), std::string("4242")}));
    }
  }
}

TEST(CurrentExe, IsThisTestBinary) {
  auto exe = current_exe();
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_TRUE(exe->is_absolute());
  // This ties the test to the name of the test binary; renaming that target means changing it here
  // too.
  EXPECT_EQ(exe->filename(), "platform_tests");
}

}  // namespace
}  // namespace vexmora
