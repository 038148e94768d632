/*
 * Checks the desktop entry that starts the application at login, using the real tools
 * desktop-file-validate and gio. The fixture points XDG_CONFIG_HOME into a temporary folder, so
 * the entry is written there. recorder() puts a small script in the program's place, and launch()
 * starts the entry and reads back what that script was given. The tests cover enabling and
 * disabling, awkward characters, the running executable's own path, and error messages.
 */
#include "vexmora/platform/autostart.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vexmora/base/identity.hpp"
#include "vexmora_test/files.hpp"
#include "vexmora_test/scoped_env.hpp"
#include "vexmora_test/shell.hpp"
#include "vexmora_test/temp_dir.hpp"
#include "vexmora_test/wait.hpp"

using namespace vexmora;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

using test::files::read_text;

using test::shell::run;

// Inside single quotes the shell treats every character literally except the quote itself, which
// is written by closing, escaping and reopening: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::files::make_temp_dir("vexmora-autostart");
    // The folder is not created here, so enabling has to make it along with its autostart folder.
    config_home_.emplace("XDG_CONFIG_HOME", (dir_ / "config").string());
  }
  void TearDown() override {
    // The override goes before the folder it points into is removed.
    config_home_.reset();
    fs::remove_all(dir_);
  }
  fs::path entry() const {
    return dir_ / "config" / "autostart" / (std::string(kAppIdentifier) + ".desktop");
  }

  // A stand-in program that writes its name and arguments, one per line, to `out`.
  fs::path recorder(const fs::path& folder) const {
    fs::create_directories(folder);
    fs::path exe = folder / "vexmora-flasher";
    const std::string to = shell_quote(out().string());
    // The script writes to a temporary name and then renames it. launch() waits only for the final
    // name to exist, so it never reads a half-written file.
    test::files::write_executable(exe,
                                  "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > " + to +
                                      ".tmp && mv " + to + ".tmp " + to + "\n",
                                  fs::perms(0755));
    return exe;
  }
  fs::path out() const { return dir_ / "launched"; }

  // Starts the entry the way a desktop does and gives what the program was started with.
  std::vector<std::string> launch() const {
    // No display or session bus: the launch must not reach this machine's desktop.
    fs::create_directories(dir_ / "home");
    auto [status, output] =
        run("env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME=" +
            shell_quote((dir_ / "home").string()) +
            " XDG_CACHE_HOME=" + shell_quote((dir_ / "home/cache").string()) +
            " XDG_DATA_HOME=" + shell_quote((dir_ / "home/data").string()) + " gio launch " +
            shell_quote(entry().string()));
    EXPECT_EQ(status, 0) << output;
    // gio launch can return before the started program has done its work, so the recorded file has
    // to be waited for.
    EXPECT_TRUE(test::wait::wait_until([&] { return fs::exists(out()); }));
    std::vector<std::string> lines;
    std::stringstream ss(read_text(out()));
    // Every argument ends with a newline, so an empty one shows up as an empty line and is kept.
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    // Removed so that a later launch waits for its own result and does not read this one.
    fs::remove(out());
    return lines;
  }

  fs::path dir_;
  std::optional<test::env::ScopedEnv> config_home_;
};

}  // namespace

TEST_F(AutostartTest, EntryIsValidAndStartsTheProgramInTheBackground) {
  fs::path exe = recorder(dir_ / "bin");
  Autostart autostart(kAppIdentifier, kProductName, exe, {"--background"});
  ASSERT_EQ(autostart.entry_path(), entry());
  // Compared with false and not merely negated, because the result may also hold an error, which
  // must fail the check.
  ASSERT_EQ(autostart.is_enabled(), false);

  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  std::string text = read_text(entry());
  EXPECT_THAT(text, HasSubstr("\nExec=" + exe.string() + " --background\n"));
  EXPECT_THAT(text, HasSubstr("\nName=Vexmora Flasher\n"));
  auto [status, output] = run("desktop-file-validate " + shell_quote(entry().string()));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output, "");
  EXPECT_EQ(launch(), (std::vector<std::string>{exe.string(), "--background"}));

  // Enabling again rewrites the same entry; nothing else is left in the folder.
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(read_text(entry()), text);
  EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), fs::directory_iterator()),
            1);
  struct stat st{};
  ASSERT_EQ(::stat(entry().c_str(), &st), 0);
  // The owner may write and everyone may read; the entry needs no execute bit.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(autostart.is_enabled(), false);
  // Disabling what is already disabled counts as success.
  EXPECT_TRUE(autostart.disable());
}

TEST_F(AutostartTest, ReservedCharactersInPathAndArgumentsSurviveTheLaunch) {
  // The folder name gathers characters that mean something to a shell or in an Exec line. A
  // percent sign is left out, as the program's path may not contain one.
  fs::path exe = recorder(dir_ / "My Apps $HOME 'q' \"dq\" back\\slash `x` (1); ~&|<>*?#");
  // The empty string has to arrive as an argument of its own, and "50%" must not be read as the
  // start of a field code.
  const std::vector<std::string> args = {"--background", "two words", "50%", "",
                                         "a=b",          "tab\there"};
  Autostart autostart(kAppIdentifier, kProductName, exe, args);
  ASSERT_TRUE(autostart.enable());
  auto [status, output] = run("desktop-file-validate " + shell_quote(entry().string()));
  EXPECT_EQ(status, 0) << output << read_text(entry());
  std::vector<std::string> expected = {exe.string()};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(launch(), expected) << read_text(entry());
}

TEST_F(AutostartTest, ThisApplicationUsesTheRunningExecutable) {
  auto autostart = Autostart::for_this_application({"--background"});
  ASSERT_TRUE(autostart.enable());
  // The expected path goes through the same quoting function as the entry, since the test binary
  // may lie in a folder whose name needs quotes.
  EXPECT_THAT(
      read_text(entry()),
      HasSubstr("\nExec=" + desktop_exec_argument(fs::read_symlink("/proc/self/exe").string()) +
                " --background\n"));
}

TEST_F(AutostartTest, FailuresNameTheFileAndTheCause) {
  fs::path exe = recorder(dir_ / "bin");
  // A regular file in the folder's place fails with error 20 for every user, whereas missing
  // permissions would not stop root.
  std::ofstream(dir_ / "plain") << "a file where a folder should be";
  ::setenv("XDG_CONFIG_HOME", (dir_ / "plain").c_str(), 1);
  Autostart autostart(kAppIdentifier, kProductName, exe, {"--background"});
  auto enabled = autostart.enable();
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error(),
            fmt::format("Failed to create {}/plain/autostart: Not a directory (os error 20)",
                        dir_.string()));
  auto state = autostart.is_enabled();
  // When the folder cannot be examined the answer is an error, not "disabled".
  ASSERT_FALSE(state);
  EXPECT_THAT(state.error(), HasSubstr("Not a directory (os error 20)"));

  // The escape ends before the "n", which is no hex digit, so the name holds the single byte 1.
  Autostart odd(kAppIdentifier, kProductName, dir_ / "bad\x01name", {"--background"});
  ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  auto refused = odd.enable();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("control character"));
  // A refused path must leave no entry behind, not even a partial one.
  EXPECT_FALSE(fs::exists(entry()));

  Autostart percent(kAppIdentifier, kProductName, dir_ / "100% done" / "app", {"--background"});
  refused = percent.enable();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("holds a \"%\""));
  EXPECT_FALSE(fs::exists(entry()));

  ::unsetenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // Copied, because the pointer from getenv() need not stay valid once the variable is removed.
  std::string saved_home = home ? home : "";
  ::unsetenv("HOME");
  // The same object was used with another folder above, so this also shows that the environment is
  // read on each call. HOME is put back before the assertions, as a failed one would leave the
  // test early.
  auto none = autostart.enable();
  if (!saved_home.empty()) ::setenv("HOME", saved_home.c_str(), 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "This system has no configuration directory");
}
