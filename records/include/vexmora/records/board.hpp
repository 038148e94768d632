#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vexmora/records/record.hpp"

namespace vexmora::records {

// One row of the board table. `release_slug` names the board's folder on the release server and
// never reaches the page.
struct BoardRow {
  std::string_view id;
  std::string_view name;
  std::string_view maker;
  std::string_view detail;
  std::string_view release_slug;
  bool builtin_wifi;
  bool beta;
  bool tested;
};

// A board as the page sees it.
struct Board {
  std::string id;
  std::string name;
  std::string maker;
  std::string detail;
  bool builtin_wifi = false;
  bool beta = false;
  bool tested = false;
  bool operator==(const Board&) const = default;

  static void describe(json::Fields<Board>& f) {
    f.name("Board");
    f("id", &Board::id);
    f("name", &Board::name);
    f("maker", &Board::maker);
    f("detail", &Board::detail);
    f("builtinWifi", &Board::builtin_wifi);
    f("beta", &Board::beta);
    f("tested", &Board::tested);
  }
};

// The 28 boards, in the picker's order.
std::span<const BoardRow> board_table();

// Exact, case-sensitive lookup by id.
std::optional<BoardRow> find_board(std::string_view id);

// Every id joined by "|", for the unknown-board message.
std::string board_ids_joined();

Board to_board(const BoardRow& row);

// The list_boards answer: every row as a Board, in table order.
std::string write_boards();

}  // namespace vexmora::records
