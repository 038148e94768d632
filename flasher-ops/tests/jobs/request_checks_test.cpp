/*
 * Exercises the checks on a flash request's disk path, image path, fight-mode login and card size,
 * plus the lookup of the temporary folder. The functions return a result that is true on success
 * and otherwise holds a message. The tests compare that message word for word, so rewording an
 * error breaks them. The two path tests build their own folder tree and delete it at the end.
 */
#include "vexmora/flasher-ops/jobs/request_checks.hpp"

#include <unistd.h>

#include <fstream>
#include <limits>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vexmora_test/temp_dir.hpp"

namespace vexmora {
namespace {

TEST(CheckDiskPath, OnlyDevPathsOfWholeDisks) {
  // The sysfs root is an argument, so this made-up block folder decides which disks exist,
  // whatever the machine has.
  std::filesystem::path sysfs = test::files::make_temp_dir("vexmora-sysfs");
  for (const char* disk : {"sda", "mmcblk0", "nvme0n1"}) {
    std::filesystem::create_directories(sysfs / "block" / disk);
  }
  // Partitions sit below their disk, as in real sysfs. With no block/sda1 entry, /dev/sda1 is
  // refused.
  std::filesystem::create_directories(sysfs / "block" / "sda" / "sda1");

  for (const char* good : {"/dev/sda", "/dev/mmcblk0", "/dev/nvme0n1"}) {
    EXPECT_TRUE(check_disk_path(good, sysfs)) << good;
  }
  // The path has to match as written: /dev/../dev/sda is refused although it leads to /dev/sda,
  // and stray blanks are not trimmed.
  for (const char* bad :
       {"/dev/sda1", "/dev/mmcblk0p1", "/dev/sdb", "/dev/", "/dev", "sda", "/DEV/sda", "/dev/ sda",
        "/dev/sda ", "/dev/..", "/dev/../dev/sda", "/dev/sda/sda1", "/dev/disk/by-id/usb-Generic",
        "\\\\.\\PhysicalDrive1", "E:", ""}) {
    auto r = check_disk_path(bad, sysfs);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string("Invalid disk path: ") + bad);
  }
  std::filesystem::remove_all(sysfs);
}

TEST(CheckImagePath, CanonicalPathOfARegularFile) {
  std::filesystem::path dir = test::files::make_temp_dir("vexmora-image-path");
  std::filesystem::path image = dir / "os 1.2.img";
  std::ofstream(image) << "image";
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink(image, dir / "sub" / "link.img");
  std::filesystem::create_symlink(dir / "gone.img", dir / "dangling.img");

  for (const auto& given : {image, dir / "sub" / "link.img", dir / "sub" / ".." / "os 1.2.img"}) {
    auto r = check_image_path(given.string());
    ASSERT_TRUE(r) << given << ": " << r.error();
    // Links and .. are resolved, so this also needs the temporary folder's own path to be
    // canonical.
    EXPECT_EQ(*r, image);
  }

  auto folder = check_image_path((dir / "sub").string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Image path is not a file");
  // A device node is neither a folder nor a regular file, so a test for folders alone would let it
  // through.
  auto devnull = check_image_path("/dev/null");
  ASSERT_FALSE(devnull);
  EXPECT_EQ(devnull.error(), "Image path is not a file");

  for (const auto& missing : {dir / "missing.img", dir / "dangling.img", dir / "x" / "y.img"}) {
    auto r = check_image_path(missing.string());
    ASSERT_FALSE(r) << missing;
    EXPECT_EQ(r.error(), "Image path does not resolve: No such file or directory (os error 2)");
  }
  std::filesystem::remove_all(dir);
}

TEST(CheckFightModeAccess, NeedsASafeLoginOnlyInFightMode) {
  const std::string text =
      "Fight mode needs an SSH key, a password of at least 12 characters, or SSH turned off — the "
      "image's default login must not stay on.";
  using M = SshMode;
  using TestAccess = AccessConfig;
  struct Case {
    const char* name;
    std::optional<AccessConfig> access;
    bool accepted;
  };
  // Passwords are trimmed, then counted in code points. "a b c d e f " leaves 6 letters and 5
  // inner blanks, 11 in all, and is refused. The mixed non-ASCII one has 11 code points but 28
  // UTF-8 bytes, so counting bytes would wrongly accept it. The login must also fit the mode: a
  // password does not help in key-only mode.
  const Case cases[] = {
      {"no access settings", std::nullopt, false},
      {"ssh disabled", TestAccess{M::Disabled}, true},
      {"key", TestAccess{M::KeyOnly, "ssh-ed25519 AAAA"}, true},
      {"key of spaces", TestAccess{M::KeyOnly, " \t\n "}, false},
      {"key of non-breaking spaces", TestAccess{M::KeyOnly, "\u00a0\u3000"}, false},
      {"no key", TestAccess{M::KeyOnly}, false},
      {"key-only with a password only", TestAccess{M::KeyOnly, std::nullopt, "long enough pw"},
       false},
      {"11 characters in blanks", TestAccess{M::Password, std::nullopt, "   abcdefghijk  "}, false},
      {"12 characters after trimming", TestAccess{M::Password, std::nullopt, " abcdefghijkl "},
       true},
      {"12 non-ASCII characters", TestAccess{M::Password, std::nullopt, "ääääääääääää"}, true},
      {"11 non-ASCII characters", TestAccess{M::Password, std::nullopt, "äöü€𝄞äöü€𝄞ß"}, false},
      {"inner blanks count", TestAccess{M::Password, std::nullopt, "a b c d e f "}, false},
      {"password mode with a key only", TestAccess{M::Password, "ssh-ed25519 AAAA"}, false},
      {"no password", TestAccess{M::Password}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fight = check_fight_mode_access(ProvisionConfig{.access = c.access, .fight_mode = true});
    EXPECT_EQ(fight.has_value(), c.accepted);
    if (!fight) {
      EXPECT_EQ(fight.error(), text);
    }
    EXPECT_TRUE(check_fight_mode_access(ProvisionConfig{.access = c.access, .fight_mode = false}));
  }
}

TEST(CheckCardCapacity, RefusesOnlyAKnownSmallerCard) {
  // A capacity of 0 means the size is unknown, and then an image of any size passes.
  EXPECT_TRUE(check_card_capacity(8'000'000'000, 0, "Card"));
  EXPECT_TRUE(check_card_capacity(std::numeric_limits<std::uint64_t>::max(), 0, "Card"));
  EXPECT_TRUE(check_card_capacity(8'000'000'000, 8'000'000'000, "Card"));
  EXPECT_TRUE(check_card_capacity(0, 1, "Card"));
  // Exact bytes are compared, not the rounded figures: 1001 against 1000 fails although both print
  // as 1.0 KB.
  auto one_short = check_card_capacity(1001, 1000, "SD Reader (1.0 KB)");
  ASSERT_FALSE(one_short);
  EXPECT_EQ(one_short.error(),
            "Card too small: the image needs 1.0 KB but SD Reader (1.0 KB) holds 1.0 KB — use a "
            "larger card.");
  auto r = check_card_capacity(8'000'000'000, 7'948'206'080, "Generic Storage (7.9 GB)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Card too small: the image needs 8.0 GB but Generic Storage (7.9 GB) holds 7.9 GB — "
            "use a larger card.");
}

TEST(FlasherTempDir, PrivateFolderThatExistsAfterwards) {
  auto dir = flasher_temp_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
  // The comparison is exact, so a single permission bit for group or others fails it.
  EXPECT_EQ(std::filesystem::status(*dir).permissions(), std::filesystem::perms::owner_all);
  // A second call must hand back the same folder, not make a new one.
  auto again = flasher_temp_dir();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *dir);
}

}  // namespace
}  // namespace vexmora
