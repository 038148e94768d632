/*
 * Checks which boot files are built from a ProvisionConfig and the exact text they hold. Each test
 * passes a config to build_extra_boot_files or build_encryption_seed_file, then compares the
 * resulting paths through paths() or the contents through text_of. The inputs mix blank fields,
 * quotes and control characters, so the rules for cleaning, quoting and leaving a file out are
 * pinned down together.
 */
#include "extra_boot_internal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "provision_test_support.hpp"

namespace vexmora {
namespace {

using namespace vexmora::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> paths(const std::vector<BootFile>& files) {
  std::vector<std::string> out;
  for (const BootFile& f : files) out.push_back(f.path);
  return out;
}

// The caller picks the threshold, so the same two servers can make a usable config (2) or a broken
// one (0, or 3 for two servers).
EncryptionConfig two_servers(std::uint32_t threshold) {
  return {{{"https://t1", R"({"b":1,"a":2})"}, {"https://t2", R"({"k":[]})"}}, threshold, "rk"};
}

TEST(ExtraBoot, IncompleteEncryptionLeavesOnlyTheSeedOut) {
  const std::vector<std::pair<std::string, EncryptionConfig>> incomplete = {
      {"threshold above servers", two_servers(3)},
      {"threshold 0", two_servers(0)},
      {"no servers", {{}, 1, "rk"}},
      {"blank recovery key", {{{"https://t1", "{}"}}, 1, " \t"}},
      {"blank url", {{{" ", "{}"}}, 1, "rk"}},
      {"blank advertisement", {{{"https://t1", "\n"}}, 1, "rk"}},
      {"advertisement not JSON", {{{"https://t1", "{\"a\":}"}}, 1, "rk"}},
      {"advertisement with trailing text", {{{"https://t1", "{} x"}}, 1, "rk"}},
  };
  for (const auto& [name, encryption] : incomplete) {
    SCOPED_TRACE(name);
    // Fight mode and restore are set in each case so that their files must still appear, in this
    // order, beside the unusable encryption settings.
    const ProvisionConfig config{.encryption = encryption, .fight_mode = true, .restore = "{}"};
    EXPECT_THAT(paths(build_extra_boot_files(config)),
                ElementsAre("vexmora-fight-mode", "vexmora-restore.json"));
  }
  // The counterpart: a threshold equal to the number of servers is accepted.
  EXPECT_THAT(paths(build_encryption_seed_file({.encryption = two_servers(2)})),
              ElementsAre("vexmora-encrypt"));
}

TEST(ExtraBoot, SeedSortsAdvertisementKeysAndCarriesWifi) {
  const ProvisionConfig config{
      .wifi = WifiConfig{"ab", "", "D'E\n"},
      .encryption =
          EncryptionConfig{
              {{"https://t1/", R"( {"z":{"y":1.5,"x":[true,null,-3]},"é":"it's","A":"/"} )"}},
              1,
              " key'\x01 "},
  };
  const std::vector<BootFile> files = build_encryption_seed_file(config);
  ASSERT_EQ(files.size(), 1u);
  const std::string seed = text_of(files[0]);
  // Keys are sorted by their bytes at both levels: A (0x41), z (0x7A), then é (0xC3 0xA9). A
  // single quote becomes '\'' because the JSON sits inside a single-quoted shell value.
  EXPECT_THAT(seed, HasSubstr("\nCLEVIS_CFG='{\"pins\":{\"tang\":[{\"adv\":{\"A\":\"/\","
                              "\"z\":{\"x\":[true,null,-3],\"y\":1.5},\"\xc3\xa9\":\"it'\\''s\"},"
                              "\"url\":\"https://t1/\"}]},\"t\":1}'\n"));
  // The 0x01 byte is dropped, but the spaces at both ends stay.
  EXPECT_THAT(seed, HasSubstr("\nRECOVERY_KEY=' key'\\'' '\n"));  // stripped, not trimmed
  // The SSID is written as hex, a = 61 and b = 62. An empty passphrase still gets its line, and
  // the country loses its newline.
  EXPECT_THAT(seed, HasSubstr("\nWIFI_SSID_HEX='6162'\nWIFI_PSK=''\nWIFI_COUNTRY='D'\\''E'\n"));
  EXPECT_EQ(seed.substr(0, 9), "# vexmora");
}

TEST(ExtraBoot, FightModeMarker) {
  const struct {
    std::optional<AccessConfig> access;
    std::string contents;
  } cases[] = {
      {std::nullopt, ""},
      {AccessConfig{.ssh = SshMode::KeyOnly, .authorized_key = "ssh-ed25519 AAAA"}, ""},
      {AccessConfig{.ssh = SshMode::Password, .password = "  "}, ""},
      {AccessConfig{.ssh = SshMode::Password, .password = "pw"}, "ssh-password\n"},
  };
  // The marker names SSH passwords only for password mode with a password that isn't blank; two
  // spaces count as blank.
  for (const auto& c : cases) {
    const std::vector<BootFile> files =
        build_extra_boot_files({.access = c.access, .fight_mode = true});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, "vexmora-fight-mode");
    EXPECT_EQ(text_of(files[0]), c.contents);
  }
  // Without fight mode, password access alone makes no file.
  EXPECT_TRUE(
      build_extra_boot_files({.access = AccessConfig{.ssh = SshMode::Password, .password = "pw"}})
          .empty());
}

TEST(ExtraBoot, RestoreAndCloudEnrollment) {
  // An empty restore string counts as set and gives an empty file.
  const std::vector<BootFile> only_restore = build_extra_boot_files({.restore = ""});
  ASSERT_THAT(paths(only_restore), ElementsAre("vexmora-restore.json"));
  EXPECT_TRUE(only_restore[0].contents.empty());

  const std::vector<BootFile> enroll = build_extra_boot_files(
      {.cloud_enroll = CloudEnrollment{" https://api.example/\n", "to\"k\\en\x01 "}});
  ASSERT_THAT(paths(enroll), ElementsAre("vexmora-cloud-enroll.json"));
  // Outer whitespace and the 0x01 byte are removed before JSON escaping.
  EXPECT_EQ(text_of(enroll[0]), R"({"issuer":"https://api.example/","token":"to\"k\\en"})");

  // A blank token or issuer leaves the whole file out.
  EXPECT_TRUE(
      build_extra_boot_files({.cloud_enroll = CloudEnrollment{"https://a", "   "}}).empty());
  EXPECT_TRUE(build_extra_boot_files({.cloud_enroll = CloudEnrollment{"", "t"}}).empty());
}

}  // namespace
}  // namespace vexmora
