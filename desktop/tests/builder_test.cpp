/*
 * Checks two start-up pieces of the desktop program: that managing the same type twice ends it,
 * and that the autostart manager writes, replaces and removes its desktop entry. The autostart
 * tests share a fixture that points XDG_CONFIG_HOME at a temporary folder, so the real user's
 * entries are left alone. They drive the manager through its calls and then look at the file or
 * the error text.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/desktop/app.hpp"
#include "vexmora/desktop/plugins.hpp"
#include "vexmora/platform/autostart.hpp"

#include "vexmora_test/scoped_env.hpp"
#include "vexmora_test/temp_dir.hpp"

namespace vexmora::desktop {
namespace {

struct Counter {
  int value = 0;
};

// The death test runs its block in a child process, so the exit with code 101 is seen from outside
// and the other tests go on.
TEST(BuilderDeathTest, ManagingOneTypeTwiceStopsTheProgram) {
  EXPECT_EXIT(
      {
        Builder builder;
        builder.manage<Counter>().manage<Counter>();
      },
      testing::ExitedWithCode(101), "already managed");
}

class Autostart : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::files::make_temp_dir("vexmora-autostart");
    ASSERT_FALSE(dir_.empty());
    config_home_.emplace("XDG_CONFIG_HOME", dir_.string());
  }
  void TearDown() override {
    // The variable is restored first, so it does not name a folder already removed.
    config_home_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::optional<test::env::ScopedEnv> config_home_;
};

TEST_F(Autostart, EnableWritesAnEntryThatStartsThisProgramInTheBackground) {
  plugins::AutostartManager manager("com.vexmora.flasher", "Vexmora Flasher", {"--background"});
  ASSERT_EQ(manager.is_enabled(), false);
  ASSERT_TRUE(manager.disable().has_value());  // nothing to remove is fine
  ASSERT_TRUE(manager.enable().has_value());
  EXPECT_EQ(manager.is_enabled(), true);

  auto entry = dir_ / "autostart" / "com.vexmora.flasher.desktop";
  // An unreadable entry becomes empty text, and the checks below then fail and print it.
  const std::string text = read_file_text(entry).value_or(std::string());
  auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
  EXPECT_NE(text.find("\nName=Vexmora Flasher\n"), std::string::npos);
  EXPECT_NE(text.find("Exec=" + desktop_exec_argument(exe) + " --background\n"), std::string::npos)
      << text;

  ASSERT_TRUE(manager.enable().has_value());  // enabling again replaces the entry
  ASSERT_TRUE(manager.disable().has_value());
  EXPECT_EQ(manager.is_enabled(), false);
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(Autostart, FailuresAreTexts) {
  // A file where the autostart folder should be.
  std::ofstream(dir_ / "autostart") << "x";
  plugins::AutostartManager manager("com.vexmora.flasher", "Vexmora Flasher", {"--background"});
  auto enabled = manager.enable();
  ASSERT_FALSE(enabled.has_value());
  // The folder cannot be made where a file has its name, and the system's error number must reach
  // the text.
  EXPECT_NE(enabled.error().find("(os error "), std::string::npos) << enabled.error();
}

}  // namespace
}  // namespace vexmora::desktop
