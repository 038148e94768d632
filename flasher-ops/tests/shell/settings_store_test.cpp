/*
 * Exercises the flasher's settings store at two levels. The first tests turn records into JSON and
 * back without touching a file; the rest run the store in folders under a temporary root, reached
 * through the XDG variables the fixture sets. They put raw bytes or a patch into the store, then
 * look at the returned record, the file's text and mode, kept copies, the event log and its sent
 * mark. Hooks are set through free functions, not on an object, so they are put back to null
 * afterwards. The last tests add a second process that holds the lock, updates at the same time or
 * is killed mid-write.
 */
#include "vexmora/flasher-ops/shell/settings_store.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "vexmora/base/fd_io.hpp"
#include "vexmora/flasher-ops/diagnostics/event_log.hpp"
#include "vexmora/records/json_reader.hpp"

#include "vexmora_test/files.hpp"
#include "vexmora_test/scoped_env.hpp"
#include "vexmora_test/temp_dir.hpp"
#include "vexmora_test/wait.hpp"

extern char** environ;

using namespace vexmora;
namespace fs = std::filesystem;
using test::files::read_text;

namespace {

// Compared byte for byte, so the order of the 26 members, the two-space indent, empty lists on one
// line and the absence of a final newline are all part of the expected format. A new or moved
// member has to be changed here and in the positional arrays of ReadingRules.
const std::string kDefaultFile = R"({
  "ssid": null,
  "hostname": null,
  "wifiPassword": "",
  "controlServer": "",
  "authorizedKey": null,
  "noWifi": false,
  "telemetry": null,
  "installId": null,
  "flashedHostnames": [],
  "tangUrls": [],
  "tangThreshold": 0,
  "tangCloud": false,
  "cloudLink": null,
  "authKey": "",
  "authKeyWrittenTo": null,
  "remoteAccess": null,
  "selfHosted": false,
  "headscaleUser": "",
  "sshMode": null,
  "devicePassword": "",
  "fightMode": false,
  "encryption": false,
  "useLocalImage": false,
  "localImagePath": null,
  "board": null,
  "backgroundBackups": null
})";

// A parse failure is recorded but does not stop the test: the caller goes on with an empty value,
// and the text that failed is in the failure message.
json::Value obj(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

bool is_hex16(const std::string& s) {
  return s.size() == 16 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// No member keeps its default here, so a member that is dropped on writing or reading shows up as
// a difference. The values also probe edges: UTF-8 and quotes in the ssid, control characters in
// the password, a repeated host name, the largest u32, and false where the default is null.
Settings full_record() {
  return Settings{.ssid = "Caf\xC3\xA9 \"net\"",
                  .hostname = "drone-1",
                  .wifi_password = "pw\n\t\x01",
                  .control_server = "https://hs.example",
                  .authorized_key = "ssh-ed25519 AAAA me",
                  .no_wifi = true,
                  .telemetry = true,
                  .install_id = "0123456789abcdef",
                  .flashed_hostnames = {"a", "a", "b"},
                  .tang_urls = {"http://tang"},
                  .tang_threshold = 4294967295u,
                  .tang_cloud = true,
                  .cloud_link = false,
                  .auth_key = "tskey-auth-1",
                  .auth_key_written_to = KeyWrite{"drone-1", "2026-01-01T00:00:00.000Z"},
                  .remote_access = false,
                  .self_hosted = true,
                  .headscale_user = "ops",
                  .ssh_mode = SshMode::Disabled,
                  .device_password = "secret",
                  .fight_mode = true,
                  .encryption = true,
                  .use_local_image = true,
                  .local_image_path = "/img/a.img.xz",
                  .board = "rock-5b",
                  .background_backups = true};
}

TEST(SettingsRecord, EveryFormReadsBackUnchanged) {
  Settings empty_id;
  empty_id.install_id = "";
  // The three records cover a full one, one of pure defaults, and one whose id is present but
  // empty. The last must not turn into null on the way, because an empty id and no id are
  // different values in the record.
  for (const Settings& s : {full_record(), Settings{}, empty_id}) {
    EXPECT_EQ(json::read<Settings>(json::write(s)).value(), s);
    EXPECT_EQ(json::read<Settings>(json::write_indented(s)).value(), s);
    EXPECT_EQ(json::from_value<Settings>(json::to_value(s)).value(), s);
  }
  EXPECT_NE(json::write(empty_id).find(R"("installId":"",)"), std::string::npos);
  EXPECT_EQ(json::write_indented(Settings{}), kDefaultFile);
  const std::string compact = write_settings(full_record());
  EXPECT_EQ(compact.substr(0, 45),
            "{\"ssid\":\"Caf\xC3\xA9 \\\"net\\\"\",\"hostname\":\"drone-1\",");
  EXPECT_NE(compact.find(R"("tangThreshold":4294967295,)"), std::string::npos);
  EXPECT_NE(compact.find(R"("sshMode":"disabled",)"), std::string::npos);
  EXPECT_NE(compact.find(R"("wifiPassword":"pw\n\t\u0001",)"), std::string::npos);
  EXPECT_EQ(compact.substr(compact.size() - 25), R"("backgroundBackups":true})");
}

// Pins what the reader accepts and what it refuses, running each text through both the text reader
// and the generic value reader so that the two cannot drift apart.
TEST(SettingsRecord, ReadingRules) {
  struct Case {
    std::string text;
    Settings expected;
  };
  Settings ssid_only;
  ssid_only.ssid = "net";
  Settings password_mode;
  password_mode.ssh_mode = SshMode::Password;
  Settings key_write;
  key_write.auth_key_written_to = KeyWrite{"h", "t"};
  // Absent members take their defaults, unknown names are skipped and names match by exact case,
  // so "SSID" sets nothing. An array fills members by position: ["net"] sets the ssid and leaves
  // the other 25 at their defaults. An enum value may also come as an object with the variant as
  // its key and null as its content.
  const Case good[] = {
      {"{}", Settings{}},
      {"[]", Settings{}},
      {R"({"SSID":"caps","other":[[[]]]})", Settings{}},
      {R"({"telemetry":null,"authKeyWrittenTo":null})", Settings{}},
      {R"(["net"])", ssid_only},
      {R"({"sshMode":{"password":null}})", password_mode},
      {R"({"authKeyWrittenTo":["h","t"]})", key_write},
      {R"({"authKeyWrittenTo":{"at":"t","x":1,"hostname":"h"}})", key_write},
  };
  for (const auto& c : good) {
    auto from_text = json::read<Settings>(c.text);
    ASSERT_TRUE(from_text.has_value()) << c.text << ": " << from_text.error().display();
    EXPECT_EQ(*from_text, c.expected) << c.text;
    auto from_value = json::from_value<Settings>(obj(c.text));
    ASSERT_TRUE(from_value.has_value()) << c.text;
    EXPECT_EQ(*from_value, c.expected) << c.text;
  }
  // The object form is accepted on reading only; the same mode goes out as a plain string.
  EXPECT_EQ(json::write(password_mode).find(R"("sshMode":"password")") != std::string::npos, true);

  // Null is accepted just for optional members, so a flag, list or number given as null is an
  // error. 4294967296 is one above the u32 maximum, and 1.0 is refused although it is a whole
  // number. Unlike the outer record, KeyWrite has no defaults: both of its fields must be there,
  // by name or as exactly two elements.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"noWifi":null})", "invalid type: null, expected a boolean"},
      {R"({"flashedHostnames":null})", "invalid type: null, expected a sequence"},
      {R"({"tangThreshold":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"tangThreshold":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"tangThreshold":"1"})", "invalid type: string \"1\", expected u32"},
      {R"({"sshMode":"admin"})",
       "unknown variant `admin`, expected one of `key-only`, `password`, `disabled`"},
      {R"({"authKeyWrittenTo":{"at":"t"}})", "missing field `hostname`"},
      {R"({"authKeyWrittenTo":["h"]})",
       "invalid length 1, expected struct KeyWrite with 2 elements"},
      {R"({"authKeyWrittenTo":[{"hostname":"h","at":"t"}]})",
       "invalid type: map, expected a string"},
      {R"({"authKeyWrittenTo":"h"})", "invalid type: string \"h\", expected struct KeyWrite"},
      {R"({"authKeyWrittenTo":{"hostname":null,"at":"t"}})",
       "invalid type: null, expected a string"},
      {"5", "invalid type: integer `5`, expected struct Settings"},
  };
  for (const auto& [text, message] : bad) {
    auto from_text = json::read<Settings>(text);
    ASSERT_FALSE(from_text.has_value()) << text;
    // From text only the bare message is compared; from a value the displayed form must be that
    // same message with nothing added.
    EXPECT_EQ(from_text.error().message, message) << text;
    auto from_value = json::from_value<Settings>(obj(text));
    ASSERT_FALSE(from_value.has_value()) << text;
    EXPECT_EQ(from_value.error().display(), message) << text;
  }
  // The default record's values in member order, and one more.
  json::Value long_array = obj(
      R"([null,null,"","",null,false,null,null,[],[],0,false,null,"",null,null,false,"",null,"",)"
      R"(false,false,false,null,null,null,null])");
  // Exactly 26 values, one for each member, give the default record. The array above has 27, and
  // the extra value is an error instead of being ignored like an unknown name.
  EXPECT_EQ(
      json::from_value<Settings>(
          obj(R"([null,null,"","",null,false,null,null,[],[],0,false,null,"",null,null,false,)"
              R"("",null,"",false,false,false,null,null,null])"))
          .value(),
      Settings{});
  EXPECT_EQ(json::from_value<Settings>(long_array).error().message,
            "invalid length 27, expected fewer elements in array");
}

// A private configuration and state home per test; the store resolves its folders from them.
class Store : public testing::Test {
 protected:
  // The variables have to be set before the first store call of a test, since they decide where
  // the store looks. Nothing is created below the root yet, which lets the tests check what the
  // store creates by itself.
  void SetUp() override {
    root_ = test::files::make_temp_dir("vx-settings");
    env_.set("XDG_CONFIG_HOME", (root_ / "config").string());
    env_.set("XDG_STATE_HOME", (root_ / "state").string());
    folder_ = root_ / "config" / "com.vexmora.flasher";
    log_ = root_ / "state" / "com.vexmora.flasher" / "logs";
    set_install_id_hook([] { mark_log_sent(); });  // as the application does at start-up
  }
  // Clears the hook so that the next test does not inherit one. The environment is restored later,
  // when env_ is destroyed with the fixture.
  void TearDown() override {
    set_install_id_hook(nullptr);
    fs::remove_all(root_);
  }
  fs::path file() const { return folder_ / "settings.json"; }
  // Goes around the store to plant exact bytes, including ones the store would not write itself.
  // Binary mode keeps them unchanged, and an existing file is replaced whole.
  void put(const std::string& text) {
    fs::create_directories(folder_);
    std::ofstream(file(), std::ios::binary) << text;
  }
  // For patches that are expected to succeed. A refusal is recorded as a failure with the patch
  // and the error, and the defaults are returned so the test can go on.
  Settings update(std::string_view patch) {
    auto r = update_settings(obj(patch));
    EXPECT_TRUE(r.has_value()) << patch << ": " << (r ? "" : r.error());
    return r ? *r : Settings{};
  }
  // The mark is a decimal byte count into events.jsonl, kept as text: "14" means the first 14
  // bytes count as sent.
  std::string sent() const { return read_text(log_ / "events.sent"); }

  fs::path root_, folder_, log_;
  test::env::ScopedEnv env_;  // what a test changes is undone with it
};

// Reading already creates the folder, for the owner alone, but a file appears only with an update.
// Masking with 0777 drops the file type bits that st_mode carries as well.
TEST_F(Store, FirstReadMakesPrivateFolderButNoFile) {
  auto s = read_settings();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, Settings{});
  EXPECT_TRUE(fs::is_directory(folder_));
  EXPECT_FALSE(fs::exists(file()));
  struct stat st{};
  ASSERT_EQ(stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// An update writes even when the patch changes nothing, which turns the implied defaults into a
// real file. The lock file stays behind with the same private mode, while the temporary file must
// be gone.
TEST_F(Store, EmptyPatchWritesTheCanonicalDefaultFileWithPrivateModes) {
  auto s = update_settings(json::Value::object());
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(read_text(file()), kDefaultFile);
  EXPECT_EQ(write_settings(*s).front(), '{');
  struct stat st{};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((folder_ / "settings.json.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(folder_ / "settings.json.tmp"));
}

TEST_F(Store, FilesThatFailInAnyWayReadAsDefaults) {
  // One bad member spoils the whole file: where a text also holds a good ssid, that "a" must not
  // come through. The list covers empty and cut-off text, trailing characters, a byte-order mark,
  // a wrong type, a duplicate name, a wrong outer type, bytes that are not UTF-8, a negative
  // number and an unknown variant.
  const std::string bad[] = {
      "",
      " \t\r\n",
      "{",
      R"({"ssid":"a"} x)",
      "\xEF\xBB\xBF{\"ssid\":\"a\"}",
      R"({"ssid":"a","noWifi":"yes"})",
      R"({"ssid":"a","ssid":"b"})",
      "\"text\"",
      "{\"ssid\":\"\xFF\"}",
      R"({"ssid":"a","tangThreshold":-1})",
      R"({"ssid":"a","sshMode":"admin"})",
  };
  for (const auto& text : bad) {
    put(text);
    EXPECT_EQ(read_settings().value(), Settings{}) << text;
  }
  // White space around the object and unknown names are no failure, so the ssid is read. The next
  // update writes just the known members, and the unknown ones are lost from the file.
  put(" \n{\"ssid\":\"home\",\"Unknown\":[1,{\"x\":2}],\"SSID\":\"caps\"}\r\n");
  Settings s = read_settings().value();
  EXPECT_EQ(s.ssid, "home");
  Settings after = update("{}");
  EXPECT_EQ(after.ssid, "home");
  EXPECT_EQ(read_text(file()).find("Unknown"), std::string::npos);
  EXPECT_EQ(read_text(file()).find("SSID"), std::string::npos);
}

// The files the user may have lost: each reads as the defaults, but the first update keeps the
// old bytes whole beside the new file, records the event and tells the page once.
TEST_F(Store, UnreadableFileIsKeptWholeBeforeTheFirstUpdate) {
  // As the application does at start-up.
  set_settings_event_hook([](std::string_view event, const json::Value& props) {
    // Sends the event into the real log, so the check on events.jsonl below covers the whole path
    // from the store to the file.
    record_event(event, props, {.app_version = "1"});
  });
  const std::string full = json::write_indented(full_record());
  const std::pair<const char*, std::string> cases[] = {
      {"wrong type", R"({"ssid":"Hangar","wifiPassword":"pw","noWifi":"yes"})"},
      {"byte-order mark", "\xEF\xBB\xBF" + full},
      {"truncated", full.substr(0, full.size() / 2)},
      {"not UTF-8", R"({"ssid":"Caf)"
                    "\xE9"
                    R"(","board":"rpi4"})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // Removes the state folder too, so the log holds just this case's event and a copy kept by the
    // previous case is not counted again.
    fs::remove_all(root_);
    put(text);
    EXPECT_EQ(read_settings().value(), Settings{});
    EXPECT_EQ(update(R"({"hostname":"scout"})").hostname, "scout");

    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      if (entry.path().filename().string().starts_with("settings.json.unreadable-")) {
        kept.push_back(entry.path());
      }
    }
    ASSERT_EQ(kept.size(), 1u);
    // The copy has to match the planted bytes exactly, mark or broken sequence included, since it
    // is what the user can recover the old settings from. It may hold passwords, hence the 0600
    // check that follows.
    EXPECT_EQ(read_text(kept[0]), text);
    struct stat st{};
    ASSERT_EQ(stat(kept[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(load_settings(file()).hostname, "scout");
    // The event carries the bare file name, while the notice to the user gives the full path of
    // the same copy.
    EXPECT_NE(
        read_text(log_ / "events.jsonl")
            .find(R"("event":"settings_unreadable","kept_as":")" + kept[0].filename().string()),
        std::string::npos);

    EXPECT_EQ(take_settings_notice(),
              "Earlier settings could not be read; they were kept in " + kept[0].string() + ".");
    // Taking the notice also clears it, so a second call in the same session returns nothing.
    EXPECT_EQ(take_settings_notice(), std::nullopt) << "said once";
    // The file reads now: later updates keep nothing more.
    update(R"({"board":"rpi5"})");
    int copies = 0;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      copies += entry.path().filename().string().starts_with("settings.json.unreadable-");
    }
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(take_settings_notice(), std::nullopt);
  }
  set_settings_event_hook(nullptr);
}

// A settings.json cut off mid-write, found when the page first asks for the notice: it is kept
// and told at once, before any change, and settings.json itself stays as it was. The first
// change then replaces it without a second copy, and nothing is told twice, neither then nor at
// the next start while the file still does not read.
TEST_F(Store, UnreadableFileIsToldInTheSessionThatFindsIt) {
  std::vector<std::string> events;
  set_settings_event_hook(
      [&](std::string_view event, const json::Value&) { events.emplace_back(event); });
  // Lists the kept copies afresh on each call, as the number is compared before and after later
  // updates.
  auto copies = [&] {
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(folder_))
      if (entry.path().filename().string().starts_with("settings.json.unreadable-"))
        kept.push_back(entry.path());
    return kept;
  };
  const std::string full = json::write_indented(full_record());
  // Two thirds of the indented text ends inside the object, so it cannot parse, yet it is not
  // blank and therefore worth keeping.
  const std::string cut = full.substr(0, full.size() * 2 / 3);
  put(cut);

  EXPECT_EQ(read_settings().value(), Settings{});
  // No update has run at this point: asking for the notice is itself what makes the copy and fires
  // the event. The copies must be listed after this call, or the list would be empty.
  auto notice = take_settings_notice();
  auto kept = copies();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(notice,
            "Earlier settings could not be read; they were kept in " + kept[0].string() + ".");
  EXPECT_EQ(read_text(kept[0]), cut);
  EXPECT_EQ(read_text(file()), cut) << "the notice changes nothing";
  EXPECT_EQ(events, std::vector<std::string>{"settings_unreadable"});
  EXPECT_EQ(take_settings_notice(), std::nullopt) << "a page loaded again";

  // This update finds the same unreadable bytes that were kept a moment ago, so it replaces the
  // file without a second copy, notice or event.
  update(R"({"board":"rpi4"})");
  EXPECT_EQ(copies().size(), 1u);
  EXPECT_EQ(take_settings_notice(), std::nullopt);
  EXPECT_EQ(events.size(), 1u);

  // Cut off again, later: another file, told again.
  put(cut + "x");
  // The added "x" makes the content differ from what was kept, so it counts as a new loss even
  // though a good file was written in between.
  EXPECT_NE(take_settings_notice(), std::nullopt);
  EXPECT_EQ(copies().size(), 2u);
  set_settings_event_hook(nullptr);
}

// Nothing to keep: no file, an empty one, white space only.
TEST_F(Store, FilesWithoutSettingsAreReplacedWithoutACopy) {
  // The cast gives the braced list one element type; a bare nullptr beside string literals would
  // not let it be deduced. The null entry stands for no file at all.
  for (const char* text : {static_cast<const char*>(nullptr), "", " \n\t"}) {
    fs::remove_all(root_);
    if (text != nullptr) put(text);
    update(R"({"board":"rpi4"})");
    for (const auto& entry : fs::directory_iterator(folder_)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("settings.json.unreadable-"));
    }
    EXPECT_EQ(take_settings_notice(), std::nullopt);
  }
}

TEST_F(Store, PatchesReplaceMembersWholeAndIgnoreUnknownKeys) {
  // Starts with the alternative input forms, an object for the mode and an array for the key
  // record, so that the checks further down show them stored in the canonical form.
  update(R"({"flashedHostnames":["a","b"],"tangUrls":["http://t"],"sshMode":{"password":null},
             "authKeyWrittenTo":["drone-1","2026-01-01T00:00:00.000Z"],"extra":1})");
  Settings s = update(R"({"flashedHostnames":["c"],"tangUrls":[],"hostname":"x"})");
  // Lists are replaced and not merged: ["a","b"] patched with ["c"] leaves just "c", and an empty
  // list clears. Members the second patch does not name, such as the mode and the key record, keep
  // their values.
  EXPECT_EQ(s.flashed_hostnames, std::vector<std::string>{"c"});
  EXPECT_TRUE(s.tang_urls.empty());
  EXPECT_EQ(s.ssh_mode, SshMode::Password);
  ASSERT_TRUE(s.auth_key_written_to);
  EXPECT_EQ(s.auth_key_written_to->hostname, "drone-1");
  const std::string text = read_text(file());
  EXPECT_NE(text.find("\n  \"flashedHostnames\": [\n    \"c\"\n  ],\n"), std::string::npos);
  EXPECT_NE(text.find("\"sshMode\": \"password\""), std::string::npos);
  EXPECT_NE(text.find("\"authKeyWrittenTo\": {\n    \"hostname\": \"drone-1\",\n    \"at\": "
                      "\"2026-01-01T00:00:00.000Z\"\n  },"),
            std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.back(), '}');

  // Null in a patch is a value and not an absence: it clears an optional member, whereas leaving
  // the name out keeps it.
  s = update(R"({"authKeyWrittenTo":null,"hostname":null})");
  EXPECT_FALSE(s.auth_key_written_to);
  EXPECT_FALSE(s.hostname);
  EXPECT_EQ(load_settings(file()), s);
}

// The whole patch is checked before anything is written, so a refusal leaves the file identical to
// the byte, and the caller gets the reader's message behind a fixed prefix.
TEST_F(Store, RejectedPatchesLeaveTheFileAsItWas) {
  update(R"({"ssid":"keep"})");
  const std::string before = read_text(file());
  struct Case {
    std::string patch;
    std::string error;
  } cases[] = {
      {R"({"noWifi":"yes"})",
       "Invalid settings update: invalid type: string \"yes\", expected a boolean"},
      {R"({"noWifi":null})", "Invalid settings update: invalid type: null, expected a boolean"},
      {R"({"tangThreshold":-1})",
       "Invalid settings update: invalid value: integer `-1`, expected u32"},
      {R"({"tangThreshold":null})", "Invalid settings update: invalid type: null, expected u32"},
      // A generic object is read in key order: "board" comes before "noWifi".
      {R"({"noWifi":"x","board":5})",
       "Invalid settings update: invalid type: integer `5`, expected a string"},
      {R"({"sshMode":"admin"})",
       "Invalid settings update: unknown variant `admin`, expected one of `key-only`, `password`, "
       "`disabled`"},
      {R"({"authKeyWrittenTo":{"hostname":"h"}})", "Invalid settings update: missing field `at`"},
      {R"({"authKeyWrittenTo":[]})",
       "Invalid settings update: invalid length 0, expected struct KeyWrite with 2 elements"},
  };
  for (const auto& c : cases) {
    auto r = update_settings(obj(c.patch));
    ASSERT_FALSE(r.has_value()) << c.patch;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(read_text(file()), before);
  }
}

TEST_F(Store, InstallIdFollowsTelemetryAndMarksTheLogOnce) {
  fs::create_directories(log_);
  std::ofstream(log_ / "events.jsonl", std::ios::binary) << "{\"event\":\"a\"}\n";

  // The planted log line is 13 characters and a newline, so creating the id marks 14 bytes as
  // sent. Events logged before telemetry was switched on are thereby left out of later uploads.
  Settings on = update(R"({"telemetry":true})");
  ASSERT_TRUE(on.install_id);
  EXPECT_TRUE(is_hex16(*on.install_id)) << *on.install_id;
  EXPECT_EQ(sent(), "14");
  EXPECT_EQ(telemetry_install_id(), on.install_id);

  // Kept while telemetry stays on; no new mark.
  std::ofstream(log_ / "events.jsonl", std::ios::binary | std::ios::app) << "{}\n";
  EXPECT_EQ(update(R"({"ssid":"x"})").install_id, on.install_id);
  EXPECT_EQ(sent(), "14");

  // Both an explicit false and a return to null drop the id from the file, not merely from what
  // the reader reports.
  for (const char* off : {R"({"telemetry":false})", R"({"telemetry":null})"}) {
    Settings s = update(off);
    EXPECT_FALSE(s.install_id) << off;
    EXPECT_NE(read_text(file()).find("\"installId\": null"), std::string::npos);
    EXPECT_EQ(telemetry_install_id(), std::nullopt);
  }
  // Switching telemetry on again makes a different id instead of bringing the old one back, and
  // marks the log anew: 14 bytes plus the 3 of the appended line give 17.
  Settings again = update(R"({"telemetry":true})");
  ASSERT_TRUE(again.install_id);
  EXPECT_NE(again.install_id, on.install_id);
  EXPECT_EQ(sent(), "17");

  // A given id is kept; an empty stored one is replaced without marking the log.
  EXPECT_EQ(update(R"({"installId":"mine"})").install_id, "mine");
  // Planted directly because this state, telemetry on with an empty id, is one an update would
  // repair. Removing the mark first lets the last check show that the repair does not write it
  // again.
  put(R"({"telemetry":true,"installId":""})");
  fs::remove(log_ / "events.sent");
  Settings fresh = update("{}");
  ASSERT_TRUE(fresh.install_id);
  EXPECT_TRUE(is_hex16(*fresh.install_id));
  EXPECT_FALSE(fs::exists(log_ / "events.sent"));
  // Without telemetry a patched id does not survive.
  put("{}");
  // The stored file has no telemetry choice, so the id in the patch is dropped before the record
  // is returned.
  EXPECT_FALSE(update(R"({"installId":"x"})").install_id);
}

// An upload that sees the new id must also see the new cursor: the log is marked before the id
// is stored, and a save that fails after the mark uploads nothing either.
TEST_F(Store, TheLogIsMarkedBeforeTheNewIdIsStored) {
  std::vector<std::optional<std::string>> seen;
  set_install_id_hook([&] {
    // Reads through the same function an uploader would use, at the moment the hook runs. Finding
    // no id here proves the hook comes before the save; the reverse order would show the new id
    // with the old mark.
    seen.push_back(telemetry_install_id());
    mark_log_sent();
  });
  update(R"({"telemetry":true})");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::nullopt);
  EXPECT_TRUE(telemetry_install_id());
  // No event was logged, so the mark is written as zero and not left out.
  EXPECT_EQ(sent(), "0");
}

TEST_F(Store, NarrowReaders) {
  EXPECT_FALSE(background_backups_enabled());
  update(R"({"backgroundBackups":true})");
  EXPECT_TRUE(background_backups_enabled());
  update(R"({"backgroundBackups":false})");
  EXPECT_FALSE(background_backups_enabled());
  // The two planted files each break one condition: telemetry on with an empty id, then a good id
  // with telemetry off. The reader needs both the consent and a non-empty id.
  put(R"({"telemetry":true,"installId":""})");
  EXPECT_EQ(telemetry_install_id(), std::nullopt);
  put(R"({"telemetry":false,"installId":"abc"})");
  EXPECT_EQ(telemetry_install_id(), std::nullopt);
}

TEST_F(Store, FolderErrors) {
  {
    // With both variables unset there is no base for the folder. The full calls report that as an
    // error, while the narrow readers have no way to and answer false or nothing. The block's end
    // restores the variables for the rest of the test.
    test::env::ScopedEnv no_home{{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}};
    EXPECT_EQ(read_settings().error(), "No config directory: unknown path");
    EXPECT_EQ(update_settings(json::Value::object()).error(), "No config directory: unknown path");
    EXPECT_FALSE(background_backups_enabled());
    EXPECT_EQ(telemetry_install_id(), std::nullopt);
  }

  // A file where the folder should be.
  std::ofstream(root_ / "blocker") << "x";
  // A directory cannot be made below a regular file, which is error 20 on Linux.
  auto r = read_settings(root_ / "blocker" / "app");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to create config directory: Not a directory (os error 20)");
}

TEST_F(Store, LeftoverTemporaryFileDoesNotBlockTheNextUpdate) {
  fs::create_directories(folder_);
  std::ofstream(folder_ / "settings.json.tmp") << "partial";
  // Read-only, so that an update which just opened the leftover for writing would fail for an
  // ordinary user; it has to get the old file out of the way.
  fs::permissions(folder_ / "settings.json.tmp", fs::perms::owner_read);
  EXPECT_EQ(update(R"({"board":"rpi"})").board, "rpi");
  EXPECT_FALSE(fs::exists(folder_ / "settings.json.tmp"));
}

// `flock LOCK cat`: another process that holds the lock until its standard input closes.
struct LockHolder {
  explicit LockHolder(const fs::path& lock) {
    int fds[2];
    // Both ends close on exec, so flock and cat do not inherit the write end. If they did, cat
    // would hold its own input open and closing it here would not end it. On failure pid keeps its
    // initial -1, which the test checks.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    UniqueFd output(fds[0]);
    input.reset(fds[1]);
    // The duplicate on descriptor 0 does not carry the close-on-exec flag, so the read end
    // survives as the child's standard input.
    posix_spawn_file_actions_adddup2(&actions, output.get(), 0);
    std::string path = lock.string();
    const char* argv[] = {"flock", path.c_str(), "cat", nullptr};
    if (posix_spawnp(&pid, "flock", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
      pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Lets go of the lock, and waits until the holder has ended.
  void release() {
    // The input must close before the wait: cat ends on end of file, then flock exits and drops
    // the lock. Waiting first would block forever. Setting pid to -1 makes a second call, such as
    // the destructor's, harmless.
    input.reset();
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~LockHolder() { release(); }
  pid_t pid = -1;
  UniqueFd input;
};

// Tries to take the lock without blocking, on a descriptor of its own, since flock locks belong to
// the open file and not to the process. If it succeeds, the lock goes away again when the
// descriptor closes on return.
bool lock_is_held(const fs::path& lock) {
  UniqueFd fd(open(lock.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  return flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
}

TEST_F(Store, UpdateWaitsForAnotherHolderOfTheLock) {
  update("{}");
  const fs::path lock = folder_ / "settings.json.lock";
  LockHolder holder(lock);
  ASSERT_GT(holder.pid, 0);
  // The spawn returns before flock has the lock. Without this wait the update could get in first
  // and the test would prove nothing.
  ASSERT_TRUE(test::wait::wait_until([&] { return lock_is_held(lock); }));
  std::atomic<bool> released{false}, updated{false};
  bool after_release = false;
  std::thread updater([&] {
    update(R"({"ssid":"after"})");
    after_release = released;
    updated = true;
  });
  // However long it is given, the update cannot finish while the lock is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(updated);
  // Set before the lock is let go, so an update that truly waited must read true afterwards. The
  // plain bool is read only after the join, which orders it after the thread's write.
  released = true;
  holder.release();
  updater.join();
  EXPECT_TRUE(after_release);
  EXPECT_EQ(read_settings()->ssid, "after");
}

// Eight processes each bump their own text member 25 times. A lost update would put an older
// number back into another process's member, which the next reader would see going down.
TEST_F(Store, ConcurrentProcessesLoseNoPatch) {
  const std::vector<std::string> keys = {"ssid",           "hostname",      "wifiPassword",
                                         "controlServer",  "authKey",       "headscaleUser",
                                         "devicePassword", "localImagePath"};
  // Must list the members in the same order as the keys above. Absent and empty both count as 0,
  // so the default file starts each counter at zero.
  auto number = [](const Settings& s, std::size_t k) -> long {
    const std::optional<std::string> v[] = {
        s.ssid,     s.hostname,       s.wifi_password,   s.control_server,
        s.auth_key, s.headscale_user, s.device_password, s.local_image_path};
    return v[k] && !v[k]->empty() ? std::stol(*v[k]) : 0;
  };
  update("{}");
  std::vector<pid_t> children;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<long> seen(keys.size(), 0);
      for (int n = 1; n <= 25; ++n) {
        json::Value patch = json::Value::object();
        patch[keys[k]] = std::to_string(n);
        auto r = update_settings(patch);
        // Children leave through _exit so they do not run the fixture's TearDown, which would
        // delete the folder under the others. Code 2 means the update failed, 3 that a number was
        // wrong.
        if (!r) _exit(2);
        for (std::size_t j = 0; j < keys.size(); ++j) {
          long v = number(*r, j);
          // The returned record shows the other processes' members too. After writing 7, a child
          // must read back 7 for its own and no less than it saw before for the rest; falling from
          // 12 to 11 would be a lost update.
          if (v < seen[j] || (j == k && v != n)) _exit(3);
          seen[j] = v;
        }
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  Settings final = read_settings().value();
  for (std::size_t k = 0; k < keys.size(); ++k) EXPECT_EQ(number(final, k), 25) << keys[k];
}

// A writer is stopped at random moments until it is caught with its temporary file open, and
// killed there: settings.json must still be the last whole file, and the next update must go on.
TEST_F(Store, WriterKilledWhileWritingLeavesTheOldFileWhole) {
  update(R"({"ssid":"0"})");
  std::mt19937 rng(7);
  // 4 MiB makes each write last long enough for a stop at a random moment to land inside it.
  const std::string big(4 << 20, 'x');
  const fs::path tmp = folder_ / "settings.json.tmp";
  int caught = 0;
  for (int round = 1; round <= 3; ++round) {
    const std::string before = read_text(file());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      json::Value patch = json::Value::object();
      patch["ssid"] = std::to_string(round);
      patch["devicePassword"] = big;
      // Runs until the parent kills it, so the child does not reach the test's clean-up code.
      for (;;) (void)update_settings(patch);
    }
    bool in_write = false;
    for (int attempt = 0; attempt < 4000 && !in_write; ++attempt) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
      kill(pid, SIGSTOP);
      int status = 0;
      // Returns once the child has really stopped, so the two checks after it look at files that
      // are standing still.
      waitpid(pid, &status, WUNTRACED);
      // Only the first write of the round replaces `before`; later ones rewrite the same text.
      in_write = fs::exists(tmp) && read_text(file()) == before;
      if (!in_write) kill(pid, SIGCONT);
    }
    // SIGKILL ends a stopped process as well. It is reaped next, so it can no longer hold the lock
    // when the update below asks for it.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!in_write) continue;
    ++caught;
    EXPECT_EQ(read_text(file()), before) << "round " << round;
    ASSERT_TRUE(json::read<Settings>(read_text(file())).has_value());
    // Puts the big password back to empty and stores this round's number, so the next round starts
    // from a small file that differs from what its writer will store.
    EXPECT_EQ(update(R"({"ssid":")" + std::to_string(round) + R"(","devicePassword":""})").ssid,
              std::to_string(round));
    EXPECT_FALSE(fs::exists(tmp));
  }
  // Single rounds may miss the moment and are skipped; the test fails if none of them caught it,
  // as it would then have checked nothing.
  EXPECT_GT(caught, 0);
}

}  // namespace
