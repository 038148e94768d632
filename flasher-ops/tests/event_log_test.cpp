#include "vexmora/flasher-ops/event_log.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

using namespace vexmora;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EventLog, MarkLogSentWritesTheLogSize) {
  char tmpl[] = "/tmp/vx-log-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  const fs::path folder = root / "state" / "app";

  mark_log_sent(folder);  // no folder yet, no log: made, and nothing counts as sent
  EXPECT_EQ(slurp(folder / "events.sent"), "0");

  std::ofstream(folder / "events.jsonl", std::ios::binary) << std::string(12345, 'e');
  mark_log_sent(folder);
  EXPECT_EQ(slurp(folder / "events.sent"), "12345");

  // A folder that cannot be made, or a mark that cannot be written, is no failure.
  std::ofstream(root / "file") << "x";
  mark_log_sent(root / "file" / "app");
  fs::create_directories(root / "ro" / "events.sent");
  mark_log_sent(root / "ro");
  EXPECT_TRUE(fs::is_directory(root / "ro" / "events.sent"));
  fs::remove_all(root);
}

}  // namespace
