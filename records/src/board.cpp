/*
 * Holds the fixed table of supported boards and answers questions from it. Lookup, the joined id
 * list and the JSON list all walk the same array, so a row added there shows up in each of them,
 * in table order. The rows are constants and nothing here changes them, so no call depends on an
 * earlier one.
 */
#include "vexmora/records/board.hpp"

#include <array>

namespace vexmora::records {
namespace {

// The columns are positional, and the three flags at the end are all bool, so swapping two of them
// still compiles. Keep the 28 in step with the rows: too many fail to compile, but too few leave
// blank rows at the end. Ids are unique, while the fifth column may repeat, as radxa-zero3 does
// for both ZERO 3 boards.
constexpr std::array<BoardRow, 28> kBoards{{
    {"rpi", "Raspberry Pi", "Raspberry Pi", "Pi 3, 4, 5 and Zero 2 W", "lite", true, false, true},
    {"orangepi5", "Orange Pi 5", "Orange Pi", "Rockchip RK3588S", "orangepi5", false, true, false},
    {"orangepi5-plus", "Orange Pi 5 Plus", "Orange Pi", "Rockchip RK3588", "orangepi5-plus", false,
     true, false},
    {"orangepi5pro", "Orange Pi 5 Pro", "Orange Pi", "Rockchip RK3588S", "orangepi5pro", true, true,
     false},
    {"orangepi5-max", "Orange Pi 5 Max", "Orange Pi", "Rockchip RK3588", "orangepi5-max", true,
     true, false},
    {"orangepi5-ultra", "Orange Pi 5 Ultra", "Orange Pi", "Rockchip RK3588", "orangepi5-ultra",
     true, true, false},
    {"orangepi3b", "Orange Pi 3B", "Orange Pi", "Rockchip RK3566", "orangepi3b", true, true, false},
    {"rock-5a", "Radxa ROCK 5A", "Radxa", "Rockchip RK3588S", "rock-5a", false, true, false},
    {"rock-5b", "Radxa ROCK 5B", "Radxa", "Rockchip RK3588", "rock-5b", false, true, false},
    {"rock-5b-plus", "Radxa ROCK 5B+", "Radxa", "Rockchip RK3588", "rock-5b-plus", true, true,
     false},
    {"rock-5c", "Radxa ROCK 5C", "Radxa", "Rockchip RK3588S", "rock-5c", true, true, false},
    {"rock-5t", "Radxa ROCK 5T", "Radxa", "Rockchip RK3588", "rock-5t", false, true, false},
    {"rock-5-itx", "Radxa ROCK 5 ITX", "Radxa", "Rockchip RK3588", "rock-5-itx", false, true,
     false},
    {"rock-3a", "Radxa ROCK 3A", "Radxa", "Rockchip RK3568", "rock-3a", false, true, false},
    {"rock-3c", "Radxa ROCK 3C", "Radxa", "Rockchip RK3566", "rock-3c", true, true, false},
    {"radxa-zero3w", "Radxa ZERO 3W", "Radxa", "Rockchip RK3566", "radxa-zero3", true, true, true},
    {"radxa-zero3e", "Radxa ZERO 3E", "Radxa", "Rockchip RK3566", "radxa-zero3", false, true,
     false},
    {"radxa-e52c", "Radxa E52C", "Radxa", "Rockchip RK3582", "radxa-e52c", false, true, false},
    {"radxa-e25", "Radxa E25", "Radxa", "Rockchip RK3568", "radxa-e25", false, true, false},
    {"bananapim7", "Banana Pi BPI-M7", "Banana Pi", "Rockchip RK3588", "bananapim7", true, true,
     false},
    {"bananapir2pro", "Banana Pi BPI-R2 Pro", "Banana Pi", "Rockchip RK3568", "bananapir2pro",
     false, true, false},
    {"bananapim5", "Banana Pi BPI-M5", "Banana Pi", "Amlogic S905X3", "bananapim5", false, true,
     false},
    {"bananapim2pro", "Banana Pi BPI-M2 Pro", "Banana Pi", "Amlogic S905X3", "bananapim2pro", true,
     true, false},
    {"bananapim2s", "Banana Pi BPI-M2S", "Banana Pi", "Amlogic A311D", "bananapim2s", false, true,
     false},
    {"bananapicm4io", "Banana Pi BPI-CM4 + IO board", "Banana Pi", "Amlogic A311D", "bananapicm4io",
     false, true, false},
    {"bananapim4zero", "Banana Pi BPI-M4 Zero", "Banana Pi", "Allwinner H618", "bananapim4zero",
     true, true, false},
    {"bananapim4berry", "Banana Pi BPI-M4 Berry", "Banana Pi", "Allwinner H618", "bananapim4berry",
     true, true, false},
    {"bananapim64", "Banana Pi BPI-M64", "Banana Pi", "Allwinner A64", "bananapim64", true, true,
     false},
}};

}  // namespace

std::span<const BoardRow> board_table() {
  // The array has static storage, so the span stays valid for the whole run.
  return kBoards;
}

std::optional<BoardRow> find_board(std::string_view id) {
  for (const BoardRow& row : kBoards) {
    // The whole id must match, case included: "rock-5b" does not find "rock-5b-plus", and "RPI"
    // finds nothing. The first match wins, so a duplicate id would hide the later row.
    if (row.id == id) return row;
  }
  return std::nullopt;
}

std::string board_ids_joined() {
  std::string out;
  for (const BoardRow& row : kBoards) {
    // The separator goes before every id but the first, giving "rpi|orangepi5|orangepi5-plus" and
    // so on, with none at either end. An id containing '|' would make the list ambiguous.
    if (!out.empty()) out += '|';
    out += row.id;
  }
  return out;
}

Board to_board(const BoardRow& row) {
  // Copies the row's texts into strings the Board owns. The fifth column is not passed on, so it
  // does not appear in what write_boards produces.
  return Board{.id = std::string(row.id),
               .name = std::string(row.name),
               .maker = std::string(row.maker),
               .detail = std::string(row.detail),
               .builtin_wifi = row.builtin_wifi,
               .beta = row.beta,
               .tested = row.tested};
}

std::string write_boards() {
  std::vector<Board> boards;
  // The final count is known, so the vector allocates once.
  boards.reserve(kBoards.size());
  for (const BoardRow& row : kBoards) boards.push_back(to_board(row));
  return json::write(boards);
}

}  // namespace vexmora::records
