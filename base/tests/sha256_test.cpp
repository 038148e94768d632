/*
 * Hashes inputs with known digests in one call, from text and from bytes, then again as a stream,
 * and expects the same digest each time.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vexmora/base/sha256.hpp"
#include "vexmora/base/text.hpp"

namespace vexmora {
namespace {

TEST(Sha256, KnownDigestsOneShotAndStreamed) {
  struct Case {
    std::string input;
    std::string hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.hex) << c.input;
    std::vector<std::uint8_t> bytes(c.input.begin(), c.input.end());
    EXPECT_EQ(sha256_hex(bytes), c.hex) << c.input;
    auto raw = sha256(c.input);
    EXPECT_EQ(hex_lower(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())),
              c.hex);

    // Fed a byte at a time, through both kinds of span, and moved half way.
    Sha256 streamed;
    // For "abc", a goes in as a char span and b as a byte span; the hasher then moves away and
    // back at i = 1 (3 / 2), so c continues from the moved state. The empty input skips the loop,
    // and finish_hex runs without a single update.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i % 2) {
        streamed.update(std::span<const std::uint8_t>(&bytes[i], 1));
      } else {
        streamed.update(std::span<const char>(&c.input[i], 1));
      }
      if (i == bytes.size() / 2) {
        Sha256 moved = std::move(streamed);
        streamed = std::move(moved);
      }
    }
    EXPECT_EQ(streamed.finish_hex(), c.hex) << c.input;
  }
}

}  // namespace
}  // namespace vexmora
