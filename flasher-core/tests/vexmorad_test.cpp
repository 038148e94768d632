/*
 * Covers the way of a vexmorad package onto a card: choosing a suite from the image name, picking
 * a package from a repository index, and writing it with its checksum to the boot partition. The
 * install tests build FAT images and run against image files or a memory card that records writes
 * and can inject failures. They hold to one rule: a problem found before writing is a skip that
 * leaves the card unchanged, while a failed seek or write is an error. Results are checked with
 * outside tools and byte comparisons as well as through the returned outcome.
 */
#include "vexmora/flasher-core/vexmorad.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "boot_image.hpp"
#include "memory_card.hpp"
#include "vexmora/base/bytes.hpp"
#include "vexmora/base/sha256.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/flasher-core/block_cache.hpp"
#include "vexmora/flasher-core/fat.hpp"
#include "vexmora_test/files.hpp"
#include "vexmorad_internal.hpp"

namespace vexmora {
namespace {

using test::BootImage;
using test::BootImageSpec;
using test::bytes;
using test::MemoryCard;
using test::q;
using test::read_bytes;
using test::run;
using test::TempDir;

using test::files::kMiB;

TEST(VexmoradSuite, FollowsTheVersionInTheImageName) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"board-v0.4.0-beta.4.img", "testing"},
      {"board-v0.4.0-beta.3.img", std::nullopt},
      {"board-v0.4.0.img.xz", "stable"},
      {"board-v1.0.0-stage.2.img", "staging"},
      {"board-v1.0.0-dev.img", "development"},
      {"board-v1.0.0-staging.img", "testing"},
      {"board-v1.0.0-rc.1+build.5.img.gz", "testing"},
      {"v2.0.0.img", "stable"},
      {"board-1.0.0.img", std::nullopt},
      {"board-v1.0.0.IMG", std::nullopt},
      {"board-v01.0.0.img", std::nullopt},
      {"", std::nullopt},
      {"/images/old-v0.3.9/board-v1.2.0.img", "stable"},
      {"C:\\images\\board-v0.3.0\\rk3588-v1.0.0-dev.1.img", "development"},
      {"C:\\images\\board-v1.0.0\\board.img", std::nullopt},
  };
  for (const auto& [name, suite] : cases) EXPECT_EQ(vexmorad_suite_for_image(name), suite) << name;
}

TEST(VexmoradVersion, LabelsAndDigests) {
  EXPECT_EQ(vexmorad_version_label("1.2.3"), "1.2.3");
  // Any kind of pre-release is labelled beta, here a release candidate.
  EXPECT_EQ(vexmorad_version_label("1.2.3-rc.1"), "1.2.3-rc.1 (beta)");
  EXPECT_EQ(sha256_hex(bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Well formed but not the digest of a real file; the index rules look at its form alone.
const std::string kSha = std::string(64, 'a');

// Ends with a single line break, so two stanzas must be joined with one more to get the blank line
// that separates them. A value for extra has to bring its own line break.
std::string stanza(const std::string& version, const std::string& extra = "",
                   const std::string& filename = "pool/main/v/vexmorad.deb") {
  return "Package: vexmorad\nVersion: " + version + "\nArchitecture: arm64\n" + extra +
         "Filename: " + filename + "\nSHA256: " + kSha + "\n";
}

TEST(VexmoradIndex, StanzaRules) {
  struct Case {
    const char* name;
    std::string index;
    std::optional<std::string> version;  // none: nothing qualifies
  };
  // Without a blank line after it, "Package: vexmora-tools" belongs to the same stanza, and this
  // first Package field decides. substr(18) cuts off the "Package: vexmorad" line, which leaves
  // the name just in an indented continuation line. Paths are refused for a ".." component or a
  // leading slash, not for dots within a name. Versions compare by number, so 1.10.0 beats 1.9.0,
  // and b.10 beats b.9.
  const Case cases[] = {
      {"plain", stanza("1.2.3"), "1.2.3"},
      {"tilde reads as dash", stanza("1.2.3~beta.1"), "1.2.3-beta.1"},
      {"amd64",
       "Package: vexmorad\nVersion: 1.0.0\nArchitecture: amd64\nFilename: a.deb\nSHA256: " + kSha +
           "\n",
       std::nullopt},
      {"field name in lower case",
       "package: vexmorad\nVersion: 1.0.0\nArchitecture: arm64\nFilename: a.deb\nSHA256: " + kSha +
           "\n",
       std::nullopt},
      {"another package first", "Package: vexmora-tools\n" + stanza("1.0.0"), std::nullopt},
      {"continuation lines are not fields",
       "Package: other\nDescription: x\n Package: vexmorad\n" + stanza("1.0.0").substr(18),
       std::nullopt},
      {"63 digits",
       "Package: vexmorad\nVersion: 1.0.0\nArchitecture: arm64\nFilename: a.deb\nSHA256: " +
           kSha.substr(1) + "\n",
       std::nullopt},
      {"not hex",
       "Package: vexmorad\nVersion: 1.0.0\nArchitecture: arm64\nFilename: a.deb\nSHA256: " +
           kSha.substr(1) + "g\n",
       std::nullopt},
      {"parent folder", stanza("1.0.0", "", "../x.deb"), std::nullopt},
      {"parent folder inside", stanza("1.0.0", "", "pool/../../x.deb"), std::nullopt},
      {"absolute", stanza("1.0.0", "", "/srv/x.deb"), std::nullopt},
      {"dots in a name are fine", stanza("1.0.0", "", "pool/..x/v..deb"), "1.0.0"},
      {"no filename",
       "Package: vexmorad\nVersion: 1.0.0\nArchitecture: arm64\nSHA256: " + kSha + "\n",
       std::nullopt},
      {"not a semantic version", stanza("1.0"), std::nullopt},
      {"debian revision", stanza("1:1.0.0"), std::nullopt},
      {"crlf and blank runs",
       "\r\n\r\n" +
           std::string("Package: vexmorad\r\nVersion: 2.0.0\r\nArchitecture: arm64\r\n"
                       "Filename: a.deb\r\nSHA256: ") +
           kSha + "\r\n\r\n \t\r\n",
       "2.0.0"},
      {"greatest wins", stanza("1.10.0") + "\n" + stanza("1.9.0") + "\n" + stanza("1.10.0-rc.1"),
       "1.10.0"},
      {"build metadata breaks ties", stanza("1.0.0+b.10") + "\n" + stanza("1.0.0+b.9"),
       "1.0.0+b.10"},
  };
  for (const auto& c : cases) {
    auto found = find_vexmorad_package(c.index);
    // Presence is asserted first, so the version is read just when both sides have one.
    ASSERT_EQ(found.has_value(), c.version.has_value()) << c.name;
    if (found) {
      EXPECT_EQ(found->version_text, *c.version) << c.name;
    }
  }

  // Upper-case digests are kept in lower case; of two equal versions the later stanza wins.
  std::string upper(64, 'B');
  // The second stanza has its fields in another order and no final line break, so it also shows
  // that neither matters.
  auto found = find_vexmorad_package(stanza("3.0.0", "", "first.deb") + "\n" +
                                     "Package: vexmorad\nSHA256: " + upper +
                                     "\nVersion: 3.0.0\nArchitecture: arm64\nFilename: later.deb");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->filename, "later.deb");
  EXPECT_EQ(found->sha256, std::string(64, 'b'));
}

std::string sha256sum(const std::filesystem::path& file) {
  auto r = run("sha256sum " + q(file));
  // The digest comes from the system tool, so the code under test is not checked against itself.
  // The output starts with 64 hex digits, followed by the file name.
  return r.output.substr(0, 64);
}

TEST(VexmoradIndex, ChoosesFromAnIndexMadeByDpkgScanpackages) {
  TempDir repo;
  auto pool = repo / "pool";
  std::filesystem::create_directories(pool);
  // The Debian form of a pre-release uses a tilde, which the index reader turns into a dash.
  for (const char* v : {"1.2.3", "1.2.4~beta.1", "1.2.4+b.2", "1.2.4+b.10", "1.2.4"})
    test::build_vexmorad_deb(pool, v);
  // This and the next package have higher versions than the expected one, so choosing by version
  // alone would pick the wrong architecture or the wrong package.
  test::build_vexmorad_deb(pool, "1.3.0", 20000, "amd64");
  test::build_vexmorad_deb(pool, "9.0.0", 20000, "arm64", "vexmora-tools");

  // -m keeps all versions of a package in the index, which leaves the choice to the code under
  // test. Running from the repository root makes the file names relative, as in "pool/...", and
  // dropping stderr keeps the tool's messages out of the index.
  auto scan = run("cd " + q(repo.path()) + " && dpkg-scanpackages -m pool /dev/null 2>/dev/null");
  ASSERT_EQ(scan.status, 0) << scan.output;
  auto found = find_vexmorad_package(scan.output);
  ASSERT_TRUE(found) << scan.output;
  // b.10 has to beat b.2 by number, and also 1.2.4 without a build tag.
  EXPECT_EQ(found->version_text, "1.2.4+b.10");
  EXPECT_EQ(found->filename, "pool/vexmorad_1.2.4+b.10_arm64.deb");
  EXPECT_EQ(found->sha256, sha256sum(repo / found->filename));

  // Without the build-tagged ones the plain release wins over its own pre-release.
  std::filesystem::remove(pool / "vexmorad_1.2.4+b.2_arm64.deb");
  std::filesystem::remove(pool / "vexmorad_1.2.4+b.10_arm64.deb");
  scan = run("cd " + q(repo.path()) + " && dpkg-scanpackages -m pool /dev/null 2>/dev/null");
  found = find_vexmorad_package(scan.output);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version_text, "1.2.4");

  // Only other packages and architectures: nothing to take.
  for (const char* v : {"1.2.3", "1.2.4~beta.1", "1.2.4"})
    std::filesystem::remove(pool / fmt::format("vexmorad_{}_arm64.deb", v));
  scan = run("cd " + q(repo.path()) + " && dpkg-scanpackages -m pool /dev/null 2>/dev/null");
  // Shows that the index still holds packages, so the empty result below comes from the selection
  // and not from a failed scan.
  EXPECT_NE(scan.output.find("Package: vexmora-tools"), std::string::npos);
  EXPECT_FALSE(find_vexmorad_package(scan.output));
  EXPECT_FALSE(find_vexmorad_package(""));
}

BootImageSpec small_fat16() {
  // Two 512-byte sectors per cluster give about 8000 clusters in 8 MiB, which is within the FAT16
  // range of 4085 to 65524.
  return {.boot_mib = 8, .fat_bits = 16, .mkfs_options = "-s 2", .rootfs_mib = 1};
}

VexmoradUpdate update_for(const std::filesystem::path& deb, const std::string& version) {
  // The version is passed on as given and not checked against the package, so tests may use labels
  // such as "x".
  return {version, sha256sum(deb), deb.string()};
}

std::vector<std::uint8_t> first_mib(const std::vector<std::uint8_t>& image) {
  // An image shorter than 1 MiB is returned whole.
  return {image.begin(), image.begin() + std::min(image.size(), kMiB)};
}

MemoryCard card_of(const std::vector<std::uint8_t>& image) {
  MemoryCard card(image.size());
  // The card works on its own copy, so the caller's image stays available as the state before the
  // install.
  card.bytes = image;
  return card;
}

TEST(InstallVexmorad, PutsThePackageAndItsChecksumOnTheCard) {
  BootImage image(small_fat16());
  ASSERT_TRUE(image.ok());
  TempDir dir;
  // The first package is ten times the size of the second, so leftovers of the longer file would
  // show in the second round.
  auto first = test::build_vexmorad_deb(dir.path(), "1.2.0", 300'000);
  auto second = test::build_vexmorad_deb(dir.path(), "1.3.0-rc.1", 30'000);
  const auto before = image.bytes_now();

  // Twice: the folder is reused and both files end up with exactly the newer contents.
  for (const auto& [deb, version] : {std::pair{first, std::string("1.2.0")},
                                     std::pair{second, std::string("1.3.0-rc.1 (beta)")}}) {
    SCOPED_TRACE(version);
    // The image is opened afresh in each round, so the second install has to find the folder and
    // files on the disk itself.
    auto device = ImageFileDevice::open(image.path().string());
    ASSERT_TRUE(device);
    auto update = update_for(deb, version);
    // The block from before the first install is passed both times. It is used to locate the
    // partition, which the installs don't move.
    auto r = install_vexmorad(**device, first_mib(before), update);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, VexmoradOutcome::added(version));
    EXPECT_EQ(image.boot().file("vexmora-update/vexmorad.deb"), read_bytes(deb));
    // The checksum file holds the bare digest and a line break, without the file name that
    // sha256sum would add.
    EXPECT_EQ(image.boot().text("vexmora-update/vexmorad.deb.sha256"), update.sha256 + "\n");
    // fsck catches what reading the files back can't, such as lost clusters or FAT copies that
    // differ.
    auto fsck = image.boot().fsck();
    EXPECT_EQ(fsck.status, 0) << fsck.output;
  }
  auto after = image.bytes_now();
  const auto& boot = image.boot();
  // Bytes before the partition, and below those after it, must be the same as at the start, so the
  // partition table and the root file system are untouched.
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + boot.offset, after.begin()));
  EXPECT_TRUE(std::equal(before.begin() + boot.offset + boot.length, before.end(),
                         after.begin() + boot.offset + boot.length));

  // On the card itself: whole 1 MiB blocks in ascending order, then one sync.
  auto card = card_of(before);
  ASSERT_TRUE(install_vexmorad(card, first_mib(before), update_for(first, "1.2.0")));
  ASSERT_FALSE(card.writes.empty());
  for (std::size_t i = 0; i < card.writes.size(); ++i) {
    EXPECT_EQ(card.writes[i].first % kMiB, 0u);
    // The last block of a card may be shorter than 1 MiB, so its write ends at the card's end.
    EXPECT_EQ(card.writes[i].second, std::min(kMiB, card.bytes.size() - card.writes[i].first));
    if (i > 0) {
      EXPECT_GT(card.writes[i].first, card.writes[i - 1].first);
    }
  }
  EXPECT_EQ(card.syncs, 1);
}

// A FAT12 partition with 4096-byte clusters of which exactly `free` are left, into *card.
void card_with_free_clusters(std::uint32_t free, test::FatAt* boot,
                             std::vector<std::uint8_t>* card) {
  // Eight 512-byte sectors make a 4096-byte cluster. An 8 MiB partition then has at most 2048 of
  // them, few enough for FAT12.
  BootImage image({.boot_mib = 8, .fat_bits = 12, .mkfs_options = "-s 8", .rootfs_mib = 1});
  // ASSERT needs a function returning void, which is why results leave through pointers. It ends
  // just this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(image.ok());
  *boot = image.boot();
  auto device = ImageFileDevice::open(image.path().string());
  ASSERT_TRUE(device);
  auto window = PartitionWindow::open(**device, boot->offset, boot->length);
  ASSERT_TRUE(window);
  auto fs = fat::FileSystem::open(*window);
  ASSERT_TRUE(fs);
  EXPECT_EQ((*fs)->cluster_size(), 4096u);
  auto now = (*fs)->free_clusters();
  ASSERT_TRUE(now && *now > free);
  // One filler file takes all but the wanted clusters. With 1900 free and 100 wanted, for example,
  // it is 1800 * 4096 bytes long, so it ends on a cluster boundary and wastes nothing.
  EXPECT_TRUE((*fs)->write_file("filler", test::pattern((*now - free) * 4096ull, 5)));
  EXPECT_EQ((*fs)->free_clusters().value_or(0), free);
  // The file system is closed before the image is read, so the copy handed out includes the
  // filler.
  EXPECT_TRUE((*fs)->close());
  *card = image.bytes_now();
}

TEST(InstallVexmorad, SkipsLeaveTheCardUntouched) {
  TempDir dir;
  auto deb = test::build_vexmorad_deb(dir.path(), "1.0.0");
  const auto good = update_for(deb, "1.0.0");
  BootImage image(small_fat16());
  ASSERT_TRUE(image.ok());
  const auto fat_card = image.bytes_now();

  // 98 clusters of package plus 2 spare: exactly 100, so 100 free fit and 99 do not.
  auto exact = dir / "exact.bin";
  // 98 * 4096 = 401408, so the package ends exactly on a cluster boundary and one byte more would
  // need another cluster.
  test::write_bytes(exact, test::pattern(401'408, 1));
  test::FatAt small_boot;
  std::vector<std::uint8_t> hundred_free, ninety_nine_free;
  ASSERT_NO_FATAL_FAILURE(card_with_free_clusters(100, &small_boot, &hundred_free));
  ASSERT_NO_FATAL_FAILURE(card_with_free_clusters(99, &small_boot, &ninety_nine_free));

  std::vector<std::uint8_t> no_fs = fat_card;
  // Wipes the start of the partition, boot sector included, but leaves the partition table, so the
  // partition is found and then can't be opened.
  std::fill(no_fs.begin() + image.boot().offset, no_fs.begin() + image.boot().offset + 4096, 0);

  struct Case {
    const char* name;
    const std::vector<std::uint8_t>* card;
    VexmoradUpdate update;
    std::vector<std::uint8_t> block0;  // empty: the card's own first MiB
    std::string reason;
  };
  // Each case fails at a later step than a plain install would: reading the download, its
  // checksum, the partition table, the file system or the free space. In the last case 99 clusters
  // are 405504 bytes and 100 are 409600, so both round to 0.4 MB in the message.
  const Case cases[] = {
      {"no download",
       &fat_card,
       {"1.0.0", good.sha256, (dir / "missing.deb").string()},
       {},
       "couldn't read the vexmorad download (No such file or directory (os error 2))"},
      {"a folder, not a file",
       &fat_card,
       {"1.0.0", good.sha256, dir.path().string()},
       {},
       "couldn't read the vexmorad download (Is a directory (os error 21))"},
      {"checksum",
       &fat_card,
       {"1.0.0", std::string(64, '0'), good.deb},
       {},
       "the vexmorad download doesn't match its checksum"},
      {"upper-case checksum",
       &fat_card,
       {"1.0.0",
        [&] {
          // Digests must be in lower case here. The index reader already lowers them, so this
          // comparison can be exact.
          std::string s = good.sha256;
          for (auto& ch : s) ch = ascii_upper(ch);
          return s;
        }(),
        good.deb},
       {},
       "the vexmorad download doesn't match its checksum"},
      {"no partition table", &fat_card, good, std::vector<std::uint8_t>(kMiB, 0),
       "the image has no boot partition to carry vexmorad"},
      {"no file system", &no_fs, good, {}, "couldn't open the card's boot partition ("},
      {"one cluster short",
       &ninety_nine_free,
       update_for(exact, "x"),
       {},
       "the card's boot partition has no room for vexmorad (0.4 MB free, 0.4 MB needed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto card = card_of(*c.card);
    auto r = install_vexmorad(card, c.block0.empty() ? first_mib(*c.card) : c.block0, c.update);
    // A skip is a successful result with a reason, not an error, so the caller can go on without
    // the package.
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->kind, VexmoradOutcome::Kind::Skipped) << r->text;
    // The reason is compared as a prefix, because the file system case ends with details in
    // brackets that the table leaves open.
    EXPECT_TRUE(r->text.starts_with(c.reason)) << r->text;
    EXPECT_TRUE(card.writes.empty());
    EXPECT_EQ(card.syncs, 0);
    // The recorded writes could miss a change made some other way, so the bytes are compared too.
    EXPECT_TRUE(card.bytes == *c.card);
  }

  // The same package fits when exactly as many clusters are free as it needs.
  auto card = card_of(hundred_free);
  auto r = install_vexmorad(card, first_mib(hundred_free), update_for(exact, "x"));
  ASSERT_TRUE(r) << r.error();
  // Together with the 99-cluster case this fixes the limit from both sides: a space check that is
  // off by one in either direction fails one of them.
  EXPECT_EQ(*r, VexmoradOutcome::added("x"));
}

TEST(InstallVexmorad, CardFailures) {
  TempDir dir;
  auto deb = test::build_vexmorad_deb(dir.path(), "1.0.0");
  BootImage image(small_fat16());
  ASSERT_TRUE(image.ok());
  const auto bytes_before = image.bytes_now();

  auto card = card_of(bytes_before);
  // A seek failure is reported while opening the card, before anything else can go wrong.
  card.fail_on(MemoryCard::Op::Seek, 0);
  EXPECT_EQ(install_vexmorad(card, first_mib(bytes_before), update_for(deb, "1")).error(),
            "open the card: injected");

  // Replacing the whole card restores the bytes and also clears the injected failure, so the cases
  // stay independent.
  card = card_of(bytes_before);
  card.fail_on(MemoryCard::Op::Write, 0);
  EXPECT_EQ(install_vexmorad(card, first_mib(bytes_before), update_for(deb, "1")).error(),
            "write vexmorad to the card: injected");

  // A card that cannot be read is a skip, and nothing is written.
  card = card_of(bytes_before);
  // Unlike a failed write, a failed read happens while the card is still unchanged, so it can be
  // treated as a skip.
  card.fail_on(MemoryCard::Op::Read, 0);
  auto r = install_vexmorad(card, first_mib(bytes_before), update_for(deb, "1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, VexmoradOutcome::Kind::Skipped);
  EXPECT_EQ(r->text, "couldn't open the card's boot partition (read boot sector: injected)");
  EXPECT_TRUE(card.writes.empty());
}

// A long-name entry naming `name`, as some FAT writers put before "." and "..".
void put_long_name(std::uint8_t* e, std::string_view name, const std::uint8_t* short_entry) {
  // Byte positions of the 13 UTF-16 units in a 32-byte long-name entry. They come in three groups,
  // because the attribute, checksum and cluster fields lie between them.
  static constexpr int kSlots[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  std::memset(e, 0, 32);
  e[0] = 0x41;  // the last (and only) part
  // The attribute value 0x0F marks the entry as part of a long name.
  e[11] = 0x0F;
  std::uint8_t sum = 0;
  // The standard checksum over the 11 bytes of the short name: rotate right by one bit, then add
  // the next byte. It ties the long name to the short entry that follows, so a wrong sum would
  // make the entry an orphan.
  for (int i = 0; i < 11; ++i)
    sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + short_entry[i]);
  e[13] = sum;
  for (std::size_t i = 0; i < 13; ++i) {
    // The name is followed by one zero unit and then 0xFFFF up to slot 13. For "." that is the
    // dot, a zero and eleven times 0xFFFF.
    std::uint16_t ch = i < name.size()    ? static_cast<std::uint8_t>(name[i])
                       : i == name.size() ? 0
                                          : 0xFFFF;
    store_le16(&e[kSlots[i]], ch);
  }
}

// Absolute offset on the image of a folder's first cluster, from the boot sector's geometry.
std::uint64_t folder_offset(const BootImage& image, std::string_view path) {
  auto device = ImageFileDevice::open(image.path().string());
  EXPECT_TRUE(device);
  auto window = PartitionWindow::open(**device, image.boot().offset, image.boot().length);
  EXPECT_TRUE(window);
  auto fs = fat::FileSystem::open(*window);
  EXPECT_TRUE(fs);
  auto info = (*fs)->stat(path);
  // EXPECT is used because ASSERT can't stand in a function that returns a value. The path must
  // name an existing folder other than the root, since its cluster number is used below.
  EXPECT_TRUE(info && *info && (*info)->is_dir);
  const auto& g = (*fs)->geometry();
  // Data clusters are numbered from 2, so cluster 2 lies at the first data sector and cluster 5
  // three clusters after it. The partition's own offset is added because the file system counts
  // from its start.
  return image.boot().offset + g.first_data_sector * g.bytes_per_sector +
         std::uint64_t((*info)->first_cluster - 2) * g.cluster_size;
}

// Turns the "." and ".." entries at f into long-name, ".", long-name, "..", as some FAT writers
// lay out a new folder; ".." is given a first cluster that is not the root.
void put_long_name_dots(std::uint8_t* f) {
  // Both entries are saved first, because the new order overwrites them: the long name for "."
  // goes where "." was. The result takes 128 bytes, so f must be a new folder without further
  // entries.
  std::uint8_t dot[32], dotdot[32];
  std::memcpy(dot, f, 32);
  std::memcpy(dotdot, f + 32, 32);
  // Byte 26 is the low byte of the first cluster. In a folder directly below the root, ".." has to
  // hold 0, so 5 gives the repair a second thing to put right.
  dotdot[26] = 5;
  put_long_name(f, ".", dot);
  std::memcpy(f + 32, dot, 32);
  put_long_name(f + 64, "..", dotdot);
  std::memcpy(f + 96, dotdot, 32);
}

// The same four entries as loose bytes, for places that are not a folder.
std::vector<std::uint8_t> long_name_dots() {
  std::vector<std::uint8_t> run(128, 0);
  // Short names fill 11 bytes, padded with spaces and without a terminator.
  std::memcpy(run.data(), ".          ", 11);
  std::memcpy(run.data() + 32, "..         ", 11);
  // 0x10 is the directory attribute, which makes the bytes look like real "." and ".." entries.
  run[11] = run[32 + 11] = 0x10;
  run[26] = 7;
  put_long_name_dots(run.data());
  return run;
}

TEST(InstallVexmorad, RepairsAFolderThatStartsWithLongNames) {
  BootImage image(small_fat16());
  ASSERT_TRUE(image.ok());
  // The folder is made with an outside tool, so it starts as a regular folder with "." and ".." in
  // its first two slots.
  ASSERT_EQ(run("mmd -i " + image.boot().mtools() + " ::vexmora-update").status, 0);

  const std::uint64_t at = folder_offset(image, "vexmora-update");
  auto bytes_now = image.bytes_now();
  std::uint8_t dot[32];
  std::memcpy(dot, bytes_now.data() + at, 32);
  // Confirms that the computed offset really is the start of the folder before bytes are written
  // there.
  ASSERT_EQ(std::memcmp(dot, ".          ", 11), 0);
  put_long_name_dots(bytes_now.data() + at);
  test::write_bytes(image.path(), bytes_now);

  TempDir dir;
  auto deb = test::build_vexmorad_deb(dir.path(), "1.0.0");
  auto device = ImageFileDevice::open(image.path().string());
  ASSERT_TRUE(device);
  auto r = install_vexmorad(**device, first_mib(bytes_now), update_for(deb, "1.0.0"));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(*r, VexmoradOutcome::added("1.0.0"));

  auto after = image.bytes_now();
  const std::uint8_t* a = after.data() + at;
  // "." is back in the first slot, byte for byte, including its cluster number.
  EXPECT_EQ(std::memcmp(a, dot, 32), 0);
  EXPECT_EQ(std::memcmp(a + 32, "..         ", 11), 0);
  // Bytes 20 and 21 hold the high half of the first cluster and 26 and 27 the low half. All zero
  // means the root, so the planted 5 is gone.
  EXPECT_EQ(a[32 + 20] | a[32 + 21] | a[32 + 26] | a[32 + 27], 0);
  // 0xE5 in the first byte marks a deleted entry. The two slots left over by the move are freed
  // rather than kept as duplicates.
  EXPECT_EQ(a[64], 0xE5);
  EXPECT_EQ(a[96], 0xE5);
  EXPECT_EQ(image.boot().file("vexmora-update/vexmorad.deb"), read_bytes(deb));
  auto fsck = image.boot().fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}

// The repair is for the package's own folder: the same four entries anywhere else on the card
// (right after a partition that ends inside a cache block, in the package's own bytes, at the
// start of another folder) are left exactly as they were.
TEST(InstallVexmorad, TheRepairTouchesNothingButItsOwnFolder) {
  const auto dots = long_name_dots();
  TempDir dir;

  {
    SCOPED_TRACE("right after a partition that ends 512 KiB into a block");
    // 1.5 MiB to 3.5 MiB, so the block from 3 MiB holds both partition and gap.
    BootImage image({.boot_start_sector = 3072,
                     .boot_mib = 2,
                     .fat_bits = 12,
                     .mkfs_options = "-s 4",
                     .rootfs_mib = 1});
    ASSERT_TRUE(image.ok());
    const std::uint64_t end = image.boot().offset + image.boot().length;
    // The partition must end in the middle of a cache block: 1.5 + 2 = 3.5 MiB, half way through
    // the block that starts at 3 MiB.
    ASSERT_EQ(end % kMiB, kMiB / 2);
    auto before = image.bytes_now();
    // The look-alike entries go directly behind the partition, in the half of the block that isn't
    // part of it.
    std::copy(dots.begin(), dots.end(), before.begin() + end);
    test::write_bytes(image.path(), before);

    // A package that fills the partition to its last clusters, so the block is written.
    std::uint64_t room = 0;
    {
      auto device = ImageFileDevice::open(image.path().string());
      ASSERT_TRUE(device);
      auto window = PartitionWindow::open(**device, image.boot().offset, image.boot().length);
      ASSERT_TRUE(window);
      auto fs = fat::FileSystem::open(*window);
      ASSERT_TRUE(fs);
      // Four clusters are held back. The exact-fit case above needs two beyond the package, so the
      // install still has room.
      room = ((*fs)->free_clusters().value() - 4) * (*fs)->cluster_size();
    }
    // File data starts after the partition's start, so a package this long must reach into the
    // block at 3 MiB. Otherwise that block might never be written and the test would prove
    // nothing.
    ASSERT_GT(image.boot().offset + room, 3 * kMiB);
    auto package = dir / "large.deb";
    test::write_bytes(package, test::pattern(room, 3));

    auto device = ImageFileDevice::open(image.path().string());
    ASSERT_TRUE(device);
    auto r = install_vexmorad(**device, first_mib(before), update_for(package, "1.0.0"));
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(*r, VexmoradOutcome::added("1.0.0"));
    auto after = image.bytes_now();
    // Covers the planted entries and everything after them to the end of the image, since the
    // shared block is written back as a whole.
    EXPECT_TRUE(std::equal(before.begin() + end, before.end(), after.begin() + end));
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + image.boot().offset, after.begin()));
    EXPECT_EQ(image.boot().file("vexmora-update/vexmorad.deb"), read_bytes(package));
    auto fsck = image.boot().fsck();
    EXPECT_EQ(fsck.status, 0) << fsck.output;
  }

  {
    SCOPED_TRACE("in the package's own bytes");
    BootImage image(small_fat16());
    ASSERT_TRUE(image.ok());
    // The four entries at every 64 KiB of the package: sector-aligned on the card, in every block.
    auto bytes = test::pattern(3 * kMiB, 8);
    // 3 MiB in steps of 64 KiB gives 48 copies, which makes 16 in each 1 MiB of the package.
    for (std::size_t at = 0; at < bytes.size(); at += 64 * 1024)
      std::copy(dots.begin(), dots.end(), bytes.begin() + at);
    auto package = dir / "holds-dots.deb";
    test::write_bytes(package, bytes);
    const auto update = update_for(package, "1.0.0");

    auto device = ImageFileDevice::open(image.path().string());
    ASSERT_TRUE(device);
    auto r = install_vexmorad(**device, first_mib(image.bytes_now()), update);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(*r, VexmoradOutcome::added("1.0.0"));
    auto on_card = image.boot().file("vexmora-update/vexmorad.deb");
    ASSERT_TRUE(on_card);
    // A single repaired copy would change the digest, so this one comparison covers all of them.
    EXPECT_EQ(sha256_hex(*on_card), update.sha256);
    auto fsck = image.boot().fsck();
    EXPECT_EQ(fsck.status, 0) << fsck.output;
  }

  {
    SCOPED_TRACE("at the start of another folder");
    BootImage image(small_fat16());
    ASSERT_TRUE(image.ok());
    ASSERT_EQ(run("mmd -i " + image.boot().mtools() + " ::other").status, 0);
    // The offset is looked up while the folder is still regular, before its first entries are
    // replaced.
    const std::uint64_t at = folder_offset(image, "other");
    auto before = image.bytes_now();
    put_long_name_dots(before.data() + at);
    test::write_bytes(image.path(), before);

    auto deb = test::build_vexmorad_deb(dir.path(), "1.0.0");
    auto device = ImageFileDevice::open(image.path().string());
    ASSERT_TRUE(device);
    auto r = install_vexmorad(**device, first_mib(before), update_for(deb, "1.0.0"));
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(*r, VexmoradOutcome::added("1.0.0"));
    auto after = image.bytes_now();
    // 128 bytes are the four planted entries, which must survive although they look just like the
    // ones repaired in the package's folder.
    EXPECT_TRUE(std::equal(before.begin() + at, before.begin() + at + 128, after.begin() + at));
    EXPECT_EQ(image.boot().file("vexmora-update/vexmorad.deb"), read_bytes(deb));
  }
}

}  // namespace
}  // namespace vexmora
