/*
 * Runs the FAT code on real image files and lets mkfs.vfat, mtools and fsck.fat act as independent
 * judges. FatImage formats a partition inside a larger patterned file, and open_fs stacks a
 * device, a partition window and a FileSystem on top of it. Tests that write through the
 * FileSystem close it before outside tools read the image, so that what they see is complete.
 * DamagedImage instead patches the bytes of a small image without a partition offset, to check
 * error texts and that a failed operation writes nothing.
 */
#include "vexmora/flasher-core/fat.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "card_fixtures.hpp"
#include "vexmora/base/bytes.hpp"
#include "vexmora/flasher-core/block_cache.hpp"
#include "vexmora/flasher-core/card_device.hpp"
#include "vexmora_test/root.hpp"

namespace vexmora::fat {
namespace {

using vexmora::test::bytes;
using vexmora::test::pattern;
using vexmora::test::q;
using vexmora::test::read_bytes;
using vexmora::test::run;
using vexmora::test::TempDir;

// In bytes; mkfs.vfat gets the same place as sector 2048 (1048576 / 512).
constexpr std::uint64_t kPartStart = 1 << 20;

// One file system to make and the type the driver should detect. part_bytes must be a whole number
// of KiB, because it is divided by 1024 for mkfs.vfat and a remainder would be lost.
struct Layout {
  int fat_bits;
  std::uint64_t part_bytes;
  std::string extra_mkfs;  // e.g. cluster size
  FatType expected;
  // GoogleTest finds this by argument lookup and prints "FAT12" for a failing parameter instead of
  // a dump of its bytes.
  friend void PrintTo(const Layout& l, std::ostream* os) { *os << "FAT" << l.fat_bits; }
};

// An image with guard bytes around a FAT file system made by mkfs.vfat at 1 MiB.
class FatImage {
 public:
  explicit FatImage(const Layout& layout) : layout_(layout), path_(dir_ / "card.img") {
    // One guard of 1 MiB goes on each side, so a 4 MiB partition makes a 6 MiB file. The pattern
    // fill makes a stray write visible.
    std::uint64_t total = kPartStart + layout.part_bytes + kPartStart;
    vexmora::test::write_bytes(path_, pattern(total, 7));
    auto r = run(fmt::format("{} -F {} {} --offset {} {} {}", vexmora::test::tool("mkfs.vfat"),
                             layout.fat_bits, layout.extra_mkfs, kPartStart / 512, q(path_),
                             layout.part_bytes / 1024));
    // ASSERT_ macros return from the function, which a constructor doesn't allow, so the result is
    // kept in ok_ for the test to assert on.
    EXPECT_EQ(r.status, 0) << r.output;
    ok_ = r.status == 0;
  }

  // False when mkfs.vfat failed (the test was told why): the test stops there.
  bool ok() const { return ok_; }

  const std::filesystem::path& path() const { return path_; }
  // mtools takes a byte offset after "@@", here 1048576, unlike the sector count given to
  // mkfs.vfat.
  std::string mtools_image() const { return q(path_) + fmt::format("@@{}", kPartStart); }

  // fsck.fat -n on a copy of the partition's bytes (it has no offset option).
  vexmora::test::Run fsck() const {
    auto part = dir_ / "part.img";
    auto all = read_bytes(path_);
    std::vector<std::uint8_t> slice(all.begin() + kPartStart,
                                    all.begin() + kPartStart + layout_.part_bytes);
    vexmora::test::write_bytes(part, slice);
    return run(vexmora::test::tool("fsck.fat") + " -n " + q(part));
  }

  // Joins the bytes before and after the partition. Comparing two such copies, taken before and
  // after a write, shows whether the driver strayed beyond its window.
  std::vector<std::uint8_t> outside() const {
    auto all = read_bytes(path_);
    all.erase(all.begin() + kPartStart, all.begin() + kPartStart + layout_.part_bytes);
    return all;
  }

  // The exit status isn't checked, so a failing mtype shows up only as a mismatch in the caller's
  // comparison.
  std::string mtype(const std::string& name) const {
    return run("mtype -i " + mtools_image() + " '::" + name + "'").output;
  }

  // Names of a folder as mtools lists them (bare long names).
  std::set<std::string> mdir_names(const std::string& folder) const {
    auto r = run("mdir -b -i " + mtools_image() + " '::" + folder + "'");
    std::set<std::string> names;
    std::size_t start = 0;
    // mdir -b prints full paths, with a slash after folders. For the root, "::/vexmora-update/"
    // loses the prefix "::/" and then the slash, leaving "vexmora-update".
    std::string prefix = "::/" + (folder.empty() ? "" : folder + "/");
    while (start < r.output.size()) {
      auto end = r.output.find('\n', start);
      // A last line without a newline ends at the end of the output; start then moves past it and
      // the loop stops.
      if (end == std::string::npos) end = r.output.size();
      std::string line = r.output.substr(start, end - start);
      if (line.rfind(prefix, 0) == 0) line = line.substr(prefix.size());
      if (!line.empty() && line.back() == '/') line.pop_back();
      if (!line.empty()) names.insert(line);
      start = end + 1;
    }
    return names;
  }

  // Must stay before path_: members are initialized in the order they are declared, and path_ is
  // built from dir_.
  TempDir dir_;
  Layout layout_;
  std::filesystem::path path_;
  bool ok_ = false;
};

// Keeps the layers of an open image together. Members are destroyed in reverse order, so the file
// system goes first, then the window it was opened on, and the device last.
struct Opened {
  std::unique_ptr<ImageFileDevice> device;
  std::optional<PartitionWindow> window;
  std::unique_ptr<FileSystem> fs;
};

Opened open_fs(const FatImage& image) {
  Opened o;
  auto dev = ImageFileDevice::open(image.path().string());
  EXPECT_TRUE(dev);
  o.device = std::move(*dev);
  auto w = PartitionWindow::open(*o.device, kPartStart, image.layout_.part_bytes);
  EXPECT_TRUE(w);
  o.window.emplace(std::move(*w));
  auto fs = FileSystem::open(*o.window);
  EXPECT_TRUE(fs) << fs.error().text;
  // When the open fails, fs stays null, which a test can assert on.
  if (fs) o.fs = std::move(*fs);
  return o;
}

class FatLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(FatLayouts, WritesWhatFsckAndMtoolsAccept) {
  FatImage image(GetParam());
  ASSERT_TRUE(image.ok());
  // Taken after mkfs.vfat and before the driver's first write, so later differences come from the
  // driver.
  auto guard = image.outside();
  const auto deb = pattern(300'000, 1);
  const std::string long_name = "A File With A Rather Long Name.json";
  {
    // The inner scope destroys the file system, window and device before the outside tools read
    // the file.
    auto o = open_fs(image);
    ASSERT_TRUE(o.fs);
    EXPECT_EQ(o.fs->fat_type(), GetParam().expected);
    ASSERT_TRUE(
        o.fs->write_file("cmdline.txt", bytes("console=tty1 root=/dev/mmcblk0p2 rootwait\n")));
    ASSERT_TRUE(o.fs->write_file("README.TXT", bytes("upper")));
    ASSERT_TRUE(o.fs->write_file(long_name, bytes("{\"a\":1}")));
    ASSERT_TRUE(o.fs->create_dir("vexmora-update"));
    ASSERT_TRUE(o.fs->create_dir("vexmora-update"));  // reused
    ASSERT_TRUE(o.fs->write_file("vexmora-update/vexmorad.deb", deb));
    ASSERT_TRUE(o.fs->write_file("vexmora-update/vexmorad.deb.sha256", bytes("ab\n")));
    // Enough long names to outgrow the folder's first cluster.
    ASSERT_TRUE(o.fs->create_dir("overlays"));
    // Each name has 22 characters and so needs two long-name entries of 13 characters plus a short
    // one: 3 x 32 = 96 bytes. Sixty of them take 5760 bytes, against clusters of 512 bytes in the
    // FAT32 layout and 2048 in the FAT16 one.
    for (int i = 0; i < 60; ++i) {
      ASSERT_TRUE(o.fs->write_file(fmt::format("overlays/overlay-number-{:02}.dtbo", i),
                                   pattern(700 + i, i)));
    }
    // Replacing a longer file leaves exactly the new contents.
    ASSERT_TRUE(o.fs->write_file("cmdline.txt", bytes("short")));
    // Paths compare case-insensitively.
    ASSERT_TRUE(o.fs->write_file("VEXMORA-UPDATE/VexmoraD.Deb.SHA256", bytes("cd\n")));
    ASSERT_TRUE(o.fs->close());
  }
  EXPECT_EQ(image.outside(), guard) << "bytes outside the partition changed";

  auto fsck = image.fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  // A run without complaints prints just two lines, its version and a summary. Counting lines
  // catches warnings that leave the exit status at 0.
  EXPECT_EQ(std::count(fsck.output.begin(), fsck.output.end(), '\n'), 2) << "fsck.fat warned:\n"
                                                                         << fsck.output;

  EXPECT_EQ(image.mdir_names(""), (std::set<std::string>{"cmdline.txt", "README.TXT", long_name,
                                                         "vexmora-update", "overlays"}));
  // Writing through "VEXMORA-UPDATE/VexmoraD.Deb.SHA256" must replace the existing file and keep
  // its stored spelling, not add a second entry.
  EXPECT_EQ(image.mdir_names("vexmora-update"),
            (std::set<std::string>{"vexmorad.deb", "vexmorad.deb.sha256"}));
  EXPECT_EQ(image.mdir_names("overlays").size(), 60u);
  EXPECT_EQ(image.mtype("cmdline.txt"), "short");
  EXPECT_EQ(image.mtype(long_name), "{\"a\":1}");
  EXPECT_EQ(image.mtype("vexmora-update/vexmorad.deb.sha256"), "cd\n");
  EXPECT_EQ(bytes(image.mtype("vexmora-update/vexmorad.deb")), deb);
  // File 59 was written with 700 + 59 bytes and seed 59, so a mix-up between the sixty files would
  // show here.
  EXPECT_EQ(bytes(image.mtype("overlays/overlay-number-59.dtbo")), pattern(759, 59));

  // The free count we keep (and FSInfo on FAT32) agrees with mtools' own count.
  auto o = open_fs(image);
  auto free = o.fs->free_clusters();
  ASSERT_TRUE(free);
  auto mdir = run("mdir -i " + image.mtools_image() + " ::").output;
  // mdir groups digits with spaces, so "40 960 bytes free" has to become "40960bytesfree" before
  // the search.
  std::erase(mdir, ' ');
  std::uint64_t expected_bytes = std::uint64_t(*free) * o.fs->cluster_size();
  EXPECT_NE(mdir.find(std::to_string(expected_bytes) + "bytesfree"), std::string::npos)
      << mdir << " expected " << expected_bytes;
  if (GetParam().fat_bits == 32) {
    auto all = read_bytes(image.path());
    // Only FAT32 has an FSInfo sector; its free cluster count is the 32-bit little-endian value at
    // byte 488.
    std::size_t info = kPartStart + o.fs->geometry().fsinfo_sector * 512;
    std::uint32_t stored = le32(&all[info + 488]);
    EXPECT_EQ(stored, *free) << "FSInfo's free count";
  }

  // A folder's first cluster is found where its "." and ".." entries are, first and second.
  auto folder = o.fs->stat("vexmora-update");
  // Two checks: the lookup itself succeeded, and it found an entry.
  ASSERT_TRUE(folder && *folder);
  auto at = o.fs->cluster_start((*folder)->first_cluster);
  ASSERT_TRUE(at);
  auto all = read_bytes(image.path());
  // cluster_start counts from the start of the partition, so kPartStart is added. A short name
  // fills 11 bytes padded with spaces, and the next entry begins 32 bytes later.
  EXPECT_EQ(std::string(all.begin() + kPartStart + *at, all.begin() + kPartStart + *at + 11),
            ".          ");
  EXPECT_EQ(std::string(all.begin() + kPartStart + *at + 32, all.begin() + kPartStart + *at + 43),
            "..         ");
  // Data clusters are numbered from 2, so the last of 100 clusters would be 101. It starts last -
  // 2 whole clusters after the first data sector.
  const std::uint32_t last = o.fs->cluster_count() + 1;
  EXPECT_EQ(o.fs->cluster_start(last), (o.fs->geometry().first_data_sector * 512 +
                                        std::uint64_t(last - 2) * o.fs->cluster_size()));
  // Clusters 0 and 1 hold no data, last + 1 is the first number beyond the end, and the largest
  // 32-bit value must not wrap round into the valid range.
  for (std::uint32_t outside : {0u, 1u, last + 1, 0xFFFFFFFFu})
    EXPECT_FALSE(o.fs->cluster_start(outside)) << outside;
}

// The cluster count decides the FAT type. 24 MiB in 2 KiB clusters gives at most 12288, within
// FAT16's range of 4085 to 65524; 40 MiB in 512-byte clusters gives up to 81920, enough for FAT32
// even after the tables are taken off.
INSTANTIATE_TEST_SUITE_P(Types, FatLayouts,
                         ::testing::Values(Layout{12, 4 << 20, "", FatType::Fat12},
                                           Layout{16, 24 << 20, "-s 4", FatType::Fat16},
                                           Layout{32, 40 << 20, "-s 1", FatType::Fat32}),
                         [](const auto& info) {
                           return fmt::format("Fat{}", info.param.fat_bits);
                         });

TEST(Fat, ReadsWhatMtoolsWrote) {
  FatImage image({32, 40 << 20, "-s 1", FatType::Fat32});
  ASSERT_TRUE(image.ok());
  TempDir src;
  // With 512-byte clusters this takes 137 clusters, so reading it back depends on following a long
  // chain.
  const auto big = pattern(70'000, 3);
  vexmora::test::write_bytes(src / "Some Long Name.json", bytes("long"));
  vexmora::test::write_bytes(src / "CONFIG.TXT", bytes("short"));
  vexmora::test::write_bytes(src / "lower.txt", bytes("lower"));
  vexmora::test::write_bytes(src / "big.bin", big);
  // The order matters: mmd makes /Boot/Nested before the last mcopy copies into it.
  for (const std::string& cmd :
       {"mmd -i " + image.mtools_image() + " ::/Boot ::/Boot/Nested",
        "mcopy -i " + image.mtools_image() + " " + q(src / "Some Long Name.json") + " " +
            q(src / "CONFIG.TXT") + " " + q(src / "lower.txt") + " ::/",
        "mcopy -i " + image.mtools_image() + " " + q(src / "big.bin") + " ::/Boot/Nested/"}) {
    auto r = run(cmd);
    ASSERT_EQ(r.status, 0) << cmd << "\n" << r.output;
  }

  auto o = open_fs(image);
  ASSERT_TRUE(o.fs);
  auto root = o.fs->list_dir("");
  ASSERT_TRUE(root);
  std::set<std::string> names;
  for (const auto& e : *root) names.insert(e.name);
  EXPECT_EQ(names,
            (std::set<std::string>{"Some Long Name.json", "CONFIG.TXT", "lower.txt", "Boot"}));

  struct Case {
    std::string path;
    std::vector<std::uint8_t> want;
  };
  // Lookups ignore case, accept the short alias as well as the long name, and skip leading or
  // doubled slashes.
  for (const Case& c : std::vector<Case>{{"some long name.JSON", bytes("long")},
                                         {"SOMELO~1.JSO", bytes("long")},
                                         {"config.txt", bytes("short")},
                                         {"LOWER.TXT", bytes("lower")},
                                         {"boot/nested/BIG.BIN", big},
                                         {"/Boot//Nested/big.bin", big}}) {
    auto data = o.fs->read_file(c.path);
    ASSERT_TRUE(data) << c.path << ": " << data.error().text;
    EXPECT_EQ(*data, c.want) << c.path;
  }
  // Missing parent folders are not created on the way; the error names the folder that wasn't
  // found.
  auto missing = o.fs->create_file("nope/file.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(missing.error().text, "folder \"nope\" not found");
}

TEST(Fat, FailedWriteForLackOfSpaceLeavesAConsistentFileSystem) {
  FatImage image({12, 256 << 10, "", FatType::Fat12});
  ASSERT_TRUE(image.ok());
  {
    auto o = open_fs(image);
    ASSERT_TRUE(o.fs);
    auto free = o.fs->free_clusters();
    ASSERT_TRUE(free);
    std::uint64_t room = std::uint64_t(*free) * o.fs->cluster_size();
    ASSERT_TRUE(o.fs->write_file("a.bin", pattern(room / 2, 1)));
    // Asks for all the space that was free at the start, after a.bin has taken half of it, so it
    // can't fit.
    auto full = o.fs->write_file("b.bin", pattern(room, 2));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, IoErrorKind::StorageFull);
    // Only a.bin's clusters may be gone, so the failed write must give back what it took. The sum
    // rounds up: with 5 free clusters of 2048 bytes, half the room is 5120 bytes, which takes 3
    // clusters and leaves 2.
    EXPECT_EQ(o.fs->free_clusters().value(),
              *free - (room / 2 + o.fs->cluster_size() - 1) / o.fs->cluster_size());
    ASSERT_TRUE(o.fs->close());
  }
  auto fsck = image.fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  EXPECT_EQ(std::count(fsck.output.begin(), fsck.output.end(), '\n'), 2) << "fsck.fat warned:\n"
                                                                         << fsck.output;
}

TEST(Fat, WorksThroughTheBlockCacheAndWritesNothingUntilWriteBack) {
  FatImage image({16, 24 << 20, "-s 4", FatType::Fat16});
  ASSERT_TRUE(image.ok());
  auto before = read_bytes(image.path());
  auto dev = ImageFileDevice::open(image.path().string());
  ASSERT_TRUE(dev);
  auto length = (*dev)->stream_length();
  ASSERT_TRUE(length);
  {
    // The cache sits between the device and the partition window, so the file system's writes stop
    // there at first.
    BlockCache cache(**dev, *length);
    auto w = PartitionWindow::open(cache, kPartStart, image.layout_.part_bytes);
    ASSERT_TRUE(w);
    auto fs = FileSystem::open(*w);
    ASSERT_TRUE(fs);
    ASSERT_TRUE((*fs)->create_dir("vexmora-update"));
    ASSERT_TRUE((*fs)->write_file("vexmora-update/vexmorad.deb", pattern(2 << 20, 5)));
    ASSERT_TRUE((*fs)->close());
    // Closing the file system brings its changes only as far as the cache; the image file must
    // still be untouched.
    EXPECT_EQ(read_bytes(image.path()), before);
    // Called on the cache as an rvalue, so this has to be its last use, after the file system is
    // closed.
    ASSERT_TRUE(std::move(cache).write_back());
  }
  auto fsck = image.fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  EXPECT_EQ(std::count(fsck.output.begin(), fsck.output.end(), '\n'), 2) << "fsck.fat warned:\n"
                                                                         << fsck.output;
  EXPECT_EQ(bytes(image.mtype("vexmora-update/vexmorad.deb")), pattern(2 << 20, 5));
}

TEST(Fat, ShortNamesAndAliases) {
  FatImage image({16, 24 << 20, "-s 4", FatType::Fat16});
  ASSERT_TRUE(image.ok());
  struct Case {
    std::string name;
    std::string short_name;  // as our listing and mtools show it
  };
  // The order counts: the index is the file's contents, and the second "Long File" name gets ~2.
  // Aliases keep six characters before the tail: spaces and extra dots go, "+" and "=" become "_",
  // and the two bytes of "Ü" become a single "_". The extension starts at the last dot and is cut
  // to three letters. The "Ü" literal is split because the "b" after it would be read as another
  // hex digit.
  const std::vector<Case> cases = {
      {"cmdline.txt", "cmdline.txt"},
      {"README.TXT", "README.TXT"},
      {"Readme2.txt", "README~1.TXT"},
      {"Long File Name One.txt", "LONGFI~1.TXT"},
      {"Long File Name Two.txt", "LONGFI~2.TXT"},
      {"vexmorad.deb.sha256", "VEXMOR~1.SHA"},
      {".hidden", "HIDDEN~1"},
      {"a+b=c.txt", "A_B_C~1.TXT"},
      {"\xC3\x9C"
       "bersicht.txt",
       "_BERSI~1.TXT"},
      {"UPPER.tar.gz", "UPPERT~1.GZ"},
  };
  {
    auto o = open_fs(image);
    ASSERT_TRUE(o.fs);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      ASSERT_TRUE(o.fs->write_file(cases[i].name, bytes(std::to_string(i)))) << cases[i].name;
    }
    auto listed = o.fs->list_dir("/");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      // Entries must be listed in the order they were created, with the long name's case kept.
      EXPECT_EQ((*listed)[i].name, cases[i].name);
      EXPECT_EQ((*listed)[i].short_name, cases[i].short_name);
    }
    // A forbidden character, a trailing dot, a control character and a UTF-8 lead byte with
    // nothing after it must each be refused.
    for (const std::string bad : {"what?", "trailing.", "con\x01trol", "\xC3"}) {
      auto r = o.fs->create_file(bad);
      EXPECT_FALSE(r) << bad;
    }
    ASSERT_TRUE(o.fs->close());
  }
  auto fsck = image.fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  EXPECT_EQ(std::count(fsck.output.begin(), fsck.output.end(), '\n'), 2) << "fsck.fat warned:\n"
                                                                         << fsck.output;
  // mtools opens each file by its alias, which shows that the alias on disk leads to the right
  // contents.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(image.mtype(cases[i].short_name), std::to_string(i)) << cases[i].short_name;
  }
}

TEST(Fat, WithMirroringOffOnlyTheActiveFatChanges) {
  FatImage image({32, 40 << 20, "-s 1", FatType::Fat32});
  ASSERT_TRUE(image.ok());
  auto all = read_bytes(image.path());
  // In the FAT32 flags, bit 7 (0x80) turns mirroring off and the low bits number the table in use.
  all[kPartStart + 40] = 0x81;  // FAT 1 active, no mirroring
  vexmora::test::write_bytes(image.path(), all);
  FileSystem::Geometry geo;
  {
    auto o = open_fs(image);
    ASSERT_TRUE(o.fs);
    geo = o.fs->geometry();
    ASSERT_EQ(geo.active_fat, 1u);
    ASSERT_TRUE(o.fs->write_file("file.bin", pattern(10'000, 4)));
    ASSERT_TRUE(o.fs->close());
  }
  auto after = read_bytes(image.path());
  // Copies table k out of an image. The tables follow the reserved sectors one after another: with
  // 32 reserved sectors and 640 per table, table 1 would start at sector 672, byte 344064.
  auto fat = [&](const std::vector<std::uint8_t>& img, std::uint32_t k) {
    auto start = img.begin() + kPartStart + (geo.reserved_sectors + k * geo.fat_sectors) * 512;
    return std::vector<std::uint8_t>(start, start + geo.fat_sectors * 512);
  };
  EXPECT_EQ(fat(after, 0), fat(all, 0));
  EXPECT_NE(fat(after, 1), fat(all, 1));
  auto o = open_fs(image);
  // Table 0 never got this file's chain, so the read works only if it uses the active table too.
  EXPECT_EQ(o.fs->read_file("FILE.BIN").value(), pattern(10'000, 4));
}

// A small FAT12 file system filling a whole file, with a file and a folder made by mtools.
class DamagedImage {
 public:
  DamagedImage() : path_(dir_ / "fs.img") { make(); }

  // False when a tool failed making it (the test was told why): the test stops there.
  bool ok() const { return ok_; }

  // Separate from the constructor because ASSERT_ macros need a void function to return from. ok_
  // is set on the last line, so an early return leaves it false.
  void make() {
    // -C creates the file, with 1024 blocks of 1 KiB. The file system starts at byte 0, so it is
    // opened on the device without a window.
    auto r = run(vexmora::test::tool("mkfs.vfat") + " -F 12 -C " + q(path_) + " 1024");
    ASSERT_EQ(r.status, 0) << r.output;
    // The file must span at least two clusters, because the looping case rewrites the entry of
    // file_cluster_ + 1.
    vexmora::test::write_bytes(dir_ / "data.bin", pattern(5000, 9));
    ASSERT_EQ(run("mmd -i " + q(path_) + " ::/folder").status, 0);
    ASSERT_EQ(run("mcopy -i " + q(path_) + " " + q(dir_ / "data.bin") + " ::/folder/").status, 0);
    auto dev = ImageFileDevice::open(path_.string());
    ASSERT_TRUE(dev);
    auto fs = FileSystem::open(**dev);
    ASSERT_TRUE(fs);
    geo_ = (*fs)->geometry();
    file_cluster_ = (*fs)->stat("folder/data.bin").value()->first_cluster;
    dir_cluster_ = (*fs)->stat("folder").value()->first_cluster;
    // The damage functions edit this copy in memory; nothing reaches the file until save().
    bytes_ = read_bytes(path_);
    ok_ = true;
  }

  // Sets a FAT12 entry in each copy of the table, so the copies stay equal. Entries are 12 bits
  // wide, and entry n starts at byte n + n / 2. An odd one fills the upper 12 bits of the 16-bit
  // word there and an even one the lower 12; the other 4 bits belong to a neighbour and are kept.
  // Setting cluster 3 to 0xFF0 reads the word at byte 4, keeps its lowest 4 bits and puts 0xFF00
  // above them. The value must fit in 12 bits.
  void set_fat(std::uint32_t cluster, std::uint32_t value) {
    for (std::uint32_t k = 0; k < geo_.fat_count; ++k) {
      std::size_t off =
          (geo_.reserved_sectors + k * geo_.fat_sectors) * 512 + cluster + cluster / 2;
      std::uint16_t v = le16(&bytes_[off]);
      v = cluster & 1 ? (v & 0x000F) | (value << 4) : (v & 0xF000) | value;
      store_le16(&bytes_[off], v);
    }
  }
  // Needs c >= 2, the first data cluster. With the data area at sector 33 and 4 sectors per
  // cluster, cluster 5 starts at sector 45, byte 23040.
  std::size_t cluster_offset(std::uint32_t c) const {
    return (geo_.first_data_sector + (c - 2) * geo_.sectors_per_cluster) * 512;
  }
  void save() { vexmora::test::write_bytes(path_, bytes_); }

  TempDir dir_;
  std::filesystem::path path_;
  FileSystem::Geometry geo_;
  std::uint32_t file_cluster_ = 0, dir_cluster_ = 0;
  std::vector<std::uint8_t> bytes_;
  bool ok_ = false;
};

TEST(Fat, DamagedFileSystemsGiveClearErrorsAndAreNotWritten) {
  struct Case {
    std::string name;
    std::function<void(DamagedImage&)> damage;
    std::string error;  // part of the text
  };
  // Writes a value, and within this test hides the le16 that reads one.
  auto le16 = [](DamagedImage& d, std::size_t at, std::uint16_t v) {
    store_le16(&d.bytes_[at], v);
  };
  // The boot sector cases patch fields at fixed offsets: 11 is bytes per sector, 13 sectors per
  // cluster, 19 total sectors, 22 sectors per table. 4000 sectors are too many for a 1 MiB file,
  // which holds 2048. The chain cases change table entries; 0xFF0 (4080) lies below the
  // end-of-chain marks, which start at 0xFF8, so it is taken as a link to a cluster that doesn't
  // exist.
  const std::vector<Case> cases = {
      {"no signature", [](auto& d) { d.bytes_[510] = 0; },
       "invalid boot sector: missing signature 0x55 0xAA"},
      {"zero bytes per sector", [&](auto& d) { le16(d, 11, 0); },
       "invalid boot sector: 0 bytes per sector"},
      {"odd sectors per cluster", [](auto& d) { d.bytes_[13] = 3; },
       "invalid boot sector: 3 sectors per cluster"},
      {"bigger than its partition", [&](auto& d) { le16(d, 19, 4000); },
       "is larger than its partition"},
      {"FAT too small", [&](auto& d) { le16(d, 22, 1); }, "too small for"},
      {"looping file chain", [](auto& d) { d.set_fat(d.file_cluster_ + 1, d.file_cluster_); },
       "the cluster chain of file \"data.bin\" loops"},
      {"chain past the end", [](auto& d) { d.set_fat(d.file_cluster_, 0xFF0); },
       "points past the end of the file system (cluster 4080)"},
      {"chain into a free cluster", [](auto& d) { d.set_fat(d.file_cluster_, 0); },
       "runs into a free cluster"},
      {"size beyond the chain",
       [](auto& d) {
         auto dir = d.bytes_.begin() + d.cluster_offset(d.dir_cluster_);
         // The name as stored on disk: eight characters padded with spaces, then the extension
         // without a dot.
         std::string name = "DATA    BIN";
         auto entry = std::search(dir, dir + d.geo_.cluster_size, name.begin(), name.end());
         ASSERT_NE(entry, dir + d.geo_.cluster_size);
         // The size is a 32-bit little-endian value at byte 28, so a 1 in byte 30 adds 65536: 5000
         // becomes 70536, far more than the chain holds.
         entry[30] = 0x01;
       },
       "is shorter than its size"},
      {"folder that never ends",
       [](auto& d) {
         std::size_t off = d.cluster_offset(d.dir_cluster_);
         // Fills each 32-byte slot with a plain file entry, so no zero byte marks the end of the
         // folder. Linking the cluster to itself then makes a scan go round until the loop is
         // noticed.
         for (std::size_t i = 0; i < d.geo_.cluster_size; i += 32) {
           std::fill_n(d.bytes_.begin() + off + i, 11, 'X');
           d.bytes_[off + i + 11] = 0x20;
         }
         d.set_fat(d.dir_cluster_, d.dir_cluster_);
       },
       "the cluster chain of folder \"folder\" loops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DamagedImage image;
    ASSERT_TRUE(image.ok());
    c.damage(image);
    image.save();
    auto before = read_bytes(image.path_);
    {
      auto dev = ImageFileDevice::open(image.path_.string());
      ASSERT_TRUE(dev);
      std::string error;
      auto fs = FileSystem::open(**dev);
      // Damage can stop the open itself or show only when the file is used; in both cases error
      // ends up with the text to compare.
      if (!fs) {
        error = fs.error().text;
      } else {
        auto data = (*fs)->read_file("folder/data.bin");
        // Replacing has to fail as well, since it would have to deal with the old file's damaged
        // chain.
        auto replaced = (*fs)->write_file("folder/data.bin", bytes("new"));
        EXPECT_FALSE(data);
        EXPECT_FALSE(replaced) << "replaced a damaged file";
        error = data ? replaced.error().text : data.error().text;
        // Closing after the failed calls must succeed and, as the comparison below shows, leave
        // the image unchanged.
        ASSERT_TRUE((*fs)->close());
      }
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    EXPECT_EQ(read_bytes(image.path_), before) << "a failed operation wrote to the image";
  }
}

}  // namespace
}  // namespace vexmora::fat
