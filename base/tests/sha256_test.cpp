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

TEST(Sha256, ASavedStateGoesOnWhereItWasCut) {
  std::string data(1000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  const std::string whole = sha256_hex(data);
  // Cuts inside a block, on block edges and at the ends.
  for (std::size_t cut : {0, 1, 63, 64, 65, 127, 999, 1000}) {
    Sha256 first;
    first.update(std::span<const char>(data.data(), cut));
    auto saved = first.save();
    EXPECT_EQ(saved.size(), 40 + cut % 64) << cut;
    auto resumed = Sha256::resume(saved);
    ASSERT_TRUE(resumed.has_value()) << cut;
    EXPECT_EQ(resumed->length(), cut);
    resumed->update(std::span<const char>(data.data() + cut, data.size() - cut));
    EXPECT_EQ(resumed->finish_hex(), whole) << cut;
    // Saving leaves the context as it was.
    first.update(std::span<const char>(data.data() + cut, data.size() - cut));
    EXPECT_EQ(first.finish_hex(), whole) << cut;
  }

  // The open block's bytes must be exactly there, and the count must fit 64 bits of bits.
  Sha256 three;
  three.update(std::span<const char>("abc", 3));
  auto saved = three.save();
  EXPECT_FALSE(Sha256::resume({}).has_value());
  EXPECT_FALSE(Sha256::resume(std::span(saved).first(42)).has_value());
  saved.push_back(0);
  EXPECT_FALSE(Sha256::resume(saved).has_value());
  std::vector<std::uint8_t> huge(40, 0);
  huge[0] = 0x20;
  EXPECT_FALSE(Sha256::resume(huge).has_value());
  huge[0] = 0x1f;
  huge[7] = 0xc0;
  EXPECT_TRUE(Sha256::resume(huge).has_value());
}

}  // namespace
}  // namespace vexmora
