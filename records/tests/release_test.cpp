/*
 * Checks how a release manifest is read from JSON and written back. Broken texts are paired with
 * the exact message that refuses them, and accepted ones show the defaults for what they leave
 * out. The two builders supply the repeated parts of an entry, so that a case spells out little
 * beyond what it varies.
 */
#include "vexmora/records/release.hpp"

#include <gtest/gtest.h>

#include "reading_cases.hpp"

namespace vexmora::records {
namespace {

using test::reading::expect_refused;

// Complete except for the uncompressed size, which may be missing and is then unknown.
const std::string kImage =
    R"({"filename":"f","extension":"xz","size":1,"download_url":"d","checksum_url":"c"})";

// The arguments must hold at least one member, since a comma already precedes them; the member
// created_at "t" gives {"version":"1.0.0","prerelease":false,"created_at":"t"}.
std::string release(std::string_view members) {
  return "{\"version\":\"1.0.0\",\"prerelease\":false," + std::string(members) + "}";
}

TEST(Releases, ManifestDepartures) {
  auto read = [](std::string_view t) { return parse_releases_response(t); };
  // When several members are missing, the message names the first in written order: an entry with
  // only prerelease also lacks created_at and image, yet version is reported.
  expect_refused<ReleasesResponse>(
      read,
      {
          {R"({"min_card_bytes":5})", "missing field `releases`"},
          {"{\"releases\":[" + release("\"image\":" + kImage) + "]}", "missing field `created_at`"},
          {"{\"releases\":[" + release("\"created_at\":\"t\"") + "]}", "missing field `image`"},
          {R"({"releases":[{"prerelease":false}]})", "missing field `version`"},
          {R"({"releases":[],"releases":[]})", "duplicate field `releases`"},
          {R"({"releases":[],"min_card_bytes":-1})", "invalid value: integer `-1`, expected u64"},
          {R"({"releases":null})", "invalid type: null, expected a sequence"},
          {"{\"releases\":[" + release("\"created_at\":\"t\",\"image\":{\"filename\":\"f\"}") +
               "]}",
           "missing field `extension`"},
          {R"({"releases":[{"version":"1","prerelease":"no","created_at":"t"}]})",
           "invalid type: string \"no\", expected a boolean"},
          // The array form of an image needs its unknown size too before the addresses.
          {R"({"releases":[["1",false,"t",["f","xz",1]]]})",
           "invalid length 3, expected struct ImageInfo with 6 elements"},
          {R"([])", "invalid length 0, expected struct ReleasesResponse with 2 elements"},
      });

  // The card size may be left out in both forms and then reads as 0. In [[]] the outer array is
  // the record and the inner one its releases, whereas the bare [] above is refused for lacking
  // them.
  auto no_releases = parse_releases_response(std::string_view(R"({"releases":[]})"));
  ASSERT_TRUE(no_releases.has_value());
  EXPECT_TRUE(no_releases->releases.empty());
  EXPECT_EQ(no_releases->min_card_bytes, 0u);
  auto array_form = parse_releases_response(std::string_view(R"([[]])"));
  ASSERT_TRUE(array_form.has_value());
  EXPECT_EQ(array_form->min_card_bytes, 0u);

  // An unknown size given as null, missing, or in the array form, is written back as null.
  auto image = parse_releases_response(
      std::string_view(R"( {"releases":[["2.0.0-beta.1",true,"t",["f","xz",9,null,"d","c"]],)" +
                       release("\"created_at\":\"u\",\"image\":" + kImage) + "]}\n"));
  ASSERT_TRUE(image.has_value()) << image.error().display();
  // The array entry and the object entry come out in the same object form, in the order they were
  // read.
  EXPECT_EQ(write_releases_response(*image),
            R"({"releases":[{"version":"2.0.0-beta.1","prerelease":true,"created_at":"t",)"
            R"("image":{"filename":"f","extension":"xz","size":9,"uncompressed_size":null,)"
            R"("download_url":"d","checksum_url":"c"}},{"version":"1.0.0","prerelease":false,)"
            R"("created_at":"u","image":{"filename":"f","extension":"xz","size":1,)"
            R"("uncompressed_size":null,"download_url":"d","checksum_url":"c"}}],)"
            R"("min_card_bytes":0})");
}

TEST(Releases, PreparedImage) {
  // Quotes inside the path must be escaped in the output, while its slashes stay as they are.
  EXPECT_EQ(write_prepared_image({.image_path = "/home/u/.cache/x/images/a \"b\".img",
                                  .checksum = "ab12",
                                  .cached = true}),
            R"({"image_path":"/home/u/.cache/x/images/a \"b\".img","checksum":"ab12",)"
            R"("cached":true})");
}

}  // namespace
}  // namespace vexmora::records
