/*
 * Exercises finding, reading and identifying SSH public keys. The fixture points HOME at a
 * temporary folder, so the search for keys does not depend on the account running the tests.
 * Fingerprints are compared with those of the real ssh-keygen, and the remaining tests use fixed
 * key text without files to cover refused input and the JSON form of the results.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/flasher-ops/shell/ssh_keys.hpp"

#include "vexmora_test/scoped_env.hpp"
#include "vexmora_test/shell.hpp"
#include "vexmora_test/temp_dir.hpp"

using namespace vexmora;
namespace fs = std::filesystem;

namespace {

class TempHome : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::files::make_temp_dir("vx-ssh");
    env_.emplace("HOME", dir_.string());
    // Cleared because it is the fallback for HOME: a value from the surrounding environment could
    // otherwise be picked up once a test unsets HOME.
    env_->set("USERPROFILE", std::nullopt);
  }
  void TearDown() override {
    env_.reset();
    fs::remove_all(dir_);
  }
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  fs::path dir_;
  std::optional<test::env::ScopedEnv> env_;
};

}  // namespace

TEST_F(TempHome, DetectsOnlyReadablePubFilesSortedByName) {
  auto ssh = dir_ / ".ssh";
  write(ssh / "id_rsa.pub", "ssh-rsa AAAA rsa\n");
  write(ssh / "id_ed25519.pub", "  ssh-ed25519 AAAA ed \n");
  // The ending is matched by case, and a name that is nothing but ".pub" does not count. Blank
  // text, bytes that are not UTF-8 and a folder with a fitting name are skipped without an error,
  // which leaves two keys.
  for (auto name : {"known_hosts", "config", "notes.PUB", ".pub"}) write(ssh / name, "x");
  write(ssh / "blank.pub", " \r\n\t");
  write(ssh / "binary.pub", "\xff\xfe");
  fs::create_directories(ssh / "folder.pub");
  auto keys = detect_ssh_keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].label, "id_ed25519.pub");
  EXPECT_EQ(keys[0].contents, "ssh-ed25519 AAAA ed");
  EXPECT_EQ(keys[1].label, "id_rsa.pub");
}

TEST_F(TempHome, HomeFallsBackToUserProfileThenNothing) {
  write(dir_ / "profile" / ".ssh" / "a.pub", "k");
  unsetenv("HOME");
  setenv("USERPROFILE", (dir_ / "profile").c_str(), 1);
  EXPECT_EQ(detect_ssh_keys().size(), 1u);
  // With neither variable set the result is an empty list and not an error.
  unsetenv("USERPROFILE");
  EXPECT_TRUE(detect_ssh_keys().empty());
}

TEST_F(TempHome, ReadPublicKeySizeLimitAndErrors) {
  // 65,536 bytes is the last size accepted and one more is refused. The long run of "a" is no key,
  // so reading checks size and encoding but not the key format.
  write(dir_ / "max.pub", std::string(65'536, 'a'));
  write(dir_ / "over.pub", std::string(65'537, 'a'));
  write(dir_ / "key.pub", "\n ssh-ed25519 AAAA c \n");
  EXPECT_EQ(read_public_key(dir_ / "max.pub").value().size(), 65'536u);
  EXPECT_EQ(read_public_key(dir_ / "over.pub").error(),
            "That file is too large to be an SSH public key.");
  EXPECT_EQ(read_public_key(dir_ / "key.pub").value(), "ssh-ed25519 AAAA c");
  EXPECT_EQ(read_public_key(dir_ / "missing.pub").error(),
            "Cannot read key file: No such file or directory (os error 2)");
  // The first byte opens a two-byte UTF-8 sequence that "(" cannot continue, so the text is
  // refused as not UTF-8.
  write(dir_ / "bad.pub", "\xc3(");
  EXPECT_TRUE(read_public_key(dir_ / "bad.pub").error().starts_with("Cannot read key file: "));
}

TEST_F(TempHome, FingerprintsMatchSshKeygen) {
  for (std::string type : {"ed25519", "rsa", "ecdsa"}) {
    auto key = dir_ / ("id_" + type);
    // The empty passphrase keeps ssh-keygen from asking for one. The two spaces in the comment
    // check that a run of white space is joined into one.
    ASSERT_EQ(std::system(("ssh-keygen -q -t " + type + " -N '' -C 'work  laptop' -f " +
                           key.string() + " >/dev/null")
                              .c_str()),
              0);
    std::string text = read_file_text(key.string() + ".pub").value_or(std::string());
    auto info = identify_public_key(text);
    ASSERT_TRUE(info) << type;
    // ssh-keygen -l prints "<bits> SHA256:<43> <comment> (<TYPE>)".
    auto listed = test::shell::output_of("ssh-keygen -lf " + key.string() + ".pub");
    // Skips the bit count and its space, then takes "SHA256:" (7 characters) and the 32-byte
    // digest in base64 without padding (43).
    auto fp = listed.substr(listed.find(' ') + 1, 7 + 43);
    EXPECT_EQ(info->fingerprint, fp) << type;
    EXPECT_EQ(info->comment, "work laptop");
    EXPECT_EQ(info->algorithm, text.substr(0, text.find(' ')));
  }
}

TEST(IdentifyPublicKey, NotAKeyGivesNothing) {
  // 68 characters, a multiple of four, so it decodes without padding; cutting it to 67 breaks
  // that. With no text after the data, the comment is empty and the key still valid. Options in
  // front, as in "no-pty", are not accepted because the first word must be the algorithm.
  const char* data = "AAAAC3NzaC1lZDI1NTE5AAAAIBvRgTq1aqH0sM3aV5Yz1v7rM9o4Tg2S8sxB1cX7M9Uq";
  EXPECT_EQ(identify_public_key(std::string("ssh-ed25519 ") + data)->comment, "");
  for (std::string bad :
       {std::string("ssh-ed25519"), std::string(""),
        "ssh-ed25519 " + std::string(data).substr(0, 67),  // padding missing
        std::string("ssh-ed25519 AAA*"), "no-pty ssh-ed25519 " + std::string(data),
        std::string("ssh-ed25519 ====")})
    EXPECT_FALSE(identify_public_key(bad)) << bad;
}

TEST(SshKeyJson, ResultsInTheirCompactForms) {
  EXPECT_EQ(write_detected_keys({}), "[]");
  EXPECT_EQ(write_detected_keys(
                {{"id_ed25519.pub", "ssh-ed25519 AAAA \"q\" \\"}, {"id_rsa.pub", "ssh-rsa BBBB"}}),
            R"([{"label":"id_ed25519.pub","contents":"ssh-ed25519 AAAA \"q\" \\"},)"
            R"({"label":"id_rsa.pub","contents":"ssh-rsa BBBB"}])");
  EXPECT_EQ(write_public_key_info(std::nullopt), "null");
  // The tab in the comment comes out as a space. The expected JSON reuses the computed
  // fingerprint, so this checks its length and the layout; its value is compared with ssh-keygen
  // above.
  auto info = identify_public_key(
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBvRgTq1aqH0sM3aV5Yz1v7rM9o4Tg2S8sxB1cX7M9Uq "
      "work\tlaptop");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->fingerprint.size(), 7u + 43u);
  EXPECT_EQ(write_public_key_info(info), R"({"algorithm":"ssh-ed25519","comment":"work laptop",)"
                                         R"("fingerprint":")" +
                                             info->fingerprint + R"("})");
}
