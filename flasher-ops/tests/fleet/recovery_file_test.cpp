/*
 * Runs save_recovery_file against a fake save dialog and checks both ends: the request the dialog
 * gets, and the file, mode or error that comes out. Each test passes in a callback from
 * answering(), which logs the request in asked_ and returns a preset choice: a path, no path for a
 * cancel, or an error. The files to write lie in a temporary folder that is made before each test
 * and deleted after it, so no test sees another's files.
 */
#include "vexmora/flasher-ops/fleet/recovery_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "vexmora_test/files.hpp"
#include "vexmora_test/scoped_env.hpp"
#include "vexmora_test/temp_dir.hpp"

namespace vexmora {
namespace {

namespace fs = std::filesystem;

class RecoveryFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::files::make_temp_dir("recovery-file"); }
  void TearDown() override { fs::remove_all(dir_); }

  // A dialog that records what it was asked and answers with the given choice.
  SaveFileDialog answering(Result<std::optional<fs::path>> choice) {
    // Holds a copy of the choice but a pointer to the fixture, so the dialog must not outlive the
    // test.
    return [this, choice](const SaveFileRequest& r) {
      asked_.push_back(r);
      return choice;
    };
  }

  static unsigned mode(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    // Drops the file type bits but keeps setuid, setgid and sticky: a regular file's 0100600
    // becomes 0600.
    return st.st_mode & 07777;
  }

  fs::path dir_;
  std::vector<SaveFileRequest> asked_;
};

TEST_F(RecoveryFile, CancelWritesNothingAndTheDialogIsAskedAsIs) {
  for (std::string name : {"drone-recovery-key.txt", "drone-recovery-key", ""}) {
    // One fixture serves all three names, so without this the second pass would find two requests.
    asked_.clear();
    auto saved = save_recovery_file(answering(std::optional<fs::path>()), name, "key");
    ASSERT_TRUE(saved) << saved.error();
    // A cancel is a success holding false, not an error.
    EXPECT_FALSE(*saved);
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(asked_[0].default_name, name);
    ASSERT_EQ(asked_[0].filters.size(), 1u);
    EXPECT_EQ(asked_[0].filters[0].name, "Text");
    EXPECT_EQ(asked_[0].filters[0].extensions, std::vector<std::string>{"txt"});
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

// Not the application's working folder, where the dialog would open by itself.
TEST_F(RecoveryFile, TheDialogStartsInTheHomeFolder) {
  test::env::ScopedEnv env;
  // Set before the call, so the expected folder is known whatever account runs the test.
  env.set("HOME", dir_.string());
  ASSERT_TRUE(save_recovery_file(answering(std::optional<fs::path>()), "key.txt", "key"));
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].start_folder, dir_);
}

TEST_F(RecoveryFile, WritesTheTextAsItCameOwnerOnly) {
  struct Case {
    // The empty text must still produce a file, and "\r\n" and the two-byte é must come back byte
    // for byte.
    std::string contents;
  } cases[] = {{"Recovery key: 1234-5678\nHost: drone\n"}, {""}, {"a\r\nb\nc"}, {"caf\xC3\xA9"}};
  int n = 0;
  for (const auto& c : cases) {
    // A new name for each case, key0.txt to key3.txt, so the mode checked is that of a newly
    // created file.
    fs::path target = dir_ / ("key" + std::to_string(n++) + ".txt");
    auto saved =
        save_recovery_file(answering(std::optional<fs::path>(target)), "k.txt", c.contents);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(*saved);
    EXPECT_EQ(test::files::read_text(target), c.contents);
    EXPECT_EQ(mode(target), 0600u);
  }
}

TEST_F(RecoveryFile, AnExistingFileIsEmptiedReusedAndClosedToOthers) {
  fs::path target = dir_ / "old.txt";
  // Longer than the 7 bytes of "new key", so a missing truncation would leave a visible tail. The
  // unnamed stream closes at the end of the statement, which puts the text on disk before the
  // save.
  std::ofstream(target) << "a much longer text than the key that replaces it\n";
  ::chmod(target.c_str(), 0644);
  struct stat before{};
  ::stat(target.c_str(), &before);

  auto saved = save_recovery_file(answering(std::optional<fs::path>(target)), "k.txt", "new key");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(*saved);
  EXPECT_EQ(test::files::read_text(target), "new key");
  struct stat after{};
  ::stat(target.c_str(), &after);
  // The same inode shows the file was written in place, not swapped for a new one. Its mode then
  // has to be tightened explicitly, since the mode given to open() counts only on creation.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(mode(target), 0600u);
}

TEST_F(RecoveryFile, FailuresNameThePathAndTheCause) {
  struct Case {
    fs::path target;
    // The whole message, with the system's text and errno number: 2 for a missing parent folder,
    // which is not created, and 21 for a target that is a folder.
    std::string error;
  } cases[] = {
      {dir_ / "missing" / "k.txt", "could not write " + (dir_ / "missing" / "k.txt").string() +
                                       ": No such file or directory (os error 2)"},
      {dir_, "could not write " + dir_.string() + ": Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto saved = save_recovery_file(answering(std::optional<fs::path>(c.target)), "k.txt", "key");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.error);
  }

  // The dialog's own error comes through without the "could not write" prefix, as there is no path
  // to name.
  auto closed = save_recovery_file(answering(fail(kDialogChannelClosed)), "k.txt", "key");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "channel closed");
}

}  // namespace
}  // namespace vexmora
