/*
 * Checks wpa_psk against the output of the wpa_passphrase tool for pass phrases, and against fixed
 * expectations for 64-digit keys, an empty pass phrase and the hex_lower helper. The tool is run
 * as a command, so these tests need it installed; when it fails, its output becomes the expected
 * value and shows up in the mismatch.
 */
#include "wpa_psk_internal.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "provision_test_support.hpp"

namespace vexmora {
namespace {

using namespace vexmora::test;

// wpa_passphrase is the reference mapping of pass phrases to keys.
std::string reference_psk(const std::string& ssid, const std::string& passphrase) {
  const auto result = run("wpa_passphrase " + sh_quote(ssid) + " " + sh_quote(passphrase));
  std::smatch match;
  // The newline and tab before psk= keep the match off the tool's #psk= line, which holds the
  // plain pass phrase.
  static const std::regex psk_line("\n\tpsk=([0-9a-f]{64})\n");
  if (result.status != 0 || !std::regex_search(result.output, match, psk_line)) {
    return "wpa_passphrase failed: " + result.output;
  }
  return match[1];
}

TEST(WpaPsk, PassphrasesMapLikeWpaPassphrase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Field Net", "correct horse battery"},
      {"a", "12345678"},
      {"Café ☕ \"5G\"", "pässwörd with 'quotes' and \\"},
      {std::string(32, 'S'), std::string(63, 'p')},
      {"hexlike", std::string(63, 'A')},  // 63 hex digits are still a pass phrase
  };
  for (const auto& [ssid, passphrase] : cases) {
    SCOPED_TRACE(ssid + " / " + passphrase);
    EXPECT_EQ(wpa_psk(ssid, passphrase), reference_psk(ssid, passphrase));
  }
}

TEST(WpaPsk, HexKeysAndOpenNetworks) {
  const std::string upper = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
  EXPECT_EQ(wpa_psk("any", upper),
            "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  // One non-hex character among 64 makes it a pass phrase.
  std::string almost = upper;
  almost[10] = 'g';
  EXPECT_NE(wpa_psk("any", almost), almost);
  EXPECT_EQ(wpa_psk("any", almost)->size(), 64u);
  EXPECT_EQ(wpa_psk("Open", ""), std::nullopt);
  EXPECT_EQ(hex_lower("ab"), "6162");
  // A plain literal is read up to its first zero byte, so only ff is left; the explicit length of
  // 2 below keeps the zero.
  EXPECT_EQ(hex_lower("\xff\x00"), "ff");
  EXPECT_EQ(hex_lower(std::string("\xff\x00", 2)), "ff00");
}

}  // namespace
}  // namespace vexmora
