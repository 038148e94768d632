/*
 * Checks how dispatch turns a command name and a JSON payload into a handler call and an answer
 * for the page. A test builds a request whose responder writes into a shared Answer, passes it to
 * dispatch together with a FakeTable, and then compares the reply with the calls the fake
 * recorded. Commands marked Runs::main answer before dispatch returns; the others run as spawned
 * tasks, so a test must call join_tasks before it reads their reply. Expected replies are compared
 * as exact text, including the leading 1 or 0.
 */
#include "vexmora/app/command_table.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "fake_table.hpp"
#include "vexmora/records/json_reader.hpp"

namespace vexmora::app {
namespace {

using test::fake_table::dispatch;
using test::fake_table::FakeTable;

// One call's answer as the page would get it.
struct Answer {
  // A task command's responder can run on another thread while the test reads the reply, so both
  // sides take this lock.
  std::mutex mu;
  // Stays empty until the responder has run, which lets a test tell an unanswered call from one
  // answered with "1null".
  std::optional<std::string> reply;  // "1<json>" or "0<json string>"
  // Hands out a copy made under the lock, so the caller can go on using it while a task writes.
  std::optional<std::string> get() {
    std::lock_guard lock(mu);
    return reply;
  }
};

// Builds what dispatch consumes. The responder holds its own shared_ptr to the Answer, so the
// object outlives the test's local pointer if a task replies late. With bytes set, data is passed
// on as it stands and merely marked as a bytes payload.
desktop::Request request(std::string command, std::string payload,
                         const std::shared_ptr<Answer>& answer, bool bytes = false) {
  return desktop::Request{
      .command = std::move(command),
      .payload = {.is_bytes = bytes, .data = std::move(payload)},
      .window_label = "main",
      .webview_label = "main",
      .responder = desktop::Responder([answer](std::string reply) {
        std::lock_guard lock(answer->mu);
        answer->reply = std::move(reply);
      }),
  };
}

// Gives the failure form of an answer: a 0 followed by the text as a JSON string. Going through
// json_quote matters where the text has quotes of its own, as in the message about string "true"
// for `on`.
std::string rejected(std::string_view text) {
  return "0" + desktop::json_quote(text);
}

// One row ties a command and its payload to the thread kind it must run on and to the text
// FakeTable records for the call, written as the command name followed by a JSON array of its
// arguments.
struct Call {
  std::string command;
  std::string payload;
  Runs runs;
  std::string handler_call;  // what the handler receives, "" when no handler runs
};

// Every command once, with the arguments the page sends, as the handler must receive them.
const Call kEveryCommand[] = {
    {"track", R"({"event":"app_start","props":{"b":1,"a":[true]}})", Runs::main,
     R"(track["app_start",{"a":[true],"b":1}])"},
    {"test_wifi", R"({"ssid":"Home","password":"pw"})", Runs::task, R"(test_wifi["Home","pw"])"},
    {"join_wifi", R"({"ssid":"Drone","password":""})", Runs::task, R"(join_wifi["Drone",""])"},
    {"await_job", R"({"kind":"flash","jobId":"j1"})", Runs::task, R"(await_job["flash","j1"])"},
    {"list_boards", "{}", Runs::main, ""},
    {"flash_image",
     R"({"jobId":"j1","imagePath":"/c/a.img","targetDisk":"/dev/sdz","wifi":{"ssid":"s","password":"p","country":"DE"},"hostname":null,"tailscale":null,"access":["key-only","ssh-ed25519 AAAA",""],"encryption":null,"fightMode":true,"restore":{"backup":"b1","sameDrone":false},"cloudEnroll":null,"initFormat":{"cloud-init":null}})",
     Runs::task,
     R"(flash_image[{"jobId":"j1","imagePath":"/c/a.img","targetDisk":"/dev/sdz","wifi":{"ssid":"s","password":"p","country":"DE"},"hostname":null,"tailscale":null,"access":{"ssh":"key-only","authorizedKey":"ssh-ed25519 AAAA","password":""},"encryption":null,"fightMode":true,"restore":{"backup":"b1","sameDrone":false},"cloudEnroll":null,"initFormat":"cloud-init"}])"},
    {"debug_reply", R"({"id":18446744073709551615,"result":null})", Runs::main,
     R"(debug_reply[18446744073709551615,null])"},
    {"list_backups", "{}", Runs::main, "list_backups[]"},
    {"list_backup_problems", "{}", Runs::main, "list_backup_problems[]"},
    {"cancel_flash", "{}", Runs::task, "cancel_flash[]"},
    {"current_jobs", "{}", Runs::main, "current_jobs[]"},
    {"keep_write", R"({"write":{"jobId":"j1","stage":"image"}})", Runs::main,
     R"(keep_write[{"jobId":"j1","stage":"image"}])"},
    {"probe_device", R"({"url":"http://10.42.0.1"})", Runs::task,
     R"(probe_device["http://10.42.0.1"])"},
    {"list_releases", R"({"channel":null,"board":"rpi"})", Runs::task,
     R"(list_releases[null,"rpi"])"},
    {"prepare_image", R"({"imagePath":"/c/a.img.xz"})", Runs::task,
     R"(prepare_image["/c/a.img.xz"])"},
    {"backup_device", R"({"url":"http://d.local"})", Runs::task,
     R"(backup_device["http://d.local"])"},
    {"delete_backup", R"({"id":"b1"})", Runs::main, R"(delete_backup["b1"])"},
    {"cloud_account", "{}", Runs::main, "cloud_account[]"},
    {"mint_auth_key", R"({"controlServer":"https://hs","apiKey":"k","user":"u"})", Runs::task,
     R"(mint_auth_key["https://hs","k","u"])"},
    {"probe_devices", R"({"urls":["http://a","http://b"]})", Runs::task,
     R"(probe_devices[["http://a","http://b"]])"},
    {"read_settings", "{}", Runs::main, "read_settings[]"},
    {"settings_notice", "{}", Runs::main, "settings_notice[]"},
    {"download_image",
     R"({"jobId":"j","downloadUrl":"https://r/i.xz","checksumUrl":"https://r/s"})", Runs::task,
     R"(download_image["j","https://r/i.xz","https://r/s"])"},
    {"fetch_tang_adv", R"({"url":"http://tang"})", Runs::task, R"(fetch_tang_adv["http://tang"])"},
    {"cloud_sign_out", "{}", Runs::main, "cloud_sign_out[]"},
    {"cloud_mark_lost", R"({"id":"k7"})", Runs::task, R"(cloud_mark_lost["k7"])"},
    {"detect_ssh_keys", "{}", Runs::main, "detect_ssh_keys[]"},
    {"read_public_key", R"({"path":"/h/.ssh/id.pub"})", Runs::main,
     R"(read_public_key["/h/.ssh/id.pub"])"},
    {"headscale_users", R"({"controlServer":"https://hs","apiKey":"k"})", Runs::task,
     R"(headscale_users["https://hs","k"])"},
    {"tailscale_login", R"({"url":"http://d"})", Runs::task, R"(tailscale_login["http://d"])"},
    {"local_tailscale", "{}", Runs::task, "local_tailscale[]"},
    {"update_settings", R"({"patch":{"telemetry":true}})", Runs::main,
     R"(update_settings[{"telemetry":true}])"},
    {"prepare_vexmorad", R"({"image":"1.4.0"})", Runs::task, R"(prepare_vexmorad["1.4.0"])"},
    {"cloud_list_cards", "{}", Runs::task, "cloud_list_cards[]"},
    {"allow_wifi_names", R"({"anything":1})", Runs::main, ""},
    {"reveal_event_log", "{}", Runs::main, "reveal_event_log[]"},
    {"tailscale_status", R"({"url":"http://d"})", Runs::task, R"(tailscale_status["http://d"])"},
    {"list_block_devices", "{}", Runs::task, "list_block_devices[]"},
    {"save_recovery_file", R"({"defaultName":"key.txt","contents":"K"})", Runs::task,
     R"(save_recovery_file["key.txt","K"])"},
    {"cloud_sign_in_poll", R"({"token":"t"})", Runs::task, R"(cloud_sign_in_poll["t"])"},
    {"list_wifi_networks", "{}", Runs::task, "list_wifi_networks[]"},
    {"open_device_window", R"({"url":"http://d","title":"Drone"})", Runs::task,
     R"(open_device_window["http://d","Drone"])"},
    {"list_running_boards", "{}", Runs::task, "list_running_boards[]"},
    {"cloud_sign_in_start", "{}", Runs::task, "cloud_sign_in_start[]"},
    {"cloud_create_keyset", R"({"label":"card"})", Runs::task, R"(cloud_create_keyset["card"])"},
    {"identify_public_key", R"({"key":"ssh-ed25519 AAAA"})", Runs::main,
     R"(identify_public_key["ssh-ed25519 AAAA"])"},
    {"set_background_backups", R"({"on":true})", Runs::main, R"(set_background_backups[true])"},
    {"cloud_provision_device", R"({"deviceName":"d1"})", Runs::task,
     R"(cloud_provision_device["d1"])"},
    {"set_device_control_server", R"({"url":"http://d","controlServer":"https://hs"})", Runs::task,
     R"(set_device_control_server["http://d","https://hs"])"},
};

// Sends each row through dispatch, then compares the rows with command_table. The rows also fix
// how arguments are rewritten on the way: props {"b":1,"a":[true]} arrives in name order, the
// three-element access array arrives as an object with ssh, authorizedKey and password, and
// {"cloud-init":null} arrives as the plain string "cloud-init".
TEST(Dispatch, EveryCommandRunsWhereTheTableSaysWithItsArguments) {
  // A new command needs a row above and a new number here, at the two other checks for 49 and, if
  // it runs on the main thread, at the check for 19.
  ASSERT_EQ(std::size(kEveryCommand), 49u);
  // A set drops repeats: 49 rows with one name listed twice would leave 48 entries and fail the
  // size check after the loop.
  std::set<std::string> names;
  int main_thread = 0;
  for (const auto& c : kEveryCommand) {
    SCOPED_TRACE(c.command);
    names.insert(c.command);
    // A fresh fake per row keeps calls() and spawned() down to what this one command caused.
    auto handlers = std::make_shared<FakeTable>();
    auto answer = std::make_shared<Answer>();
    auto r = request(c.command, c.payload, answer);
    // True means the name was found in the table. On false there would be no reply to look at, so
    // the test stops here.
    ASSERT_TRUE(dispatch(handlers, r));
    // The reply of a main-thread command is read without joining anything first; a command moved
    // to a task by mistake could still be unanswered at this point.
    if (c.runs == Runs::main) {
      ++main_thread;
      EXPECT_TRUE(answer->get().has_value()) << "answered before dispatch returns";
      // Two rows have no handler call, list_boards and allow_wifi_names. The first answers with a
      // board list rather than null, so the reply text is compared just for rows where the fake
      // handler ran and gave its default null.
      if (!c.handler_call.empty()) {
        EXPECT_EQ(answer->get(), "1null");
      }
      EXPECT_TRUE(handlers->spawned().empty());
    } else {
      // Read before the join: the spawn has to be recorded by the time dispatch returns, under the
      // command's own name and once.
      EXPECT_EQ(handlers->spawned(), std::vector<std::string>{c.command});
      // Waits for the task's reply. Without this the next line would race with the handler.
      handlers->join_tasks();
      EXPECT_EQ(answer->get(), "1null");
    }
    // Comparing whole vectors catches a handler that ran twice or a different handler that ran as
    // well, and an empty vector demands that none ran.
    std::vector<std::string> expected;
    if (!c.handler_call.empty()) expected.push_back(c.handler_call);
    EXPECT_EQ(handlers->calls(), expected);
  }
  EXPECT_EQ(names.size(), 49u);
  EXPECT_EQ(main_thread, 19);

  // The dispatcher's own table agrees, entry for entry.
  auto table = command_table();
  // The loop above went from the rows to the dispatcher; this goes the other way, so a command
  // that exists in the table but has no row is found too.
  ASSERT_EQ(table.size(), 49u);
  for (const auto& entry : table) {
    // Looks the entry up by name, so the two tables may list their commands in different orders.
    auto it = std::find_if(std::begin(kEveryCommand), std::end(kEveryCommand),
                           [&](const Call& c) { return c.command == entry.name; });
    // Must be an ASSERT: the next line dereferences the iterator, which would be invalid at the
    // end of the array.
    ASSERT_NE(it, std::end(kEveryCommand)) << entry.name;
    EXPECT_EQ(it->runs, entry.runs) << entry.name;
  }
}

// Names are matched exactly, so changed case, a trailing space and one character too many or too
// few all miss. For such a name dispatch returns false and leaves the responder unused, so its
// caller can still answer the request.
TEST(Dispatch, UnknownNamesAreGivenBackUnanswered) {
  for (const char* name : {"Track", "track ", "tracks", "TRACK", "list_Boards", "", "plugin:x|y",
                           "set_device_control_serve", "set_device_control_server_"}) {
    auto handlers = std::make_shared<FakeTable>();
    auto answer = std::make_shared<Answer>();
    // The payload would satisfy `track`, so the refusal can come from the name alone and not from
    // an argument.
    auto r = request(name, R"({"event":"e","props":null})", answer);
    EXPECT_FALSE(dispatch(handlers, r)) << name;
    // Looks at the request itself after dispatch: the responder must still be there, not moved
    // away or used.
    EXPECT_FALSE(r.responder.answered()) << name;
    EXPECT_TRUE(handlers->calls().empty()) << name;
    EXPECT_TRUE(handlers->spawned().empty()) << name;
  }
}

// A known command with bad arguments still makes dispatch return true; the failure travels in the
// reply, naming the argument, the command and the reason. Arguments are read in a fixed order and
// the first failure ends the reading: test_wifi with {"ssid":1} reports the wrong type of ssid and
// does not mention the absent password.
TEST(Dispatch, ArgumentFailuresAndWhatStillRuns) {
  struct Case {
    std::string command, payload;
    // Passed on to request(); a bytes payload fails at the first argument a command reads,
    // required or optional, but does no harm to a command that reads none.
    bool bytes;
    std::string reply;         // what the page receives
    std::string handler_call;  // "" when no handler runs
  } cases[] = {
      {"debug_reply", R"({"id":-1,"result":{}})", false,
       rejected("invalid args `id` for command `debug_reply`: invalid value: integer `-1`, "
                "expected u64"),
       ""},
      {"debug_reply", R"({"id":1.5,"result":{}})", false,
       rejected("invalid args `id` for command `debug_reply`: invalid type: floating point "
                "`1.5`, expected u64"),
       ""},
      {"debug_reply", R"({"id":3})", false,
       rejected("invalid args `result` for command `debug_reply`: command debug_reply missing "
                "required key result"),
       ""},
      {"update_settings", R"({"patch":[{"telemetry":true}]})", false,
       rejected("invalid args `patch` for command `update_settings`: invalid type: sequence, "
                "expected a map"),
       ""},
      {"update_settings", R"({"patch":null})", false,
       rejected("invalid args `patch` for command `update_settings`: invalid type: null, "
                "expected a map"),
       ""},
      {"probe_devices", R"({"urls":["http://a",5]})", false,
       rejected("invalid args `urls` for command `probe_devices`: invalid type: integer `5`, "
                "expected a string"),
       ""},
      {"probe_device", R"({"url":5})", false,
       rejected("invalid args `url` for command `probe_device`: invalid type: integer `5`, "
                "expected a string"),
       ""},
      // A stored backup is named by its id text.
      {"flash_image",
       R"({"jobId":"j","imagePath":"i","targetDisk":"d","fightMode":false,"restore":{"backup":12,"sameDrone":true},"initFormat":"first-run"})",
       false,
       rejected("invalid args `restore` for command `flash_image`: invalid type: integer `12`, "
                "expected a string"),
       ""},
      // A payload that is not an object: the first required key is missing.
      {"test_wifi", "null", false,
       rejected("invalid args `ssid` for command `test_wifi`: command test_wifi missing required "
                "key ssid"),
       ""},
      {"test_wifi", R"(["Home","pw"])", false,
       rejected("invalid args `ssid` for command `test_wifi`: command test_wifi missing required "
                "key ssid"),
       ""},
      // The first bad argument answers; later ones are not read.
      {"test_wifi", R"({"ssid":1})", false,
       rejected("invalid args `ssid` for command `test_wifi`: invalid type: integer `1`, "
                "expected a string"),
       ""},
      {"test_wifi", "eA==", true,
       rejected("invalid args `ssid` for command `test_wifi`: command test_wifi expected a value "
                "for key ssid but the IPC call used a bytes payload"),
       ""},
      // Only optional arguments: a non-object payload means none given, bytes still fail.
      {"list_releases", "null", false, "1null", "list_releases[null,null]"},
      {"list_releases", "[1,2]", false, "1null", "list_releases[null,null]"},
      {"list_releases", "eA==", true,
       rejected("invalid args `channel` for command `list_releases`: command list_releases "
                "expected a value for key channel but the IPC call used a bytes payload"),
       ""},
      {"list_releases", R"({"board":7})", false,
       rejected("invalid args `board` for command `list_releases`: invalid type: integer `7`, "
                "expected a string"),
       ""},
      // No arguments at all: any payload runs.
      {"list_running_boards", "eA==", true, "1null", "list_running_boards[]"},
      {"cloud_account", "[]", false, "1null", "cloud_account[]"},
      // Keys named like injected arguments are not read.
      {"cancel_flash", R"({"state":{"cancel_flash":false}})", false, "1null", "cancel_flash[]"},
      {"backup_device", R"({"inFlight":[],"url":"http://d"})", false, "1null",
       R"(backup_device["http://d"])"},
      {"debug_reply", R"({"pending":5,"id":0,"result":[1]})", false, "1null", "debug_reply[0,[1]]"},
      {"track", R"({"event":"e","props":null,"appHandle":1})", false, "1null",
       R"(track["e",null])"},
      {"track", R"({"event":"e"})", false,
       rejected("invalid args `props` for command `track`: command track missing required key "
                "props"),
       ""},
      {"allow_wifi_names", "eA==", true, "1null", ""},
      {"allow_wifi_names", "null", false, "1null", ""},
      // The flash request: two required options, the others may be missing or null.
      {"flash_image", R"({"jobId":"j","imagePath":"i","targetDisk":"d","initFormat":"first-run"})",
       false,
       rejected("invalid args `fightMode` for command `flash_image`: command flash_image missing "
                "required key fightMode"),
       ""},
      {"flash_image", R"({"jobId":"j","imagePath":"i","targetDisk":"d","fightMode":false})", false,
       rejected("invalid args `initFormat` for command `flash_image`: command flash_image "
                "missing required key initFormat"),
       ""},
      {"flash_image",
       R"({"jobId":"j","imagePath":"i","targetDisk":"d","fightMode":false,"initFormat":"First-run"})",
       false,
       rejected("invalid args `initFormat` for command `flash_image`: unknown variant "
                "`First-run`, expected `cloud-init` or `first-run`"),
       ""},
      {"flash_image",
       R"({"jobId":"j","imagePath":"i","targetDisk":"d","wifi":{"ssid":"s"},"fightMode":false,"initFormat":"first-run"})",
       false, rejected("invalid args `wifi` for command `flash_image`: missing field `password`"),
       ""},
      {"flash_image",
       R"({"jobId":"j","imagePath":"i","targetDisk":"d","fightMode":false,"initFormat":"first-run"})",
       false, "1null",
       R"(flash_image[{"jobId":"j","imagePath":"i","targetDisk":"d","wifi":null,"hostname":null,"tailscale":null,"access":null,"encryption":null,"fightMode":false,"restore":null,"cloudEnroll":null,"initFormat":"first-run"}])"},
      {"set_background_backups", R"({"on":"true"})", false,
       rejected("invalid args `on` for command `set_background_backups`: invalid type: string "
                "\"true\", expected a boolean"),
       ""},
  };
  for (const auto& c : cases) {
    // Several rows share a command, so the payload is needed to tell which one failed.
    SCOPED_TRACE(c.command + " " + c.payload);
    auto handlers = std::make_shared<FakeTable>();
    auto answer = std::make_shared<Answer>();
    auto r = request(c.command, c.payload, answer, c.bytes);
    ASSERT_TRUE(dispatch(handlers, r));
    // The rows mix main-thread and task commands; joining here covers both, whether or not a task
    // was spawned.
    handlers->join_tasks();
    EXPECT_EQ(answer->get(), c.reply);
    // For a rejected row this stays empty: the handler must not run with some of its arguments
    // missing or wrong.
    std::vector<std::string> expected;
    if (!c.handler_call.empty()) expected.push_back(c.handler_call);
    EXPECT_EQ(handlers->calls(), expected);
  }
}

// A handler's success text is passed on without being parsed and written again: {"ssid":"x","b":1}
// keeps ssid before b, although name order would swap them. Failure texts go through JSON quoting,
// and the row with a UTF-8 dash shows that non-ASCII text arrives too. The rows cover main-thread
// commands and a task.
TEST(Dispatch, HandlerAnswersReachThePageUnchanged) {
  struct Case {
    std::string command, payload;
    // Holds either JSON text for success or a fail() text, the two results a handler can give.
    Reply reply;
    std::string page;
  } cases[] = {
      {"read_settings", "{}", Reply(R"({"ssid":"x","b":1})"), R"(1{"ssid":"x","b":1})"},
      {"delete_backup", R"({"id":"x"})", fail("No backup named x on this computer"),
       rejected("No backup named x on this computer")},
      {"backup_device", R"({"url":"u"})",
       fail("This drone is already being backed up \xe2\x80\x94 wait for it to finish"),
       rejected("This drone is already being backed up \xe2\x80\x94 wait for it to finish")},
  };
  for (const auto& c : cases) {
    auto handlers = std::make_shared<FakeTable>();
    // Has to precede dispatch, since read_settings and delete_backup run their handler inside that
    // call.
    handlers->answer_with(c.command, c.reply);
    auto answer = std::make_shared<Answer>();
    auto r = request(c.command, c.payload, answer);
    ASSERT_TRUE(dispatch(handlers, r));
    handlers->join_tasks();
    EXPECT_EQ(answer->get(), c.page) << c.command;
  }
}

// fetch_tang_adv runs as a task, so the exception is thrown away from the thread that called
// dispatch. It must end as a failure reply carrying the exception's text, or the page's call would
// wait without end.
TEST(Dispatch, TaskThatEndsByAFaultStillAnswersWithItsText) {
  auto handlers = std::make_shared<FakeTable>();
  // Arms the fake before dispatch, because the task may start at once.
  handlers->throw_in("fetch_tang_adv");
  auto answer = std::make_shared<Answer>();
  auto r = request("fetch_tang_adv", R"({"url":"http://tang"})", answer);
  ASSERT_TRUE(dispatch(handlers, r));
  handlers->join_tasks();
  EXPECT_EQ(answer->get(), rejected("handler fault"));
}

// list_boards is answered without a handler and takes no arguments, so an object, null and an
// array as payload give the same text.
TEST(Dispatch, BoardListIsTheWholeTableOnEveryCall) {
  auto handlers = std::make_shared<FakeTable>();
  std::optional<std::string> first;
  for (const char* payload : {"{}", "null", "[1]"}) {
    auto answer = std::make_shared<Answer>();
    auto r = request("list_boards", payload, answer);
    ASSERT_TRUE(dispatch(handlers, r));
    auto reply = answer->get();
    // The 1 marks success and the bracket starts the array; substr(1) below removes the mark,
    // which is not part of the JSON.
    ASSERT_TRUE(reply && reply->starts_with("1["));
    auto boards = json::parse(reply->substr(1));
    ASSERT_TRUE(boards.has_value());
    ASSERT_EQ(boards->size(), 28u);
    for (const auto& board : *boards) {
      EXPECT_EQ(board.size(), 7u);  // the release folder never reaches the page
      EXPECT_FALSE(board.contains("releaseSlug"));
    }
    // Compares the raw text with the previous reply, so a change in member order or board order
    // between calls would show, not just a change in content.
    if (first) {
      EXPECT_EQ(*reply, *first);
    }
    first = reply;
  }
  // None of the three calls may have reached the fake, which confirms that the list comes from the
  // dispatcher's side.
  EXPECT_TRUE(handlers->calls().empty());
}

// Blocks three task handlers, then sends a main-thread command and expects its answer while they
// are still stuck. The order matters: hold before dispatch, look at the unanswered calls before
// release, and release before join.
TEST(Dispatch, SlowTaskDoesNotHoldUpMainThreadCommands) {
  auto handlers = std::make_shared<FakeTable>();
  handlers->hold("list_block_devices");
  handlers->hold("cancel_flash");
  auto slow = std::make_shared<Answer>();
  // A second call of the command that `slow` already occupies; it must be accepted while the first
  // is still held.
  auto again = std::make_shared<Answer>();
  auto cancel = std::make_shared<Answer>();
  auto quick = std::make_shared<Answer>();
  auto r1 = request("list_block_devices", "{}", slow);
  auto r2 = request("list_block_devices", "{}", again);
  auto r3 = request("cancel_flash", "{}", cancel);
  auto r4 = request("read_settings", "{}", quick);
  ASSERT_TRUE(dispatch(handlers, r1));
  ASSERT_TRUE(dispatch(handlers, r2));  // two calls of one command are not serialised
  ASSERT_TRUE(dispatch(handlers, r3));
  ASSERT_TRUE(dispatch(handlers, r4));
  // Read straight after dispatch, with no join: read_settings was answered although three tasks
  // were waiting.
  EXPECT_EQ(quick->get(), "1null");
  // An empty optional here means no reply yet, which also proves that hold really kept the
  // handlers from finishing.
  EXPECT_FALSE(slow->get());
  EXPECT_FALSE(again->get());
  EXPECT_FALSE(cancel->get());
  // Must come before join_tasks, which would otherwise wait for handlers that cannot finish.
  handlers->release();
  handlers->join_tasks();
  EXPECT_EQ(slow->get(), "1null");
  EXPECT_EQ(again->get(), "1null");
  EXPECT_EQ(cancel->get(), "1null");
}

}  // namespace
}  // namespace vexmora::app
