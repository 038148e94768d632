#include "vexmora/flasher-ops/event_log.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "vexmora_test/files.hpp"
#include "vexmora_test/temp_dir.hpp"

using namespace vexmora;
namespace fs = std::filesystem;

namespace {

TEST(EventLog, MarkLogSentWritesTheLogSize) {
  const fs::path root = test_files::make_temp_dir("vx-log");
  const fs::path folder = root / "state" / "app";

  mark_log_sent(folder);  // no folder yet, no log: made, and nothing counts as sent
  EXPECT_EQ(test_files::read_text(folder / "events.sent"), "0");

  std::ofstream(folder / "events.jsonl", std::ios::binary) << std::string(12345, 'e');
  mark_log_sent(folder);
  EXPECT_EQ(test_files::read_text(folder / "events.sent"), "12345");

  // A folder that cannot be made, or a mark that cannot be written, is no failure.
  std::ofstream(root / "file") << "x";
  mark_log_sent(root / "file" / "app");
  fs::create_directories(root / "ro" / "events.sent");
  mark_log_sent(root / "ro");
  EXPECT_TRUE(fs::is_directory(root / "ro" / "events.sent"));
  fs::remove_all(root);
}

}  // namespace
