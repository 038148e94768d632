/*
 * Exercises the choice, checking and cleaning up of folders that only the current user can reach,
 * and the exclusive creation of files in them. The fixture gives each test its own tree with a
 * runtime folder and a temp base, which are passed in as roots instead of being read from the
 * environment. The caller keeps the remembered temp folder and hands it to each lookup, so one
 * test can follow it across several calls. Only the last test goes through the real environment,
 * and it does so in a forked child to leave this process unchanged.
 */
#include "vexmora/platform/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "private_dir_internal.hpp"
#include "vexmora_test/file_size_limit.hpp"
#include "vexmora_test/files.hpp"
#include "vexmora_test/root.hpp"
#include "vexmora_test/temp_dir.hpp"

namespace vexmora {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

constexpr uid_t kNobody = 65534;

// Uses lstat, so a symbolic link would show its own mode and not its target's. The mask drops the
// file type but keeps the sticky and set-id bits, so 01777 stays distinct from 0777.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

using test::files::read_text;

class PrivateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::files::make_temp_dir("vexmora-private");
    runtime_ = root_ / "runtime";
    temp_ = root_ / "tmp";
    // The mode a new folder gets depends on the umask, so the runtime folder is set to 0700
    // explicitly; with any wider mode the lookup would refuse it.
    fs::create_directory(runtime_);
    fs::create_directory(temp_);
    ::chmod(runtime_.c_str(), 0700);
  }
  void TearDown() override { fs::remove_all(root_); }

  PrivateDirRoots roots() const { return {.runtime_dir = runtime_, .temp_base = temp_}; }

  fs::path root_, runtime_, temp_;
};

TEST_F(PrivateDirTest, RuntimeFolderIsUsedWhenItIsOurs) {
  std::optional<fs::path> remembered;
  auto dir = resolve_private_dir(roots(), remembered);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, runtime_ / "vexmora-flasher");
  EXPECT_EQ(mode_of(*dir), 0700u);
  // Only a temp folder is remembered. The runtime one has a fixed name and is found again without
  // help.
  EXPECT_FALSE(remembered);
  // An existing private folder is fine.
  auto again = resolve_private_dir(roots(), remembered);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *dir);
}

TEST_F(PrivateDirTest, UnusableRuntimeFolderFallsBackToOneFreshTempFolder) {
  VEXMORA_NEEDS_ROOT("a folder of another user (chown)");
  fs::path open_runtime = root_ / "open";
  fs::create_directory(open_runtime);
  ::chmod(open_runtime.c_str(), 0755);
  fs::path foreign_runtime = root_ / "foreign";
  fs::create_directory(foreign_runtime);
  ::chmod(foreign_runtime.c_str(), 0700);
  ASSERT_EQ(::chown(foreign_runtime.c_str(), kNobody, kNobody), 0);
  fs::create_directory_symlink(runtime_, root_ / "link");

  // One entry for each reason to turn a runtime folder down: not given, relative, missing, mode
  // 0755, another owner, and a link to a folder that would itself pass.
  const std::optional<fs::path> runtimes[] = {std::nullopt,      fs::path("relative/run"),
                                              root_ / "missing", open_runtime,
                                              foreign_runtime,   root_ / "link"};
  for (const auto& runtime : runtimes) {
    std::optional<fs::path> remembered;
    PrivateDirRoots r{.runtime_dir = runtime, .temp_base = temp_};
    auto dir = resolve_private_dir(r, remembered);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(dir->parent_path(), temp_);
    EXPECT_THAT(dir->filename().string(), StartsWith("vexmora-flasher-"));
    // The six X stand for the random ending, so the name must be 16 + 6 = 22 characters long.
    EXPECT_EQ(dir->filename().string().size(), std::string("vexmora-flasher-XXXXXX").size());
    EXPECT_EQ(mode_of(*dir), 0700u);
    ASSERT_EQ(remembered, *dir);

    // Remembered for later calls; made anew once a cleaner removed it.
    auto again = resolve_private_dir(r, remembered);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *dir);
    fs::remove(*dir);
    // The remembered path no longer exists here, so the lookup has to make a new folder and must
    // not return the stale path.
    auto fresh = resolve_private_dir(r, remembered);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_NE(*fresh, *dir);
    EXPECT_TRUE(fs::is_directory(*fresh));
  }
  // The link case pointed at runtime_, so a folder here would mean that the link had been
  // followed.
  EXPECT_FALSE(fs::exists(runtime_ / "vexmora-flasher"));
}

TEST_F(PrivateDirTest, FoldersThatAreNotPrivateAreRefused) {
  VEXMORA_NEEDS_ROOT("a folder of another user (chown)");
  fs::path dir = runtime_ / "vexmora-flasher";
  fs::path elsewhere = root_ / "elsewhere";
  fs::create_directory(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);

  struct Case {
    const char* name;
    // Makes the unfit entry at dir; the lambdas hold references to the paths above and run only
    // inside the loop.
    std::function<void()> make;
    std::string reason;
  };
  const Case cases[] = {
      {"symlink to a private folder", [&] { fs::create_directory_symlink(elsewhere, dir); },
       " is a symbolic link"},
      {"dangling symlink", [&] { fs::create_symlink(root_ / "nowhere", dir); },
       " is a symbolic link"},
      {"regular file", [&] { std::ofstream(dir) << "x"; }, " is not a folder"},
      {"group-readable",
       [&] {
         fs::create_directory(dir);
         ::chmod(dir.c_str(), 0750);
       },
       " can be reached by other users (mode 0750)"},
      {"world-writable sticky",
       [&] {
         fs::create_directory(dir);
         ::chmod(dir.c_str(), 01777);
       },
       " can be reached by other users (mode 1777)"},
      {"another owner",
       [&] {
         fs::create_directory(dir);
         ::chmod(dir.c_str(), 0700);
         // A failed ASSERT leaves only this lambda, not the test; the loop would go on with a
         // folder that is still ours.
         ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
       },
       " belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the entry of the previous case. For a link this removes the link alone, so elsewhere
    // survives to be checked at the end.
    fs::remove_all(dir);
    c.make();
    std::optional<fs::path> remembered;
    auto r = resolve_private_dir(roots(), remembered);
    // There is no fallback here: an unfit entry inside a usable runtime folder is an error,
    // whereas an unusable runtime folder leads to the temp base.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), dir.string() + c.reason);
    EXPECT_FALSE(ensure_private_dir(dir));
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // A remembered temp folder that became reachable by others is refused too.
  std::optional<fs::path> remembered;
  // With no runtime folder given, the lookup goes straight to the temp base.
  PrivateDirRoots r{.temp_base = temp_};
  auto made = resolve_private_dir(r, remembered);
  ASSERT_TRUE(made) << made.error();
  ::chmod(made->c_str(), 0755);
  auto later = resolve_private_dir(r, remembered);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), made->string() + " can be reached by other users (mode 0755)");
}

TEST_F(PrivateDirTest, TempBaseThatCannotHoldAFolder) {
  std::optional<fs::path> remembered;
  auto r = resolve_private_dir({.temp_base = root_ / "missing"}, remembered);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST_F(PrivateDirTest, PrivateFilesAreCreatedExclusivelyWithMode0600) {
  ::umask(0);  // the mode must not depend on a permissive umask
  // With a umask of 0 the file gets exactly the mode asked for at creation, so a request for 0666
  // would show up below. The umask belongs to the whole process, hence the second call that sets
  // it to 022.
  ASSERT_TRUE(create_private_file(runtime_, "secret.b64", "c2VjcmV0").has_value());
  EXPECT_EQ(read_text(runtime_ / "secret.b64"), "c2VjcmV0");
  EXPECT_EQ(mode_of(runtime_ / "secret.b64"), 0600u);
  ASSERT_TRUE(create_private_file(runtime_, "empty.jsonl", "").has_value());
  EXPECT_EQ(fs::file_size(runtime_ / "empty.jsonl"), 0u);
  ::umask(022);

  // An existing file is neither truncated nor reused.
  auto again = create_private_file(runtime_, "secret.b64", "other");
  ASSERT_FALSE(again);
  // The step tells a file that could not be made from one that could not be filled; here nothing
  // was written at all.
  EXPECT_EQ(again.error().step, PrivateFileStep::Create);
  EXPECT_EQ(again.error().cause, "File exists (os error 17)");
  EXPECT_EQ(read_text(runtime_ / "secret.b64"), "c2VjcmV0");

  // A link planted at the name is not followed, whether its target exists or not.
  fs::path target = root_ / "target";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, runtime_ / "planted");
  fs::create_symlink(root_ / "would-be-made", runtime_ / "dangling");
  for (const char* name : {"planted", "dangling"}) {
    auto r = create_private_file(runtime_, name, "secret");
    ASSERT_FALSE(r) << name;
    // Exclusive creation fails on any existing entry, a dangling link included, so the missing
    // target is not made either.
    EXPECT_EQ(r.error().step, PrivateFileStep::Create);
  }
  EXPECT_EQ(read_text(target), "keep");
  EXPECT_FALSE(fs::exists(root_ / "would-be-made"));

  // Names that would leave the folder, and a folder that is a link.
  for (const char* name : {"../escape", "", ".."}) {
    auto r = create_private_file(runtime_, name, "x");
    ASSERT_FALSE(r) << name;
    // Such names are turned down as invalid arguments, which differs from the "File exists" that a
    // taken name gives.
    EXPECT_EQ(r.error().cause, "Invalid argument (os error 22)");
  }
  EXPECT_FALSE(fs::exists(root_ / "escape"));
  fs::create_directory_symlink(runtime_, root_ / "dirlink");
  EXPECT_FALSE(create_private_file(root_ / "dirlink", "via-link", "x").has_value());
  EXPECT_FALSE(fs::exists(runtime_ / "via-link"));
}

TEST_F(PrivateDirTest, FileThatCannotBeWrittenWholeIsRemoved) {
  // A file size limit makes the kernel refuse the rest of the write.
  auto r = test::files::with_file_size_limit(
      4, [&] { return create_private_file(runtime_, "partial.b64", "0123456789"); });

  ASSERT_FALSE(r);
  // The file was created before the limit of 4 stopped its 10 bytes, so the failure belongs to the
  // Write step and the partial file has to be taken away again.
  EXPECT_EQ(r.error().step, PrivateFileStep::Write);
  EXPECT_EQ(r.error().cause, "File too large (os error 27)");
  EXPECT_FALSE(fs::exists(runtime_ / "partial.b64"));
}

// Stale folders of earlier runs go at start; anything that may still be in use or is not ours
// stays.
TEST_F(PrivateDirTest, StaleEmptyTempFoldersOfOursAreCleared) {
  const std::time_t now = std::time(nullptr);
  // 25 hours, one hour past the one-day limit, so a slow test run cannot tip the result.
  const std::time_t old = now - 25 * 60 * 60;
  struct Entry {
    const char* name;
    mode_t mode;
    std::time_t changed;
    bool with_file;
    bool removed;
  };
  const Entry entries[] = {
      {"vexmora-flasher-aaaaaa", 0700, old, false, true},
      {"vexmora-flasher-bbbbbb", 0700, now - 60, false, false},  // younger than a day
      {"vexmora-flasher-cccccc", 0700, old, true, false},        // still holds a file
      {"vexmora-flasher-dddddd", 0755, old, false, false},       // not a private folder
      {"vexmora-flasher-eeeee", 0700, old, false, false},        // not a mkdtemp name
      {"other-flasher-ffffff", 0700, old, false, false},
  };
  for (const Entry& e : entries) {
    const fs::path dir = temp_ / e.name;
    fs::create_directory(dir);
    if (e.with_file) std::ofstream(dir / "provision.b64") << "x";
    ::chmod(dir.c_str(), e.mode);
    // The times are set last because adding a file to the folder would move its modification time
    // back to the present.
    const struct timespec times[2] = {{e.changed, 0}, {e.changed, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
  }
  // The name fits the pattern and the target is stale, but the entry itself is a link and must be
  // left alone.
  fs::create_directory_symlink(temp_ / "vexmora-flasher-aaaaaa", temp_ / "vexmora-flasher-gggggg");
  EXPECT_EQ(clear_stale_private_dirs(temp_, now), 1);
  for (const Entry& e : entries) EXPECT_EQ(fs::exists(temp_ / e.name), !e.removed) << e.name;
  // The link's target has just been removed, so fs::exists would follow it and say false;
  // is_symlink looks at the link itself.
  EXPECT_TRUE(fs::is_symlink(temp_ / "vexmora-flasher-gggggg"));
}

// A process without a runtime folder leaves no empty folder of its own behind, however it ends.
TEST_F(PrivateDirTest, ProcessRemovesItsEmptyTempFolderBeforeItEnds) {
  for (bool leave_file : {false, true}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The environment is changed only in the child. It leaves through _Exit, which runs no exit
    // handlers, so the removal has to be called by hand, and neither the test framework nor the
    // parent's buffered output is finished twice.
    if (child == 0) {
      ::unsetenv("XDG_RUNTIME_DIR");
      ::setenv("TMPDIR", temp_.c_str(), 1);
      auto dir = private_temp_dir();
      if (!dir) std::_Exit(2);
      // The temporary stream closes at the end of this statement, so the file is on disk before
      // the removal is tried.
      if (leave_file) std::ofstream(*dir / "progress.jsonl") << "{}";
      remove_private_temp_dir();
      std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    int left = 0;
    // Counts what the child left and empties the base, so that the second pass starts from
    // nothing.
    for (const auto& entry : fs::directory_iterator(temp_)) {
      ++left;
      fs::remove_all(entry.path());
    }
    EXPECT_EQ(left, leave_file ? 1 : 0);
  }
}

}  // namespace
}  // namespace vexmora
