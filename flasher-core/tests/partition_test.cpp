/*
 * Checks how the boot partition is found in the first mebibyte of a disk image, for both MBR and
 * GPT tables. The tables come from sfdisk, and a case may then patch a few bytes to break one rule
 * before find_boot_partition reads the block. The expected result is either a byte offset and
 * length or an error text. Further tests read a GPT entry field by field and hold crc32 to its
 * published check value.
 */
#include "vexmora/flasher-core/partition.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "card_fixtures.hpp"
#include "partition_internal.hpp"
#include "vexmora_test/files.hpp"

namespace vexmora {
namespace {

using vexmora::test::q;
using vexmora::test::read_bytes;
using vexmora::test::run;
using vexmora::test::TempDir;

using test::files::kMiB;

// The first mebibyte of an 8 MiB image partitioned by sfdisk.
std::vector<std::uint8_t> block0_from_sfdisk(const std::string& script) {
  // Results are cached by script, so sfdisk runs once for each distinct table. Callers get a copy,
  // so the bytes they patch never reach the cache.
  static std::map<std::string, std::vector<std::uint8_t>> made;
  if (auto it = made.find(script); it != made.end()) return it->second;
  TempDir dir;
  auto img = dir / "disk.img";
  EXPECT_EQ(run("truncate -s 8M " + q(img)).status, 0);
  // printf turns the script's two-character \n sequences into line breaks. A script must therefore
  // hold no single quote and no stray percent sign.
  auto r = run("printf '" + script + "' | " + test::tool("sfdisk") + " -q " + q(img));
  EXPECT_EQ(r.status, 0) << r.output;
  auto all = read_bytes(img);
  // Cutting 8 MiB down to one also drops the backup GPT at the end of the disk, so the parser sees
  // the primary table alone.
  all.resize(kMiB);
  made[script] = all;
  return all;
}

const std::string kEsp = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
const std::string kBasic = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
const std::string kLinux = "0FC63DAF-8483-4772-8E79-3D69E47DE4C9";

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// With want set, the search must succeed with that location. Otherwise it must fail with error as
// its full text, and an empty error asks just for the word "loops" in the message.
struct Case {
  std::string name;
  std::string script;
  std::function<void(std::vector<std::uint8_t>&)> mutate;
  std::optional<PartitionLocation> want;
  std::string error;
};

TEST(FindBootPartition, PicksTheFirstFatPartitionOrSaysWhyNot) {
  // Everything lies below sector 2048, so the extended boot records fit in the first mebibyte. The
  // FAT logical partition at sector 768 is expected at byte 768 * 512 = 393216.
  const std::string extended =
      "label: dos\\nstart=64,size=256,type=83\\nstart=512,size=1024,type=5\\n"
      "start=576,size=128,type=83\\nstart=768,size=256,type=c\\n";
  const std::string gpt = "label: gpt\\nstart=2048,size=4096,type=" + kEsp +
                          "\\nstart=6144,size=4096,type=" + kBasic + "\\n";
  auto none = [](std::vector<std::uint8_t>&) {};
  // The patched offsets follow the on-disk layouts: MBR entry 1 starts at byte 446, the GPT header
  // at 512 and its entry array at 1024. The revision and header size patches also spoil the header
  // CRC, yet they are reported by their own texts, so those checks must come before the checksum.
  std::vector<Case> cases = {
      {"second primary",
       "label: dos\\nstart=2048,size=4096,type=83\\nstart=6144,size=8192,type=c\\n", none,
       PartitionLocation{6144 * 512, 8192 * 512}, ""},
      {"logical in block 0", extended, none, PartitionLocation{768 * 512, 256 * 512}, ""},
      {"ESP before basic data", gpt, none, PartitionLocation{2048 * 512, 4096 * 512}, ""},
      {"basic data after Linux",
       "label: gpt\\nstart=2048,size=2048,type=" + kLinux +
           "\\nstart=4096,size=4096,type=" + kBasic + "\\n",
       none, PartitionLocation{4096 * 512, 4096 * 512}, ""},
      {"no FAT in MBR", "label: dos\\nstart=2048,size=4096,type=83\\n", none, std::nullopt,
       "no FAT boot partition found in image MBR"},
      {"no FAT in GPT", "label: gpt\\nstart=2048,size=4096,type=" + kLinux + "\\n", none,
       std::nullopt, "no FAT boot partition found in image GPT"},
      {"no signature", "label: dos\\nstart=2048,size=4096,type=c\\n", [](auto& b) { b[511] = 0; },
       std::nullopt, "parse MBR: invalid MBR signature"},
      {"bad boot flag", "label: dos\\nstart=2048,size=4096,type=c\\n",
       [](auto& b) { b[446] = 0x12; }, std::nullopt,
       "parse MBR: invalid boot flag 0x12 in MBR entry 1"},
      {"extended chain loops", extended,
       // The first EBR (sector 512) points its next entry back at itself.
       [](auto& b) {
         // Start sectors of chained records are relative to the extended partition, so 0 leads
         // back to sector 512. Type 5 and a nonzero count make the entry a link to follow.
         put32(b, 512 * 512 + 446 + 16 + 8, 0);
         b[512 * 512 + 446 + 16 + 4] = 5;
         put32(b, 512 * 512 + 446 + 16 + 12, 1);
       },
       std::nullopt, ""},
      {"GPT entry array CRC", gpt, [](auto& b) { b[1024 + 56] ^= 1; }, std::nullopt,
       "parse GPT: GPT partition entry array CRC32 mismatch"},
      {"GPT header CRC", gpt, [](auto& b) { b[512 + 40] ^= 1; }, std::nullopt,
       "parse GPT: GPT header CRC32 mismatch"},
      {"GPT revision", gpt, [](auto& b) { b[512 + 10] = 2; }, std::nullopt,
       "parse GPT: unsupported GPT revision 0x00020000"},
      {"GPT header size", gpt, [](auto& b) { put32(b, 512 + 12, 600); }, std::nullopt,
       "parse GPT: invalid GPT header size 600"},
      {"4096-byte sectors", gpt,
       [](auto& b) {
         // On a disk with 4096-byte sectors the header sits at byte 4096. Moving it there leaves
         // zeros at 512, where the parser looks for the signature.
         std::copy_n(b.begin() + 512, 512, b.begin() + 4096);
         std::fill_n(b.begin() + 512, 512, 0);
       },
       std::nullopt, "parse GPT: invalid GPT signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto block0 = block0_from_sfdisk(c.script);
    c.mutate(block0);
    auto got = find_boot_partition(block0);
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->offset, c.want->offset);
      EXPECT_EQ(got->length, c.want->length);
    } else {
      ASSERT_FALSE(got);
      if (c.error.empty()) {
        EXPECT_NE(got.error().find("loops"), std::string::npos) << got.error();
      } else {
        EXPECT_EQ(got.error(), c.error);
      }
    }
  }
}

TEST(FindBootPartition, ExtendedRecordsBeyondBlock0AreAnError) {
  // The extended partition starts at byte 10240 * 512 = 5242880, past the block. The FAT partition
  // inside it can't be seen, so the answer is this error and not "no FAT boot partition found".
  auto block0 = block0_from_sfdisk(
      "label: dos\\nstart=2048,size=8192,type=83\\nstart=10240,size=4096,type=5\\n"
      "start=10304,size=2048,type=c\\n");
  auto got = find_boot_partition(block0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "parse MBR: extended boot record at sector 10240 lies beyond the first 1048576 bytes");
}

TEST(ReadGpt, GuidsAreMixedEndianAndNamesDecoded) {
  auto block0 = block0_from_sfdisk(
      "label: gpt\\nlabel-id: 4EE37F25-DA78-5740-BE25-CD2A75EF2B4B\\n"
      "start=2048,size=4096,type=" +
      kEsp + ",uuid=01234567-89AB-CDEF-0123-456789ABCDEF,name=EFI\\n");
  auto gpt = read_gpt(block0);
  ASSERT_TRUE(gpt) << gpt.error();
  EXPECT_EQ(gpt->disk_guid.to_string(), "4EE37F25-DA78-5740-BE25-CD2A75EF2B4B");
  ASSERT_EQ(gpt->entries.size(), 1u);
  const GptEntry& e = gpt->entries[0];
  EXPECT_EQ(e.type.to_string(), kEsp);
  EXPECT_EQ(e.unique.to_string(), "01234567-89AB-CDEF-0123-456789ABCDEF");
  // On disk the first three fields are little-endian.
  EXPECT_EQ(e.unique.bytes[0], 0x67);
  // The last two fields are stored in reading order, so byte 8 is the 01 of "0123".
  EXPECT_EQ(e.unique.bytes[8], 0x01);
  EXPECT_EQ(e.name, "EFI");
  EXPECT_EQ(e.first_lba, 2048u);
  // last_lba is inclusive: 2048 + 4096 - 1 = 6143.
  EXPECT_EQ(e.last_lba, 6143u);
  EXPECT_EQ(Guid::parse("c12a7328-f81f-11d2-ba4b-00a0c93ec93b"), e.type);
  // Still 36 characters long, but one hyphen has moved to the end, so the right length alone is
  // not enough.
  EXPECT_FALSE(Guid::parse("C12A7328F81F-11D2-BA4B-00A0C93EC93B-"));
}

TEST(Crc32, MatchesTheStandardCheckValue) {
  const std::string s = "123456789";
  EXPECT_EQ(crc32(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())),
            0xCBF43926u);
}

}  // namespace
}  // namespace vexmora
