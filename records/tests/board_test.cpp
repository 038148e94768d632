/*
 * Checks the board table through its JSON form and through lookups by id. The JSON is parsed to
 * count entries and fields, but also compared as raw text, because parsing would lose the field
 * order.
 */
#include "vexmora/records/board.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace vexmora::records {
namespace {

TEST(Boards, TableAsThePageSeesIt) {
  json::Parsed<json::Value> list = json::parse(write_boards());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 28u);
  const std::string first =
      R"([{"id":"rpi","name":"Raspberry Pi","maker":"Raspberry Pi",)"
      R"("detail":"Pi 3, 4, 5 and Zero 2 W","builtinWifi":true,"beta":false,"tested":true},)";
  EXPECT_EQ(write_boards().substr(0, first.size()), first);
  // A set drops repeats, so 28 ids from 28 entries means none is used twice.
  std::set<std::string> ids;
  for (const auto& board : *list) {
    EXPECT_EQ(board.size(), 7u);
    EXPECT_FALSE(board.contains("releaseSlug"));
    ids.insert(board["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 28u);
  // The slug of rpi is "lite", so this catches a slug written under some other field name.
  EXPECT_EQ(write_boards().find("lite"), std::string::npos);
  EXPECT_EQ(list->back()["id"], "bananapim64");

  auto zero3w = find_board("radxa-zero3w");
  ASSERT_TRUE(zero3w);
  EXPECT_TRUE(zero3w->builtin_wifi && zero3w->beta && zero3w->tested);
  EXPECT_EQ(zero3w->release_slug, "radxa-zero3");
  EXPECT_EQ(find_board("radxa-zero3e")->release_slug, "radxa-zero3");
  EXPECT_EQ(find_board("rpi")->release_slug, "lite");
  EXPECT_FALSE(find_board("rpi")->beta);
  // Lookup is case-sensitive.
  EXPECT_FALSE(find_board("RPI"));
  EXPECT_FALSE(find_board(""));
  const std::string joined = board_ids_joined();
  EXPECT_EQ(joined.substr(0, 30), "rpi|orangepi5|orangepi5-plus|o");
  // 28 ids need 27 separators.
  EXPECT_EQ(std::count(joined.begin(), joined.end(), '|'), 27);
}

}  // namespace
}  // namespace vexmora::records
