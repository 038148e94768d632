#include "vexmora/flasher-core/fat.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "card_fixtures.hpp"
#include "vexmora/flasher-core/block_cache.hpp"
#include "vexmora/flasher-core/device.hpp"

namespace vexmora::fat {
namespace {

using vexmora::testing::bytes;
using vexmora::testing::pattern;
using vexmora::testing::q;
using vexmora::testing::read_all;
using vexmora::testing::run;
using vexmora::testing::TempDir;

constexpr std::uint64_t kPartStart = 1 << 20;

struct Layout {
  int fat_bits;
  std::uint64_t part_bytes;
  std::string extra_mkfs;  // e.g. cluster size
  FatType expected;
  friend void PrintTo(const Layout& l, std::ostream* os) { *os << "FAT" << l.fat_bits; }
};

// An image with guard bytes around a FAT file system made by mkfs.vfat at 1 MiB.
class FatImage {
 public:
  explicit FatImage(const Layout& layout) : layout_(layout), path_(dir_ / "card.img") {
    std::uint64_t total = kPartStart + layout.part_bytes + kPartStart;
    vexmora::testing::write_all_file(path_, pattern(total, 7));
    auto r =
        run(fmt::format("mkfs.vfat -F {} {} --offset {} {} {}", layout.fat_bits, layout.extra_mkfs,
                        kPartStart / 512, q(path_), layout.part_bytes / 1024));
    EXPECT_EQ(r.status, 0) << r.output;
  }

  const std::filesystem::path& path() const { return path_; }
  std::string mtools_image() const { return q(path_) + fmt::format("@@{}", kPartStart); }

  // fsck.fat -n on a copy of the partition's bytes (it has no offset option).
  vexmora::testing::Run fsck() const {
    auto part = dir_ / "part.img";
    auto all = read_all(path_);
    std::vector<std::uint8_t> slice(all.begin() + kPartStart,
                                    all.begin() + kPartStart + layout_.part_bytes);
    vexmora::testing::write_all_file(part, slice);
    return run("fsck.fat -n " + q(part));
  }

  std::vector<std::uint8_t> outside() const {
    auto all = read_all(path_);
    all.erase(all.begin() + kPartStart, all.begin() + kPartStart + layout_.part_bytes);
    return all;
  }

  std::string mtype(const std::string& name) const {
    return run("mtype -i " + mtools_image() + " '::" + name + "'").output;
  }

  // Names of a folder as mtools lists them (bare long names).
  std::set<std::string> mdir_names(const std::string& folder) const {
    auto r = run("mdir -b -i " + mtools_image() + " '::" + folder + "'");
    std::set<std::string> names;
    std::size_t start = 0;
    std::string prefix = "::/" + (folder.empty() ? "" : folder + "/");
    while (start < r.output.size()) {
      auto end = r.output.find('\n', start);
      if (end == std::string::npos) end = r.output.size();
      std::string line = r.output.substr(start, end - start);
      if (line.rfind(prefix, 0) == 0) line = line.substr(prefix.size());
      if (!line.empty() && line.back() == '/') line.pop_back();
      if (!line.empty()) names.insert(line);
      start = end + 1;
    }
    return names;
  }

  TempDir dir_;
  Layout layout_;
  std::filesystem::path path_;
};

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
  if (fs) o.fs = std::move(*fs);
  return o;
}

class FatLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(FatLayouts, WritesWhatFsckAndMtoolsAccept) {
  FatImage image(GetParam());
  auto guard = image.outside();
  const auto deb = pattern(300'000, 1);
  const std::string long_name = "A File With A Rather Long Name.json";
  {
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

  EXPECT_EQ(image.mdir_names(""), (std::set<std::string>{"cmdline.txt", "README.TXT", long_name,
                                                         "vexmora-update", "overlays"}));
  EXPECT_EQ(image.mdir_names("vexmora-update"),
            (std::set<std::string>{"vexmorad.deb", "vexmorad.deb.sha256"}));
  EXPECT_EQ(image.mdir_names("overlays").size(), 60u);
  EXPECT_EQ(image.mtype("cmdline.txt"), "short");
  EXPECT_EQ(image.mtype(long_name), "{\"a\":1}");
  EXPECT_EQ(image.mtype("vexmora-update/vexmorad.deb.sha256"), "cd\n");
  EXPECT_EQ(bytes(image.mtype("vexmora-update/vexmorad.deb")), deb);
  EXPECT_EQ(bytes(image.mtype("overlays/overlay-number-59.dtbo")), pattern(759, 59));

  // The free count we keep (and FSInfo on FAT32) agrees with mtools' own count.
  auto o = open_fs(image);
  auto free = o.fs->free_clusters();
  ASSERT_TRUE(free);
  auto mdir = run("mdir -i " + image.mtools_image() + " ::").output;
  std::erase(mdir, ' ');
  std::uint64_t expected_bytes = std::uint64_t(*free) * o.fs->cluster_size();
  EXPECT_NE(mdir.find(std::to_string(expected_bytes) + "bytesfree"), std::string::npos)
      << mdir << " expected " << expected_bytes;
}

INSTANTIATE_TEST_SUITE_P(Types, FatLayouts,
                         ::testing::Values(Layout{12, 4 << 20, "", FatType::Fat12},
                                           Layout{16, 24 << 20, "-s 4", FatType::Fat16},
                                           Layout{32, 40 << 20, "-s 1", FatType::Fat32}),
                         [](const auto& info) {
                           return fmt::format("Fat{}", info.param.fat_bits);
                         });

TEST(Fat, ReadsWhatMtoolsWrote) {
  FatImage image({32, 40 << 20, "-s 1", FatType::Fat32});
  TempDir src;
  const auto big = pattern(70'000, 3);
  vexmora::testing::write_all_file(src / "Some Long Name.json", bytes("long"));
  vexmora::testing::write_all_file(src / "CONFIG.TXT", bytes("short"));
  vexmora::testing::write_all_file(src / "lower.txt", bytes("lower"));
  vexmora::testing::write_all_file(src / "big.bin", big);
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
  auto missing = o.fs->create_file("nope/file.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(missing.error().text, "folder \"nope\" not found");
}

TEST(Fat, FailedWriteForLackOfSpaceLeavesAConsistentFileSystem) {
  FatImage image({12, 256 << 10, "", FatType::Fat12});
  {
    auto o = open_fs(image);
    ASSERT_TRUE(o.fs);
    auto free = o.fs->free_clusters();
    ASSERT_TRUE(free);
    std::uint64_t room = std::uint64_t(*free) * o.fs->cluster_size();
    ASSERT_TRUE(o.fs->write_file("a.bin", pattern(room / 2, 1)));
    auto full = o.fs->write_file("b.bin", pattern(room, 2));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, IoErrorKind::StorageFull);
    EXPECT_EQ(o.fs->free_clusters().value(),
              *free - (room / 2 + o.fs->cluster_size() - 1) / o.fs->cluster_size());
    ASSERT_TRUE(o.fs->close());
  }
  auto fsck = image.fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}

TEST(Fat, WorksThroughTheBlockCacheAndWritesNothingUntilWriteBack) {
  FatImage image({16, 24 << 20, "-s 4", FatType::Fat16});
  auto before = read_all(image.path());
  auto dev = ImageFileDevice::open(image.path().string());
  ASSERT_TRUE(dev);
  auto length = (*dev)->stream_length();
  ASSERT_TRUE(length);
  {
    BlockCache cache(**dev, *length);
    auto w = PartitionWindow::open(cache, kPartStart, image.layout_.part_bytes);
    ASSERT_TRUE(w);
    auto fs = FileSystem::open(*w);
    ASSERT_TRUE(fs);
    ASSERT_TRUE((*fs)->create_dir("vexmora-update"));
    ASSERT_TRUE((*fs)->write_file("vexmora-update/vexmorad.deb", pattern(2 << 20, 5)));
    ASSERT_TRUE((*fs)->close());
    EXPECT_EQ(read_all(image.path()), before);
    ASSERT_TRUE(std::move(cache).write_back());
  }
  auto fsck = image.fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  EXPECT_EQ(bytes(image.mtype("vexmora-update/vexmorad.deb")), pattern(2 << 20, 5));
}

}  // namespace
}  // namespace vexmora::fat
