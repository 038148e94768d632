/*
 * Runs the desktop shell's asset lookups on small sets of inputs with fixed answers. One test
 * builds Brotli streams with a local helper and reads them back through a table; the others pass
 * paths, bytes and patterns to plain functions. Together they fix what a request goes through:
 * from a URL path to a key, from a key to bytes, and from key and bytes to a content type. Glob
 * matching is checked on its own.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "vexmora/desktop/assets.hpp"
#include "vexmora/desktop/context.hpp"
#include "vexmora/desktop/permissions.hpp"

namespace vexmora::desktop {
namespace {

std::string compress(const std::string& data) {
  // The size is both input and output: it goes in as the room available and comes back as the
  // bytes written, so the buffer is cut to it afterwards.
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(BrotliTable, DecompressesEachGetAndTreatsBadStreamsAsMissing) {
  std::string big(100000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  std::string good = compress(big), empty = compress(""),
              truncated = good.substr(0, good.size() / 2);
  std::string trailing = compress("abc") + "junk";
  std::string garbage = "not brotli at all";
  auto bytes = [](const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
  };
  // The entries point into the strings above, which must stay alive and unchanged while the table
  // is read.
  const AssetEntry entries[] = {
      {"/big.js", bytes(good), good.size()},
      {"/empty.txt", bytes(empty), empty.size()},
      {"/garbage.bin", bytes(garbage), garbage.size()},
      {"/trailing.txt", bytes(trailing), trailing.size()},
      {"/truncated.js", bytes(truncated), truncated.size()},
  };
  BrotliAssetTable table(entries);
  EXPECT_EQ(table.get("/big.js"), big);
  // A second read must give the whole text again, so a lookup may not use the entry up.
  EXPECT_EQ(table.get("/big.js"), big);
  // An empty asset is a value, unlike a missing one.
  EXPECT_EQ(table.get("/empty.txt"), "");
  EXPECT_FALSE(table.get("/truncated.js"));
  EXPECT_FALSE(table.get("/garbage.bin"));
  EXPECT_FALSE(table.get("/trailing.txt"));
  EXPECT_FALSE(table.get("/missing"));
  EXPECT_FALSE(table.get("big.js"));
}

TEST(ContentType, SignaturesBeforeExtensionsExceptForSvg) {
  const std::string png("\x89PNG\r\n\x1a\n....", 12);
  // The length is given because the zero bytes would end a plain C string after RIFF.
  const std::string webp("RIFF\0\0\0\0WEBPVP8 ", 16);
  struct Case {
    std::string key, bytes, type;
  } cases[] = {
      {"/logo.png", png, "image/png"},
      {"/not-a-photo.webp", png, "image/png"},  // the bytes win
      {"/icon.svg", png, "image/svg+xml"},      // but never for an SVG
      {"/photo.webp", webp, "image/webp"},
      {"/font.woff2", "wOF2rest", "application/font-woff"},
      {"/index.html", "<!doctype html>", "text/html"},
      {"/a.js", "export {}", "text/javascript"},
      {"/a.css", "body{}", "text/css"},
      {"/UPPER.CSS", "body{}", "text/css"},
      {"/data.json", "{}", "application/json"},
      {"/file.unknown", "text", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_content_type(c.key, c.bytes), c.type) << c.key;
}

TEST(Paths, RequestPathToKey) {
  // Trailing slashes go before decoding, so "/a%2f" keeps its slash as "/a/". Backslashes turn
  // after decoding, so "/%5Cx" ends as "//x". Broken escapes stay as written.
  struct Case {
    std::string path, key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"//", "/index.html"},
      {"/a/b.js", "/a/b.js"},
      {"/a/b.js/", "/a/b.js"},
      {"/a%2Fb", "/a/b"},
      {"/a%20b", "/a b"},
      {"/%E2%80%94", "/\xe2\x80\x94"},
      {"/a\\b\\c", "/a/b/c"},
      {"/%5Cx", "//x"},
      {"/%", "/%"},
      {"/%4", "/%4"},
      {"/%zz", "/%zz"},
      {"/a%2f", "/a/"},
      {"/%2F", "//"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_key_for_path(c.path), c.key) << c.path;
}

TEST(Glob, Patterns) {
  // The pattern must cover the whole text, and a star may take nothing. For "device--local" the
  // star has to grow to "device-", since "-local" does not fit at the first dash.
  struct Case {
    const char *pattern, *text;
    bool match;
  } cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "Main", false},
      {"https://*", "https://x", true},
      {"https://*", "https:/", false},
      {"*", "", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      {"?ain", "main", true},
      {"device-*", "device-http", true},
      {"*-local", "device--local", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

}  // namespace
}  // namespace vexmora::desktop
