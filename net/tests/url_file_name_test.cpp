/*
 * Checks which file name is derived from a download address, by comparing url_file_name() with a
 * table of inputs and expected names. Where no name can be found, the result is the default
 * "image.img.xz", not an error.
 */
#include "vexmora/net/url_file_name.hpp"

#include <utility>

#include <gtest/gtest.h>

namespace vexmora {
namespace {

TEST(UrlFileName, LastPathSegmentOrTheDefault) {
  // Escapes in the name are kept, and raw spaces, quotes and non-ASCII bytes become escapes. An
  // escaped dot segment such as "%2e%2e" counts as "..", so it leaves no name, while "%2e%2e.img"
  // is an ordinary one. Port 99999 is above 65535, which makes the whole address invalid.
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.com/a/b/os-1.2.img.xz?token=abc#frag", "os-1.2.img.xz"},
      {"https://example.com/a%20b.img", "a%20b.img"},
      {"https://example.com/a/b/", "image.img.xz"},
      {"https://example.com/", "image.img.xz"},
      {"https://example.com", "image.img.xz"},
      {"https://example.com?x=/y.img", "image.img.xz"},
      {"not a url", "image.img.xz"},
      {"/local/path/os.img.xz", "image.img.xz"},
      {"", "image.img.xz"},
      {"mailto:someone@example.com", "image.img.xz"},
      {"  https://example.com/dl/os.img.gz  ", "os.img.gz"},
      {"https://example.com/dl/os.img.gz#x/y", "os.img.gz"},
      {"https://example.com/a/../b/c.img", "c.img"},
      {"http://127.0.0.1:8080/images/radxa-zero3.img.xz", "radxa-zero3.img.xz"},
      // Where the URL standard departs from RFC 3986 parsers.
      {"https://example.com/a/b.img\\c.img", "c.img"},
      {"https:example.com/dl/os.img.xz", "os.img.xz"},
      {"https:\\\\example.com\\dl\\os.img.xz", "os.img.xz"},
      {"https://example.com/dl/\xc3\xa4 \"x\".img", "%C3%A4%20%22x%22.img"},
      {"https://example.com/d\tl/o\ns.img", "os.img"},
      {"https://example.com/%2e%2e/x.img", "x.img"},
      {"https://example.com/releases/%2e%2e", "image.img.xz"},
      {"https://example.com/releases/.%2E", "image.img.xz"},
      {"https://example.com/releases/%2e", "image.img.xz"},
      {"https://example.com/releases/%2e%2e.img", "%2e%2e.img"},
      {"https://example.com:99999/x.img", "image.img.xz"},
      {"file:///home/pilot/os.img.xz", "os.img.xz"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(url_file_name(url), name) << url;
}

}  // namespace
}  // namespace vexmora
