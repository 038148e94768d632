/*
 * Exercises the backup store and the fetching of backups from devices. Documents go through the
 * header check, then into a folder under a temporary data directory as
 * "<slug>-<stamp>-src<hex>.json", and the tests compare the listing, the bytes on disk and the
 * exact error texts. The store tests write hand-made files beside saved ones to see which are
 * listed, pruned, read or deleted. The due tests pass in a fixed time instead of reading the
 * clock. The device tests fetch over HTTP from a loopback server, and share a mutex and a set of
 * URLs that mark the backups under way.
 */
#include "vexmora/flasher-ops/fleet/backup.hpp"
#include "vexmora/base/rfc3339.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fleet/backup_docs.hpp"
#include "fleet/backup_internal.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/flasher-ops/fleet/cloud.hpp"
#include "vexmora_test/files.hpp"
#include "vexmora_test/loopback_http.hpp"
#include "vexmora_test/scoped_env.hpp"
#include "vexmora_test/temp_dir.hpp"

namespace vexmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::backups::doc;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A std::string copy of the shared text, so that the expected errors below can be built from it
// with +.
const std::string kNotABackup(kNotABackupText);

// Keeps the order of the entries, so the checks on it also test how a listing is sorted.
std::vector<std::string> ids(const std::vector<BackupEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

// A directory iterator gives names in no fixed order; passing them through a set sorts them, so
// ElementsAre can compare against a fixed sequence.
std::vector<std::string> files_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return {names.begin(), names.end()};
}

// A tailnet peer whose backups name `host`.
BackupSource tailnet_source(std::string host) {
  return {.url = "http://" + ascii_lowercase(host) + ".tail.ts.net", .host_name = host};
}

// The id a backup from that peer gets: "<slug>-<stamp>-src<hex>".
std::string id_from(std::string_view stem, const BackupSource& source) {
  // The tag is made from the URL and not from the host name, so two peers with the same host name
  // get different ids.
  return fmt::format("{}-{}", stem, backup_source_tag(source.url));
}

// The cloud's address matters to the summary: its own Tang servers are left out.
class CloudBase : public ::testing::Test {
 protected:
  test::env::ScopedEnv cloud_{kCloudApiUrlEnv, "https://cloud.vexmora.test"};
  // Must stay above dir_, which is built from it: members are initialised in the order they are
  // declared. The folder dir_ names is not created here, so a test can also check that nothing
  // made it.
  test::files::TempDir tmp_{"vexmora-backups"};
  fs::path dir_ = tmp_ / "data/com.vexmora.flasher/backups";
};

// The header is read from an object by member name or from an array by position: format, hostname,
// created, card. A wrong type, a repeated "format" or text after the value makes the document no
// backup at all, while an absent or null format gets a longer text and a whole number other than 1
// is named in the error. 18446744073709551616 is 2^64, one more than an unsigned 64-bit number
// holds, and counts as unreadable, not as an unsupported format.
TEST(BackupHeader, WhatReadsAsABackup) {
  const std::string no_format = kNotABackup + " — it names no format";
  struct Case {
    const char* document;
    std::string error;  // empty: reads
  } cases[] = {
      {R"({"format":1})", ""},
      {R"( {"format":1,"hostname":"h","created":"c","card":{"x":1},"other":[1,{}]} )", ""},
      {R"([1,"h","c",null])", ""},
      {R"({"format":1,"card":null})", ""},
      {"", kNotABackup},
      {"not json", kNotABackup},
      {R"("text")", kNotABackup},
      {R"({"format":1} x)", kNotABackup},
      {R"({"format":1,"format":1})", kNotABackup},
      {R"({"format":1,"hostname":null})", kNotABackup},
      {R"({"format":1,"created":5})", kNotABackup},
      {R"({"format":-1})", kNotABackup},
      {R"({"format":1.5})", kNotABackup},
      {R"({"format":"1"})", kNotABackup},
      {R"({"format":18446744073709551616})", kNotABackup},
      {R"({})", no_format},
      {R"({"format":null,"hostname":"h"})", no_format},
      {R"([])", no_format},
      {R"({"format":2})",
       "This backup is format 2 and this Flasher reads only format 1 — update the Flasher"},
      {R"({"format":0})",
       "This backup is format 0 and this Flasher reads only format 1 — update the Flasher"},
  };
  // Failed cases compare the whole error text, since unreadable, without a format and of another
  // format are told apart by their text alone.
  for (const auto& c : cases) {
    auto header = check_backup_header(c.document);
    if (c.error.empty()) {
      EXPECT_TRUE(header) << c.document << ": " << header.error();
    } else {
      ASSERT_FALSE(header) << c.document;
      EXPECT_EQ(header.error(), c.error) << c.document;
    }
  }
  // In the array form, the second place is the hostname and the third is the creation date.
  auto header = check_backup_header(R"([1,"h","c",{"fightMode":true}])");
  ASSERT_TRUE(header);
  EXPECT_EQ(header->hostname, "h");
  EXPECT_EQ(header->created, "c");
}

using BackupSummary = CloudBase;

// Traces the card from the document to the JSON the page gets. Absent members take defaults, but
// one member of a wrong type turns the whole card to null. The written threshold is capped by the
// servers left to count, where the cloud's own servers together count as one: threshold 2 with two
// cloud addresses becomes 1, 3 with two other hosts and the cloud stays 3, and 4 with no servers
// becomes 0.
TEST_F(BackupSummary, CardAsThePageSeesIt) {
  // Has the same host as the address CloudBase sets; the match with that setting is what makes a
  // server count as the cloud's.
  const std::string cloud = "https://cloud.vexmora.test/v1/tang/";
  struct Case {
    std::string card;  // the "card" member's value; empty: no member
    std::string written;
  } cases[] = {
      {"", "null"},
      {"null", "null"},
      {"{}", R"({"fightMode":false,"passwordLogin":false,"encryption":null,"controlServer":"",)"
             R"("tailnetNode":false})"},
      {R"({"fightMode":null,"passwordLogin":true})", "null"},
      {R"({"controlServer":7})", "null"},
      {R"("card")", "null"},
      {R"([true,true,null,"https://hs.example",true])",
       R"({"fightMode":true,"passwordLogin":true,"encryption":null,)"
       R"("controlServer":"https://hs.example","tailnetNode":true})"},
      // A member named twice: the later counts.
      {R"({"fightMode":true,"fightMode":false,"extra":1})",
       R"({"fightMode":false,"passwordLogin":false,"encryption":null,"controlServer":"",)"
       R"("tailnetNode":false})"},
      // Cloud servers (even with blanks around them) count as one; another host stays.
      {R"({"encryption":{"threshold":3,"tangUrls":["http://a","http://b"," )" + cloud + "k1 \"]}}",
       R"({"fightMode":false,"passwordLogin":false,"encryption":{"threshold":3,)"
       R"("tangUrls":["http://a","http://b"],"cloud":true},"controlServer":"","tailnetNode":false})"},
      {R"({"encryption":{"threshold":2,"tangUrls":[")" + cloud + "a\",\"" + cloud + "b\"]}}",
       R"({"fightMode":false,"passwordLogin":false,"encryption":{"threshold":1,"tangUrls":[],)"
       R"("cloud":true},"controlServer":"","tailnetNode":false})"},
      {R"({"encryption":{"threshold":2,"tangUrls":["https://other.test/v1/tang/k"," x "]}})",
       R"({"fightMode":false,"passwordLogin":false,"encryption":{"threshold":2,)"
       R"("tangUrls":["https://other.test/v1/tang/k"," x "],"cloud":false},"controlServer":"",)"
       R"("tailnetNode":false})"},
      {R"({"encryption":{"threshold":4,"cloud":"ignored"}})",
       R"({"fightMode":false,"passwordLogin":false,"encryption":{"threshold":0,"tangUrls":[],)"
       R"("cloud":false},"controlServer":"","tailnetNode":false})"},
      {R"({"encryption":[5,["http://a"]]})",
       R"({"fightMode":false,"passwordLogin":false,"encryption":{"threshold":1,)"
       R"("tangUrls":["http://a"],"cloud":false},"controlServer":"","tailnetNode":false})"},
      {R"({"encryption":{"threshold":-1}})", "null"},
      {R"({"encryption":{"threshold":4294967296}})", "null"},
      {R"({"encryption":{"tangUrls":[1]}})", "null"},
      {R"({"encryption":{"tangUrls":"http://a"}})", "null"},
  };
  for (const auto& c : cases) {
    // An empty card leaves the member out altogether, which is a different document from one with
    // "card":null; both must be written as null.
    std::string document = c.card.empty()
                               ? doc("Drone", "2026-01-02T03:04:05Z")
                               : doc("Drone", "2026-01-02T03:04:05Z", ",\"card\":" + c.card);
    auto header = check_backup_header(document);
    // The header has to read even when the card is malformed: a bad card costs the summary its
    // card, not the backup its place in the list.
    ASSERT_TRUE(header) << document;
    EXPECT_EQ(write_backup_entry(summarize_backup("drone-1", *header)),
              R"({"id":"drone-1","hostname":"Drone","created":"2026-01-02T03:04:05Z","card":)" +
                  c.written + R"(,"source":null})")
        << c.card;
  }
}

// A slug is the host name in lower case with just ASCII letters, digits and hyphens kept and the
// outer hyphens cut off; "-Ärger-Ünit-" loses two letters and its ends and becomes "rger-nit". If
// nothing is left it is "drone". A stamp is the digits of the creation date, so "1.2" gives "12";
// a date without digits falls back to the given time in Unix seconds.
TEST(BackupNaming, SlugAndStamp) {
  // Its count of seconds is the 1700000000 expected where the creation date holds no digits.
  auto now = std::chrono::system_clock::time_point(1'700'000'000s);
  struct Case {
    const char* hostname;
    const char* created;
    const char* id;
  } cases[] = {
      {"Drone_01", "2026-03-04T05:06:07Z", "drone01-20260304050607"},
      {"--", "yesterday", "drone-1700000000"},
      {"", "", "drone-1700000000"},
      {"-Ärger-Ünit-", "1.2", "rger-nit-12"},
      {"a--b", "x9", "a--b-9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backup_slug(c.hostname) + "-" + backup_stamp(c.created, now), c.id) << c.hostname;
  }
  // With no digits in the date and a clock before 1970 there is nothing to build from, and the
  // stamp is empty rather than a negative number.
  EXPECT_EQ(backup_stamp("", std::chrono::system_clock::time_point(-5s)), "");
}

using BackupStore = CloudBase;

// Follows one backup through saving, listing, file modes and replacement. The document has uneven
// spacing, a line break and an escaped letter on purpose: parsing it and writing it out again
// would change those bytes, and the comparison with the stored file would fail.
TEST_F(BackupStore, SaveKeepsTheBytesOwnerOnly) {
  const std::string document =
      "{ \"format\" : 1, \"hostname\": \"Drone_01\",\n"
      "  \"created\": \"2026-03-04T05:06:07Z\", \"secret\": \"k\\u00e9y\" }";
  const BackupSource drone = tailnet_source("Drone_01");
  const std::string id = id_from("drone01-20260304050607", drone);
  auto saved = save_backup(dir_, document, drone);
  ASSERT_TRUE(saved) << saved.error();
  // The last field is the host part of the sender's address. The listing below must return the
  // same entry from the folder alone, although the id holds just a tag and the document doesn't
  // name the address.
  EXPECT_EQ(*saved, (BackupEntry{id, "Drone_01", "2026-03-04T05:06:07Z", std::nullopt,
                                 "drone_01.tail.ts.net"}));
  EXPECT_EQ(list_backup_entries(dir_), std::vector<BackupEntry>{*saved});
  EXPECT_EQ(test::files::read_text(dir_ / (id + ".json")), document);
  // Beside it, the address its sender's tag stands for; no temporary left.
  const std::string tag = backup_source_tag(drone.url);
  // ElementsAre fails on an extra file as well, which is how a leftover temporary would show.
  EXPECT_THAT(files_in(dir_), ElementsAre(id + ".json", tag + ".source"));
  EXPECT_EQ(test::files::read_text(dir_ / (tag + ".source")), drone.url);
  struct stat st{};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions: 0700
  // for the folder, 0600 for the backup.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ / (id + ".json")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same name again replaces the first; the host name's letter case is the device's.
  ASSERT_TRUE(save_backup(dir_, doc("drone_01", "2026-03-04T05:06:07Z", R"(,"second":1)"), drone));
  // "drone_01" gives the same slug as "Drone_01", and the stamp and the address are unchanged, so
  // the id is the same and the second document takes the first one's file.
  EXPECT_THAT(test::files::read_text(dir_ / (id + ".json")), HasSubstr("second"));
  EXPECT_EQ(list_backup_entries(dir_).size(), 1u);

  // A folder left open to others by an earlier run is closed again.
  fs::permissions(dir_, fs::perms::all);
  // The save itself has to tighten the folder: it already exists here, so setting the mode when
  // creating it would not be enough.
  ASSERT_TRUE(save_backup(dir_, doc("other", "1"), tailnet_source("other")));
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Covers failures at three points: the document, the folder and the backup's own file.
TEST_F(BackupStore, ABadDocumentOrFolderWritesNothing) {
  const BackupSource d = tailnet_source("d");
  EXPECT_EQ(save_backup(dir_, R"({"format":2})", d).error(),
            "This backup is format 2 and this Flasher reads only format 1 — update the Flasher");
  EXPECT_EQ(save_backup(dir_, "[1,2]", d).error(), kNotABackup);
  // The document is checked before the folder is made, so a refused one leaves no empty folder
  // behind.
  EXPECT_FALSE(fs::exists(dir_));

  // The folder's place is taken by a file.
  fs::create_directories(dir_.parent_path());
  // A plain file now stands where the folder should be, so creating the folder must fail and the
  // error must name that path.
  test::files::write_text(dir_, "x");
  EXPECT_THAT(save_backup(dir_, doc("d", "1"), d).error(),
              StartsWith("Failed to create " + dir_.string() + ": "));
  fs::remove(dir_);

  // The backup's own name is taken by a folder.
  const std::string name = id_from("d-1", d) + ".json";
  // A folder can't be replaced by a file, so the save fails at its last step, after its content
  // could already have been written elsewhere.
  fs::create_directories(dir_ / name);
  EXPECT_THAT(save_backup(dir_, doc("d", "1"), d).error(),
              StartsWith("Failed to create " + (dir_ / name).string() + ": "));
  // Neither a temporary nor a .source file may remain after the failure; just the folder that
  // stood in the way is there.
  EXPECT_THAT(files_in(dir_), ElementsAre(name));
}

// A link already lies under the very name the save will use. The save has to replace the link
// itself; opening the path for writing would follow it and overwrite the file outside the store.
TEST_F(BackupStore, SaveNeverWritesThroughALink) {
  fs::create_directories(dir_);
  const fs::path outside = tmp_ / "outside.txt";
  test::files::write_text(outside, "keep");
  const fs::path path = dir_ / (id_from("d-1", tailnet_source("d")) + ".json");
  fs::create_symlink(outside, path);
  ASSERT_TRUE(save_backup(dir_, doc("d", "1"), tailnet_source("d")));
  EXPECT_EQ(test::files::read_text(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(path));
}

// Backups are counted per source tag. After six saves from one peer the oldest, of 1 January, is
// gone, while the twin's single backup stays because its address differs.
TEST_F(BackupStore, PruningKeepsTheNewestFivePerSource) {
  const BackupSource drone = tailnet_source("Drone");
  // Saves from oldest to newest, so it is the sixth save that first exceeds the limit and must
  // remove the backup of day 1.
  for (int day = 1; day <= 6; ++day)
    ASSERT_TRUE(save_backup(dir_, doc("Drone", fmt::format("2026-01-0{}T00:00:00Z", day)), drone));
  // Another peer of the same host name is another source; its backup counts apart.
  const BackupSource twin{.url = "http://drone-1.tail.ts.net", .host_name = "drone"};
  ASSERT_TRUE(save_backup(dir_, doc("drone", "2026-01-01T00:00:00+01:00"), twin));
  // Not backups this store may remove: a name it would never give, another format, and a
  // backup of the older layout, which names no source.
  test::files::write_text(dir_ / "Drone 1.json", doc("Drone", "2025-01-01T00:00:00Z"));
  test::files::write_text(dir_ / "old.json", R"({"format":2,"hostname":"Drone","created":"2000"})");
  test::files::write_text(dir_ / "drone-20240101000000.json", doc("Drone", "2024-01-01T00:00:00Z"));

  // Newest creation date first across the sources. The twin's stamp has four digits more, since
  // the digits of its "+01:00" offset are kept too: 20260101000000 and 0100. The two hand-written
  // files are listed though pruning passes them over; old.json is not listed but stays on disk.
  EXPECT_THAT(
      ids(list_backup_entries(dir_)),
      ElementsAre(id_from("drone-20260106000000", drone), id_from("drone-20260105000000", drone),
                  id_from("drone-20260104000000", drone), id_from("drone-20260103000000", drone),
                  id_from("drone-20260102000000", drone), id_from("drone-202601010000000100", twin),
                  "Drone 1", "drone-20240101000000"));
  EXPECT_TRUE(fs::exists(dir_ / "old.json"));

  // Older than the five kept: it is not written, and its save still answers its summary.
  auto late = save_backup(dir_, doc("Drone", "2024-06-01T00:00:00Z"), drone);
  // Success is reported even though no file results, so a caller can't take a returned id as proof
  // that the backup can be read back.
  ASSERT_TRUE(late);
  EXPECT_EQ(late->id, id_from("drone-20240601000000", drone));
  EXPECT_FALSE(fs::exists(dir_ / (late->id + ".json")));
  // Five from the drone, one from the twin and the two hand-written files, as before the late
  // save.
  EXPECT_EQ(list_backup_entries(dir_).size(), 8u);
}

// Two checks stand before storing: the document's hostname must match the sender's host name,
// ignoring letter case, and its date may not be more than a day ahead of the clock passed in.
// Dates need not be well formed: an empty one and "12.5" are accepted, while "yesterday" is
// refused with the same text as a date too far ahead.
TEST_F(BackupStore, ADocumentMustNameItsSourceAndADateNotFarAhead) {
  // Taken once, so the dates in the documents, the dates in the expected errors and the clock
  // given to save_backup all come from the same moment.
  const auto now = std::chrono::system_clock::now();
  const BackupSource drone = tailnet_source("drone01");
  const std::string ahead_text =
      "more than a day ahead of this computer's clock — it was not saved. Check the date on the "
      "drone and on this computer";
  struct Case {
    std::string document;
    std::chrono::system_clock::duration clock;  // this computer's clock against the true time
    std::string error;                          // empty: kept
  } cases[] = {
      {doc("drone01", now), {}, ""},
      {doc("DRONE01", now - 1h), {}, ""},  // the device's own letter case
      {doc("drone01", now + 23h), {}, ""},
      {doc("drone01", ""), {}, ""},
      {doc("drone01", "12.5"), {}, ""},
      {doc("drone02", now),
       {},
       "drone01 sent a backup of drone02 — only a drone's own backups are kept"},
      {doc("", now),
       {},
       "drone01 sent a backup that names no drone — only a drone's own backups are kept"},
      {doc("drone01", now + 25h),
       {},
       "The drone's backup is dated " + test::backups::rfc3339(now + 25h) + ", " + ahead_text},
      {doc("drone01", "2099-01-01T00:00:00Z"),
       {},
       "The drone's backup is dated 2099-01-01T00:00:00Z, " + ahead_text},
      {doc("drone01", "yesterday"), {}, "The drone's backup is dated yesterday, " + ahead_text},
      // An honest device and this computer's clock behind, or ahead.
      {doc("drone01", now), -72h,
       "The drone's backup is dated " + test::backups::rfc3339(now) + ", " + ahead_text},
      {doc("drone01", now), 72h, ""},
  };
  for (const auto& c : cases) {
    // The offset moves the clock, not the document. At -72h a backup dated now looks three days
    // ahead and is refused; at +72h the same backup is simply three days old and is kept.
    auto saved = save_backup(dir_, c.document, drone, now + c.clock);
    if (c.error.empty()) {
      EXPECT_TRUE(saved) << c.document << ": " << saved.error();
    } else {
      ASSERT_FALSE(saved) << c.document;
      EXPECT_EQ(saved.error(), c.error);
    }
  }
  // Six cases are accepted, and the two with the same host and date share one file. Five is also
  // the limit per source, so another accepted case from this drone would not raise the count.
  EXPECT_EQ(list_backup_entries(dir_).size(), 5u);  // the two dated now share a name
}

// The listing compares creation dates as text, latest first: "2027", then "2026-01-01T", then its
// own prefix "2026-01-01", then the empty date. Equal dates go by id, so "a" comes before "b"
// although it was written second. Most files to be left out are dated 2030 and would head the list
// if one slipped in.
TEST_F(BackupStore, ListingOrderAndWhatIsLeftOut) {
  EXPECT_TRUE(list_backup_entries(dir_).empty());  // no folder yet
  fs::create_directories(dir_);
  test::files::write_text(dir_ / "b.json", doc("h", "2026-01-01"));
  test::files::write_text(dir_ / "a.json", doc("h", "2026-01-01"));
  test::files::write_text(dir_ / "prefix.json", doc("h", "2026-01-01T"));
  test::files::write_text(dir_ / "empty.json", doc("h", ""));
  test::files::write_text(dir_ / "later.json", doc("h", "2027"));
  test::files::write_text(dir_ / "upper.JSON", doc("h", "2030"));
  test::files::write_text(dir_ / ".json", doc("h", "2030"));
  test::files::write_text(dir_ / "note.txt", doc("h", "2030"));
  test::files::write_text(dir_ / "bad.json", "{");
  test::files::write_text(dir_ / "fmt.json", R"({"hostname":"h"})");
  // The byte 0xff can't occur in UTF-8, so this name could not be given to the page as an id in
  // JSON.
  test::files::write_text(dir_ / "\xff.json", doc("h", "2030"));
  fs::create_directories(dir_ / "folder.json");
  // Opening a pipe for reading normally waits for a writer, and none comes here; a listing that
  // opened it like a file would hang the test.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.json").c_str(), 0600), 0);  // must not block the listing
  test::files::write_text(tmp_ / "elsewhere.json", doc("h", "2030"));
  // The target is a valid backup, so it is for being a link that this entry is left out.
  fs::create_symlink(tmp_ / "elsewhere.json", dir_ / "link.json");

  EXPECT_THAT(ids(list_backup_entries(dir_)), ElementsAre("later", "prefix", "a", "b", "empty"));
  // These files carry no source tag in their names, which is why the source is written as null.
  EXPECT_THAT(
      write_backup_entries(list_backup_entries(dir_)),
      StartsWith(R"([{"id":"later","hostname":"h","created":"2027","card":null,"source":null},)"));
}

// Reading and deleting accept just ids of the form the store gives out: lower case letters, digits
// and hyphens. "Drone 1" is a valid backup that the listing shows, yet it can't be reached by id.
TEST_F(BackupStore, ReadingAndDeletingById) {
  fs::create_directories(dir_);
  test::files::write_text(dir_ / "d-1.json", doc("d", "1"));
  test::files::write_text(dir_ / "Drone 1.json", doc("d", "1"));
  test::files::write_text(tmp_ / "secret.json", "outside");
  fs::create_symlink(tmp_ / "secret.json", dir_ / "link.json");

  EXPECT_EQ(read_backup(dir_, "d-1"), doc("d", "1"));
  // Malformed ids, paths and names that don't exist get the same answer. "../d-1" would leave the
  // folder if it were joined to the path, and "d-1.json" would need a second ending.
  for (const char* id : {"", "Drone 1", "../d-1", "d_1", "d-1.json", "missing", "/etc/x"}) {
    const std::string missing = fmt::format("No backup named {} on this computer", id);
    EXPECT_EQ(read_backup(dir_, id).error(), missing);
    EXPECT_EQ(delete_backup_file(dir_, id).error(), missing);
  }
  // "link" is a well-formed id, so the name check lets it through and reading has to refuse the
  // link itself.
  EXPECT_EQ(read_backup(dir_, "link").error(), "No backup named link on this computer");
  EXPECT_TRUE(delete_backup_file(dir_, "d-1"));
  EXPECT_FALSE(fs::exists(dir_ / "d-1.json"));
  EXPECT_EQ(delete_backup_file(dir_, "d-1").error(), "No backup named d-1 on this computer");
  // Deleting a link removes the link, not what it names.
  EXPECT_TRUE(delete_backup_file(dir_, "link"));
  // The target must still hold its text after the delete, which shows that the link was not
  // followed.
  EXPECT_EQ(test::files::read_text(tmp_ / "secret.json"), "outside");
  EXPECT_TRUE(fs::exists(dir_ / "Drone 1.json"));
}

// The restore text is the stored document written anew: members sorted at each level, array order
// kept, escapes decoded, and numbers in their short form, so 1.50 becomes 1.5 and 1e2 becomes
// 100.0. The caller's sameDrone replaces a member of that name in the document, here the text
// "old".
TEST_F(BackupStore, RestoreTextFromTheStoredBackup) {
  // load_restore_backup takes no folder and finds it through the environment; with this value it
  // arrives at the same place as dir_.
  test::env::ScopedEnv data_home{"XDG_DATA_HOME", (tmp_ / "data").string()};
  fs::create_directories(dir_);
  test::files::write_text(dir_ / "d-1.json",
                          R"({"zeta":{"b":[{"y":1,"x":2}],"a":"\u00e9"},"sameDrone":"old",)"
                          R"("format":1,"hostname":"d","n":1.50,"e":1e2})");
  test::files::write_text(dir_ / "arr.json", R"([1,"d","c",null])");

  EXPECT_EQ(load_restore_backup({"d-1", false}),
            R"({"e":100.0,"format":1,"hostname":"d","n":1.5,"sameDrone":false,)"
            R"("zeta":{"a":"é","b":[{"x":2,"y":1}]}})");
  EXPECT_THAT(*load_restore_backup({"d-1", true}), HasSubstr(R"("sameDrone":true)"));
  // The array form passes the header check and can be listed, but a restore needs an object to put
  // sameDrone into.
  EXPECT_EQ(load_restore_backup({"arr", true}).error(), kNotABackup);
  EXPECT_EQ(load_restore_backup({"gone", true}).error(), "No backup named gone on this computer");
  EXPECT_EQ(build_restore_file(R"({"format":3})", true).error(),
            "This backup is format 3 and this Flasher reads only format 1 — update the Flasher");

  // A relative XDG_DATA_HOME is not used, and without HOME there is no fallback either, so the
  // lookup ends before any file is touched. When the test ends this goes first, then data_home,
  // which puts the values back in reverse order.
  test::env::ScopedEnv no_home{{"XDG_DATA_HOME", "relative"}, {"HOME", std::nullopt}};
  EXPECT_EQ(load_restore_backup({"d-1", true}).error(), "This system has no data directory");
}

// A backup is due unless one from the same host is less than 24 hours old. The limit itself counts
// as due: noon the day before is due, half a second later is not. The date 13:30+02:00 is 11:30
// UTC, half an hour ago. A date that doesn't parse can't hold a backup up, and one recent entry is
// enough wherever it stands in the list.
TEST(BackupDue, TheDayWindow) {
  const auto now = *parse_rfc3339_time_point("2026-05-10T12:00:00Z");
  auto entry = [](std::string host, std::string created) {
    return BackupEntry{.id = "x", .hostname = std::move(host), .created = std::move(created)};
  };
  struct Case {
    std::vector<BackupEntry> entries;
    bool due;
  } cases[] = {
      {{}, true},
      {{entry("Drone", "2026-05-09T13:00:00Z")}, false},  // 23 hours ago
      {{entry("Drone", "2026-05-09T12:00:00Z")}, true},   // exactly a day
      {{entry("Drone", "2026-05-09T11:59:59.5Z")}, true},
      {{entry("Drone", "2026-05-09T12:00:00.5Z")}, false},
      {{entry("DRONE", "2026-05-10 13:30:00+02:00")}, false},  // space, offset, case
      {{entry("drone", "2027-01-01T00:00:00Z")}, false},       // in the future
      {{entry("Drone", "2026-05-10T11:00:00")}, true},         // no zone: does not read
      {{entry("Drone", "yesterday")}, true},
      {{entry("Drones", "2026-05-10T11:00:00Z")}, true},
      {{entry("Drone", "2026-05-01T00:00:00Z"), entry("drone", "2026-05-10T11:00:00z")}, false},
  };
  for (const auto& c : cases) {
    // On a failure this prints the last entry's date; the first case has no entries, and back() on
    // an empty vector is undefined.
    EXPECT_EQ(backup_is_due(c.entries, "drone", now), c.due)
        << (c.entries.empty() ? "" : c.entries.back().created);
  }
}

// With a known source, either the creation date or the time of receipt within the last day makes
// the next backup wait. That covers a device whose own clock is wrong: one dated 1970 but received
// 23 hours ago still counts. Times up to a day ahead count as well, later ones do not, unlike in
// the overload that takes plain entries.
TEST(BackupDue, KeyedByTheSource) {
  const auto now = *parse_rfc3339_time_point("2026-05-10T12:00:00Z");
  const BackupSource drone = tailnet_source("Drone");
  const std::string tag = backup_source_tag(drone.url);
  auto stored = [](std::string source, std::string host, std::string created,
                   std::chrono::system_clock::time_point received) {
    return StoredBackup{
        .entry = {.id = "x", .hostname = std::move(host), .created = std::move(created)},
        .source = std::move(source),
        .received = received};
  };
  // Far enough back that the time of receipt can't decide the first two cases, which leaves the
  // creation date to do so.
  const auto long_ago = now - 72h;
  struct Case {
    StoredBackup stored;
    bool due;
  } cases[] = {
      {stored(tag, "Drone", "2026-05-09T13:00:00Z", long_ago), false},   // made 23 hours ago
      {stored(tag, "Drone", "2026-05-09T12:00:00Z", long_ago), true},    // exactly a day
      {stored(tag, "Drone", "1970-01-01T00:00:07Z", now - 23h), false},  // received 23 hours ago
      {stored(tag, "Drone", "yesterday", now - 1h), false},
      {stored(tag, "Drone", "yesterday", now - 24h), true},
      // This computer's clock went back since: times far ahead hold nothing up.
      {stored(tag, "Drone", "2027-01-01T00:00:00Z", now + 72h), true},
      {stored(tag, "Drone", "2026-05-11T11:00:00Z", now + 23h), false},
      // Another peer's backup of the same name does not make this one wait.
      {stored(backup_source_tag("http://drone-1.tail.ts.net"), "Drone", "2026-05-10T11:00:00Z",
              now),
       true},
      // A backup of the older layout counts by its hostname, as before.
      {stored("", "drone", "2026-05-10T11:00:00Z", now), false},
      {stored("", "drone", "2026-05-08T11:00:00Z", now), true},
      {stored("", "other", "2026-05-10T11:00:00Z", now), true},
  };
  // The entries without a source were all received now, yet the one made 49 hours ago is due: for
  // these just the creation date is looked at.
  for (const auto& c : cases) {
    EXPECT_EQ(backup_is_due(std::vector<StoredBackup>{c.stored}, drone, now), c.due)
        << c.stored.entry.created << " from " << c.stored.source;
  }
  EXPECT_TRUE(backup_is_due(std::vector<StoredBackup>{}, drone, now));
}

TEST(BackupSources, TheTailnetPeerTheUrlNames) {
  const std::vector<records::TailnetPeer> peers = {
      {.host_name = "drone01", .dns_name = "drone01.tail.ts.net"},
      {.host_name = "drone01", .dns_name = "drone01-1.tail.ts.net"},
  };
  auto found = find_backup_source("http://drone01-1.tail.ts.net", peers);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->url, "http://drone01-1.tail.ts.net");
  EXPECT_EQ(found->host_name, "drone01");
  for (const char* url : {"http://drone01.tail.ts.net/", "https://drone01.tail.ts.net",
                          "http://DRONE01.tail.ts.net", "drone01.tail.ts.net", ""})
    EXPECT_FALSE(find_backup_source(url, peers)) << url;
  // Two peers never share a tag, and a tag never looks like an older backup's stamp.
  EXPECT_NE(backup_source_tag(peers[0].dns_name), backup_source_tag(peers[1].dns_name));
  // Sixteen hex digits give the tag a fixed length, and "src" starts with a letter while a stamp
  // is made of digits.
  EXPECT_THAT(backup_source_tag("http://a"), ::testing::MatchesRegex("src[0-9a-f]{16}"));
}

// Checks the parser against known instants: 01:00 at +01:00 on 1 March 2000 is midnight UTC,
// 951868800 seconds after the epoch. Dates must exist in the calendar, so 29 February reads in
// 2024 and not in 2026. A fraction needs a digit, an offset needs its colon, and nothing may
// follow the zone.
TEST(BackupDue, Rfc3339) {
  using std::chrono::system_clock;
  EXPECT_EQ(parse_rfc3339_time_point("1970-01-01T00:00:00Z"), system_clock::time_point{});
  EXPECT_EQ(parse_rfc3339_time_point("2000-03-01t01:00:00.25+01:00"),
            system_clock::time_point(951'868'800s) + 250ms);
  EXPECT_EQ(parse_rfc3339_time_point("1969-12-31T23:59:59-00:00"), system_clock::time_point(-1s));
  for (const char* bad :
       {"", "2026-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-01-01T24:00:00Z",
        "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00+0100", "2026-01-01T00:00:00Z ",
        "2026-01-01X00:00:00Z", "26-01-01T00:00:00Z"})
    EXPECT_FALSE(parse_rfc3339_time_point(bad)) << bad;
  // Second 60 is allowed for leap seconds.
  EXPECT_TRUE(parse_rfc3339_time_point("2024-02-29T23:59:60Z"));
}

// A device's daemon on 127.0.0.1: each route prefix stands for one device.
class FakeDevices {
 public:
  FakeDevices() {
    using test::loopback::Request;
    using test::loopback::Response;
    server_.route("GET", "/ok/api/backup", [](const Request&) {
      return Response::json(doc("Drone-7", "2026-04-01T10:00:00Z", R"(,"keys":["k"])"));
    });
    server_.route("GET", "/old/api/backup",
                  [](const Request&) { return Response::with_status(404); });
    server_.route("GET", "/broken/api/backup",
                  [](const Request&) { return Response::json("{}", 500); });
    // The redirect has no target to follow; the test expects the 302 itself to be reported as a
    // refusal.
    server_.route("GET", "/moved/api/backup",
                  [](const Request&) { return Response::with_status(302); });
    server_.route("GET", "/newer/api/backup",
                  [](const Request&) { return Response::json(R"({"format":2,"hostname":"n"})"); });
    // Declares 1000 bytes, sends 12, closes.
    server_.route("GET", "/cut/api/backup", [](const Request&) {
      // The promised length exceeds what is sent, so the client learns from the early end of the
      // connection, not from the status, that the answer is incomplete.
      Response res = Response::json(R"({"format":1,)");
      res.content_length = 1000;
      return res;
    });
    // Reports that the request has arrived, then holds it until release(). The flag stays set
    // afterwards, so later requests to this route are answered at once. The wait gives up the
    // lock, which lets release() take it.
    server_.route("GET", "/slow/api/backup", [this](const Request&) {
      std::unique_lock lock(mutex_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      return Response::json(doc("slow", "2026-04-01T10:00:00Z"));
    });
  }
  // Lets a request still held in the slow route finish before the server is stopped; otherwise its
  // handler would go on waiting for a flag that nobody sets.
  ~FakeDevices() {
    release();
    server_.stop();
  }
  std::string url(std::string_view device) const { return server_.url(fmt::format("/{}", device)); }
  void wait_entered() {
    std::unique_lock lock(mutex_);
    // The flag is tested under the lock, so the call also returns when the request arrived before
    // the wait began.
    changed_.wait(lock, [this] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false, released_ = false;
  test::loopback::LoopbackHttpServer server_;  // last: stopped before what its handler touches
};

// in_flight_ works on the mutex and the set above it, so a test can look into urls_ to see whether
// a mark was left behind.
class DeviceBackup : public CloudBase {
 protected:
  FakeDevices devices_;
  std::mutex mutex_;
  std::set<std::string> urls_;
  BackupInFlight in_flight_{mutex_, urls_};
};

// The sender is named "drone-7" and the document says "Drone-7"; the match ignores letter case,
// and the id is built from the slug, the stamp and the tag of the address fetched from.
TEST_F(DeviceBackup, StoresWhatTheDeviceSent) {
  auto saved = backup_one_drone(dir_, in_flight_, {devices_.url("ok"), "drone-7"});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->id, "drone-7-20260401100000-" + backup_source_tag(devices_.url("ok")));
  EXPECT_EQ(test::files::read_text(dir_ / (saved->id + ".json")),
            doc("Drone-7", "2026-04-01T10:00:00Z", R"(,"keys":["k"])"));
  EXPECT_TRUE(urls_.empty());
}

// Maps what can go wrong on the way to the text the user sees. A 404 is read as a daemon too old
// to make backups, other statuses are named by number, and an address that can't be used gets the
// same text as one that doesn't answer.
TEST_F(DeviceBackup, RefusalsAndFailuresStoreNothing) {
  const std::string closed = "http://127.0.0.1:1";
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {devices_.url("old"),
       "This drone's vexmorad can't make backups — update vexmorad on the drone first"},
      {devices_.url("broken"), "The drone refused the backup (HTTP 500)"},
      {devices_.url("moved"), "The drone refused the backup (HTTP 302)"},
      {devices_.url("newer"),
       "This backup is format 2 and this Flasher reads only format 1 — update the Flasher"},
      {devices_.url("cut"), "The drone stopped answering mid-backup — try again"},
      {closed, "Couldn't reach " + closed + " — check the drone is powered on and on your tailnet"},
      {"not a url", "Couldn't reach not a url — check the drone is powered on and on your tailnet"},
  };
  for (const auto& c : cases) {
    auto saved = backup_one_drone(dir_, in_flight_, {c.url, "n"});
    ASSERT_FALSE(saved) << c.url;
    EXPECT_EQ(saved.error(), c.error) << c.url;
    // A mark left after a failure would make later tries for this device look like a backup still
    // running.
    EXPECT_TRUE(urls_.empty()) << "the mark is released after a failure: " << c.url;
  }
  // Checked after the whole run: no failure, not even the answer cut off midway, may have created
  // the folder.
  EXPECT_FALSE(fs::exists(dir_));
}

// The slow route holds the first backup open, so the overlap doesn't depend on timing. Then the
// marks are tested directly.
TEST_F(DeviceBackup, OneBackupOfADeviceAtATime) {
  const std::string slow = devices_.url("slow");
  auto first = std::async(std::launch::async,
                          [&] { return backup_one_drone(dir_, in_flight_, {slow, "slow"}); });
  // Without this wait the second call could run before the first has set its mark, and would then
  // itself be held by the slow route.
  devices_.wait_entered();
  // Use EXPECT, not ASSERT, until release() has run. An early return would destroy the future,
  // which waits for its task, while the task waits for a release that would come later, from the
  // destructor of devices_.
  EXPECT_EQ(backup_one_drone(dir_, in_flight_, {slow, "slow"}).error(), kBackupInFlightText);
  // Another device is not held up.
  EXPECT_TRUE(backup_one_drone(dir_, in_flight_, {devices_.url("ok"), "Drone-7"}));
  devices_.release();
  auto done = first.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->hostname, "slow");
  EXPECT_TRUE(urls_.empty());
  // The first one's answer was stored already; a retry starts at once all the same.
  EXPECT_TRUE(backup_one_drone(dir_, in_flight_, {slow, "slow"})) << "a retry starts at once";

  auto mark = mark_backup_in_flight(in_flight_, "http://d");
  ASSERT_TRUE(mark);
  EXPECT_FALSE(mark_backup_in_flight(in_flight_, "http://d"));
  EXPECT_TRUE(mark_backup_in_flight(in_flight_, "http://D"));
  release_backup_in_flight(*mark);
  EXPECT_TRUE(mark_backup_in_flight(in_flight_, "http://d"));
}

// Failures are dropped and the order of the rest is kept; if every backup failed, the result is an
// empty list and not an error.
TEST(DeviceBackupResults, KeepSavedEntries) {
  std::vector<Result<BackupEntry>> results;
  results.push_back(BackupEntry{.id = "a"});
  results.push_back(fail("no"));
  results.push_back(BackupEntry{.id = "b"});
  EXPECT_THAT(ids(keep_saved_entries(std::move(results))), ElementsAre("a", "b"));
  std::vector<Result<BackupEntry>> failed;
  failed.push_back(fail("no"));
  EXPECT_TRUE(keep_saved_entries(std::move(failed)).empty());
}

}  // namespace
}  // namespace vexmora
