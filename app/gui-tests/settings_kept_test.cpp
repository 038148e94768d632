#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "harness.hpp"
#include "page_call.hpp"
#include "vexmora/app/compiled_config.hpp"
#include "vexmora/app/startup.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora/flasher-ops/shell/settings_store.hpp"

namespace vexmora::app {
namespace {

namespace fs = std::filesystem;
using test::gui::with_application;
using test::page::call;

std::string read_file(const fs::path& path) {
  return read_file_text(path).value_or(std::string());
}

// A hand-edited settings.json that no longer reads: the page still gets the defaults, the
// notice it asks for right after says where the old file was kept, before any change, and its
// first change replaces the file without dropping or copying it again.
TEST(SettingsThroughTheApplication, UnreadableFileIsToldBeforeTheFirstChange) {
  const fs::path folder = fs::path(std::getenv("XDG_CONFIG_HOME")) / "com.vexmora.flasher";
  fs::create_directories(folder);
  const std::string old = "\xEF\xBB\xBF{\"ssid\":\"Hangar\",\"wifiPassword\":\"pw\",\"noWifi\":1}";
  std::ofstream(folder / "settings.json", std::ios::binary) << old;

  std::string read, notice, updated, later;
  with_application([&](desktop::AppHandle app) {
    read = call(app, "read_settings", "{}");
    notice = call(app, "settings_notice", "{}");
    updated = call(app, "update_settings", R"({"patch":{"board":"rpi4"}})");
    later = call(app, "settings_notice", "{}");
  });

  EXPECT_NE(read.find(R"("ssid":null)"), std::string::npos) << read;
  EXPECT_NE(updated.find(R"("board":"rpi4")"), std::string::npos) << updated;
  int kept = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.path().filename().string().starts_with("settings.json.unreadable-")) continue;
    ++kept;
    EXPECT_EQ(read_file(entry.path()), old);
    EXPECT_EQ(notice, "1" + desktop::json_quote("Earlier settings could not be read; they were "
                                                "kept in " +
                                                entry.path().string() + "."));
  }
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(later, "1null");
}

}  // namespace
}  // namespace vexmora::app
