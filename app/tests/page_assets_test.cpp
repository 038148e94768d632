/*
 * Compares the asset table compiled into the program with the page build on disk, then checks how
 * request paths are resolved to its entries. The first test proves that both hold the same files
 * with the same bytes, so the later ones can look at the table alone. File names in the build
 * carry an eight-character suffix that may change, so the tests find them by pattern through
 * first_key. The last test sends paths through serve_asset and expects an answer for each, the
 * entry document where no file matches.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "vexmora/desktop/assets.hpp"
#include "vexmora/records/board.hpp"
#include "vexmora/ui/page_assets.hpp"

#include "vexmora_test/files.hpp"

namespace vexmora::app {
namespace {

namespace fs = std::filesystem;
using desktop::BrotliAssetTable;
using desktop::serve_asset;
using test::files::read_text;

const BrotliAssetTable& table() {
  static const BrotliAssetTable t(ui::page_asset_entries());
  return t;
}

// The pattern must match the whole key, and the first match in table order wins. No match gives an
// empty string, which callers test for before relying on the key.
std::string first_key(const std::string& pattern) {
  std::regex re(pattern);
  for (const auto& e : table().entries())
    if (std::regex_match(std::string(e.key), re)) return std::string(e.key);
  return {};
}

TEST(PageAssets, EveryFileOfThePageBuildIsInTheTableUnchanged) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(VEXMORA_PAGE_DIST)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::string key = "/" + fs::relative(entry.path(), VEXMORA_PAGE_DIST).generic_string();
    auto bytes = table().get(key);
    ASSERT_TRUE(bytes.has_value()) << key;
    EXPECT_EQ(*bytes, read_text(entry.path())) << key;
  }
  // Each file was found above, so equal counts mean the table holds nothing beyond the build.
  EXPECT_EQ(files, table().entries().size());
  // Entry document, bundle, style sheet, five fonts, 28 photos, logo, page icon.
  EXPECT_EQ(files, 38u);
  // Strictly ascending keys also rule out duplicates, which the count alone would not show.
  for (std::size_t i = 1; i < table().entries().size(); ++i)
    EXPECT_LT(table().entries()[i - 1].key, table().entries()[i].key);
}

TEST(PageAssets, FileSetOfThePage) {
  // "-wght" must follow the subset directly, so "latin" cannot be satisfied by the latin-ext file.
  for (const char* subset : {"latin", "latin-ext", "cyrillic", "cyrillic-ext", "vietnamese"})
    EXPECT_FALSE(
        first_key(std::string("/assets/geist-") + subset + "-wght-normal-[A-Za-z0-9_-]{8}\\.woff2")
            .empty())
        << subset;
  // The board id goes into the pattern unescaped, so it must hold no characters special to a
  // regex.
  for (const auto& row : records::board_table()) {
    const std::string board(row.id);
    std::string key = first_key("/assets/" + board + "-[A-Za-z0-9_-]{8}\\.webp");
    ASSERT_FALSE(key.empty()) << board;
    auto photo = table().get(key);
    ASSERT_TRUE(photo && photo->size() > 30);
    // VP8 frame header: 640 x 400.
    auto at = photo->find("VP8 ");
    ASSERT_NE(at, std::string::npos) << board;
    // Little-endian, with the low 14 bits as the size and the top two as a scaling hint: bytes 80
    // 02 give 0x0280, which is 640. The width sits 14 bytes after the chunk name: 4 for the name,
    // 4 for the length, 3 for the frame tag and 3 for the start code.
    auto u16 = [&](std::size_t i) {
      return (static_cast<unsigned char>((*photo)[i]) | static_cast<unsigned char>((*photo)[i + 1])
                                                            << 8) &
             0x3fff;
    };
    EXPECT_EQ(u16(at + 14), 640) << board;
    EXPECT_EQ(u16(at + 16), 400) << board;
  }
  auto logo = table().get("/vexmora-logo.png");
  ASSERT_TRUE(logo && logo->size() > 26);
  // PNG stores sizes big-endian, so 00 00 02 00 is 512. The width starts at byte 16, after the
  // 8-byte signature and the length and name of the IHDR chunk. The unsigned char casts stop bytes
  // above 0x7f from being sign-extended.
  auto be32 = [&](std::size_t i) {
    return unsigned(static_cast<unsigned char>((*logo)[i])) << 24 |
           unsigned(static_cast<unsigned char>((*logo)[i + 1])) << 16 |
           unsigned(static_cast<unsigned char>((*logo)[i + 2])) << 8 |
           unsigned(static_cast<unsigned char>((*logo)[i + 3]));
  };
  EXPECT_EQ(be32(16), 512u);
  EXPECT_EQ(be32(20), 512u);
  EXPECT_EQ((*logo)[24], 8);  // bit depth
  EXPECT_EQ((*logo)[25], 6);  // RGBA

  auto index = table().get("/index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->find("<html lang=\"en\" class=\"dark\">"), std::string::npos);
  EXPECT_NE(index->find("<title>Vexmora Flasher</title>"), std::string::npos);
  EXPECT_NE(index->find("href=\"/page-icon.svg\""), std::string::npos);
  EXPECT_NE(index->find("<div id=\"root\"></div>"), std::string::npos);
  std::string js = first_key("/assets/index-[A-Za-z0-9_-]{8}\\.js");
  std::string css = first_key("/assets/index-[A-Za-z0-9_-]{8}\\.css");
  ASSERT_FALSE(js.empty());
  ASSERT_FALSE(css.empty());
  // The document must name the very bundle in the table; a suffix left from another build would
  // make the page load nothing.
  EXPECT_NE(index->find("<script type=\"module\" crossorigin src=\"" + js + "\">"),
            std::string::npos);
  EXPECT_NE(index->find("<link rel=\"stylesheet\" crossorigin href=\"" + css + "\">"),
            std::string::npos);
}

TEST(PageAssets, ServingRules) {
  std::string js = first_key("/assets/index-[A-Za-z0-9_-]{8}\\.js");
  std::string css = first_key("/assets/index-[A-Za-z0-9_-]{8}\\.css");
  std::string font = first_key("/assets/geist-latin-wght-normal-.*\\.woff2");
  std::string photo = first_key("/assets/rpi-.*\\.webp");
  std::string escaped_photo = photo;
  // Percent-encodes the letters r, p and i, so the path matches its key only after decoding.
  escaped_photo.replace(escaped_photo.find("rpi"), 3, "%72%70%69");
  std::string backslashed = "/" + js.substr(1);
  // The leading slash stays and the later ones turn round, giving "/assets\index-….js".
  std::replace(backslashed.begin() + 1, backslashed.end(), '/', '\\');
  std::string escaped_backslash = backslashed;
  escaped_backslash.replace(escaped_backslash.find('\\'), 1, "%5C");

  struct Case {
    std::string path;
    std::string key;
    std::string type;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},  // key + ".html"
      {"/assets/no-such-board.webp", "/index.html", "text/html"},
      {"/some/route/", "/index.html", "text/html"},
      {js, js, "text/javascript"},
      {js + "/", js, "text/javascript"},
      {backslashed, js, "text/javascript"},
      {escaped_backslash, js, "text/javascript"},
      {css, css, "text/css"},
      {"/page-icon.svg", "/page-icon.svg", "image/svg+xml"},
      {"/page%2Dicon.svg", "/page-icon.svg", "image/svg+xml"},
      {font, font, "application/font-woff"},
      {photo, photo, "image/webp"},
      {escaped_photo, photo, "image/webp"},
      {"/vexmora-logo.png", "/vexmora-logo.png", "image/png"},
      {"/%zz", "/index.html", "text/html"},  // a malformed escape names no file
  };
  for (const auto& c : cases) {
    auto served = serve_asset(table(), c.path);
    ASSERT_TRUE(served.has_value()) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
    EXPECT_EQ(served->content_type, c.type) << c.path;
    // Compared inside EXPECT_TRUE, so a mismatch prints the path and not the whole file.
    EXPECT_TRUE(served->body == *table().get(c.key)) << c.path;
  }
}

}  // namespace
}  // namespace vexmora::app
