#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "harness.hpp"
#include "page_call.hpp"
#include "status_notifier_host.hpp"
#include "vexmora/app/background_mode.hpp"
#include "vexmora/app/compiled_config.hpp"
#include "vexmora/app/startup.hpp"
#include "vexmora/app/state.hpp"
#include "vexmora/base/fd_io.hpp"
#include "vexmora/desktop/tray.hpp"
#include "vexmora/records/board.hpp"
#include "vexmora_test/dbus_stand_ins.hpp"
#include "vexmora_test/shell.hpp"

namespace vexmora::app {
namespace {

using test::gui::on_main;
using test::gui::with_application;
using test::page::call;

namespace fs = std::filesystem;
using desktop::AppHandle;

// The whole reply of a failed command: for the text Invalid disk path: d it is 0"Invalid disk
// path: d", with the quotes.
std::string rejected(std::string_view text) {
  return "0" + desktop::json_quote(text);
}

// XDG_CONFIG_HOME must be set, because a null from getenv would go straight into the path.
fs::path autostart_entry() {
  return fs::path(std::getenv("XDG_CONFIG_HOME")) / "autostart" / "com.vexmora.flasher.desktop";
}

// Splits the entry's Exec value by shell rules, so a quoted path with spaces stays one argument.
// The result is empty when the file cannot be loaded, has no Exec or cannot be parsed.
std::vector<std::string> exec_arguments(const fs::path& entry) {
  GKeyFile* file = g_key_file_new();
  std::vector<std::string> out;
  if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    gchar** argv = nullptr;
    if (exec && g_shell_parse_argv(exec, nullptr, &argv, nullptr))
      for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
    // Both pointers may still be null here, which g_strfreev and g_free accept.
    g_strfreev(argv);
    g_free(exec);
  }
  g_key_file_free(file);
  return out;
}

bool tray_icon(AppHandle app) {
  return on_main(app, [app] { return desktop::has_tray_icon(app, kTrayId); });
}

TEST(Commands, BackgroundSwitchWritesAValidAutostartEntryAndBuildsTheTray) {
  std::error_code ec;
  // With the whole folder gone, an entry found below can only have been written by the command.
  fs::remove_all(autostart_entry().parent_path(), ec);
  with_application([](AppHandle app) {
    auto& tray = app.state<Tray>().exists;

    // No StatusNotifier host yet: start with the computer is on, but there is no icon.
    EXPECT_EQ(call(app, "set_background_backups", R"({"on":true})"), "1false");
    // The reply tells whether there is an icon, not whether the switch is on: the entry exists
    // although the answer was false.
    EXPECT_TRUE(fs::exists(autostart_entry()));
    EXPECT_FALSE(tray_icon(app));
    EXPECT_EQ(call(app, "set_background_backups", R"({"on":false})"), "1false");
    EXPECT_FALSE(fs::exists(autostart_entry()));

    // From here on a host owns its name, so the same command that answered false above now answers
    // true.
    test::peers::Watcher host;
    ASSERT_TRUE(host.owned());
    EXPECT_EQ(call(app, "set_background_backups", R"({"on":true})"), "1true");
    EXPECT_TRUE(tray_icon(app));
    EXPECT_TRUE(tray.load());
    EXPECT_TRUE(host.item(std::chrono::minutes(2)));

    // The entry launches this executable with the one argument --background.
    std::string validate = "desktop-file-validate '" + autostart_entry().string() + "'";
    // desktop-file-validate must be installed on the machine; it exits with 0 for an entry without
    // errors.
    EXPECT_EQ(std::system(validate.c_str()), 0);
    auto argv = exec_arguments(autostart_entry());
    ASSERT_EQ(argv.size(), 2u);
    // The application runs in this process, so the executable named by the entry is the test
    // program itself.
    EXPECT_EQ(fs::path(argv[0]), fs::read_symlink("/proc/self/exe"));
    EXPECT_EQ(argv[1], "--background");

    // Already on: neither enabled again nor a second icon.
    std::ofstream(autostart_entry(), std::ios::app) << "# kept\n";
    // The line appended above serves as a marker: writing the entry anew would lose it.
    EXPECT_EQ(call(app, "set_background_backups", R"({"on":true})"), "1true");
    std::string text = read_file_text(autostart_entry()).value_or(std::string());
    EXPECT_NE(text.find("# kept"), std::string::npos);

    EXPECT_EQ(call(app, "set_background_backups", R"({"on":false})"), "1false");
    EXPECT_FALSE(fs::exists(autostart_entry()));
    EXPECT_FALSE(tray_icon(app));
    EXPECT_FALSE(tray.load());
    // Switching off twice gives the same answer, with no entry and no icon left to remove.
    EXPECT_EQ(call(app, "set_background_backups", R"({"on":false})"), "1false");

    // Enabling fails: the command fails and nothing else changes.
    fs::remove_all(autostart_entry().parent_path());
    // A plain file where the folder belongs makes writing the entry fail even for root, whom
    // missing permissions would not stop.
    std::ofstream(autostart_entry().parent_path()) << "not a folder";
    std::string failed = call(app, "set_background_backups", R"({"on":true})");
    // Only the first 60 characters are compared. That cuts off the closing quote added by
    // rejected(), in whose place the real reply goes on with the system's reason.
    EXPECT_TRUE(failed.starts_with(
        rejected("Couldn't change whether the Flasher starts with your computer: ").substr(0, 60)))
        << failed;
    EXPECT_FALSE(tray_icon(app));
    EXPECT_FALSE(tray.load());
    // Takes the blocking file away, so that the autostart folder can be made again later.
    fs::remove(autostart_entry().parent_path());
  });
}

// A file manager on the session bus that only notes what it is asked to show; served from a
// thread and connection of its own, so that the application's blocking call can reach it.
class FileManager {
 public:
  bool owned() { return owner_.owned(); }
  // Returns a copy taken under the lock, since the bus thread may be appending to the list.
  std::vector<std::string> shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  static constexpr const char* kXml = R"XML(<node><interface name="org.freedesktop.FileManager1">
      <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
      </interface></node>)XML";
  // The table is a function-local static, so it outlives each FileManager registered with it. The
  // object itself arrives in the handler as the data pointer.
  static const GDBusInterfaceVTable* vtable() {
    static const GDBusInterfaceVTable table = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FileManager*>(data);
          GVariantIter* uris = nullptr;
          const gchar* startup = nullptr;
          // The iterator is allocated here and must be freed below, while the second string is
          // only borrowed from params.
          g_variant_get(params, "(as&s)", &uris, &startup);
          const gchar* uri = nullptr;
          {
            // The lock covers just the appends. Each uri is borrowed from the message too, so it
            // is copied into a std::string.
            std::lock_guard lock(self->mu_);
            while (g_variant_iter_loop(uris, "&s", &uri)) self->shown_.emplace_back(uri);
          }
          g_variant_iter_free(uris);
          // Answers only after the uris are stored: a caller that waited for this reply can count
          // on shown() having them.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    return &table;
  }

  std::mutex mu_;
  std::vector<std::string> shown_;
  // Must stay the last member: the name is taken once the mutex and the list exist, and given up
  // before they are destroyed.
  test::dbus::BusNameOwner owner_{"org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                  kXml, vtable(), this};
};

TEST(Commands, HandlersOfThisBuildAndTheMissingOnes) {
  fs::path home = std::getenv("HOME");
  fs::create_directories(home / ".ssh");
  // The key gets no passphrase. Standard input is /dev/null, so a question about overwriting an
  // existing key meets the end of input and cannot hang the test.
  std::string keygen = "ssh-keygen -q -t ed25519 -N '' -C pilot@vexmora -f '" +
                       (home / ".ssh/id_ed25519").string() + "' </dev/null >/dev/null";
  ASSERT_EQ(std::system(keygen.c_str()), 0);
  std::ifstream pub(home / ".ssh/id_ed25519.pub");
  std::string key;
  std::getline(pub, key);
  std::string print = "ssh-keygen -lf '" + (home / ".ssh/id_ed25519.pub").string() + "'";
  std::string fingerprint = test::shell::output_of(print);
  fingerprint = fingerprint.substr(0, fingerprint.find('\n'));
  // The line reads like "256 SHA256:... pilot@vexmora (ED25519)". Skipping 4 characters drops the
  // key size and its space; the 50 kept are the 7 of "SHA256:" and the 43 of the digest. The size
  // check keeps substr from throwing on short output.
  fingerprint = fingerprint.size() > 4 ? fingerprint.substr(4, 50) : std::string();
  ASSERT_TRUE(fingerprint.starts_with("SHA256:"));
  fingerprint = fingerprint.substr(0, fingerprint.find(' '));
  std::string quoted_key = desktop::json_quote(key);

  with_application([&](AppHandle app) {
    FileManager files;
    ASSERT_TRUE(files.owned());
    auto& pending = app.state<Pending>();
    std::future<std::string> debug_answer;
    {
      // Plays the part of a request waiting for the page under id 7, which the debug_reply row
      // below answers. The lock ends with this block, before any command is sent, so that a
      // handler can take the same mutex.
      std::lock_guard lock(pending.mutex);
      debug_answer = pending.waiting[7].get_future();
    }

    // The order of the rows matters. The cloud rows rely on nobody being signed in yet, and track
    // has to come before the event log is read further down. Id 7 has a waiter and id 8 has none,
    // yet both replies are null.
    struct Case {
      std::string command, payload, reply;
    } cases[] = {
        // Handled in this build.
        {"allow_wifi_names", "null", "1null"},
        {"detect_ssh_keys", "{}", R"(1[{"label":"id_ed25519.pub","contents":)" + quoted_key + "}]"},
        {"read_public_key", R"({"path":")" + (home / ".ssh/id_ed25519.pub").string() + R"("})",
         "1" + quoted_key},
        {"read_public_key", R"({"path":"/nonexistent/id.pub"})",
         rejected("Cannot read key file: No such file or directory (os error 2)")},
        {"identify_public_key", R"({"key":)" + quoted_key + "}",
         R"(1{"algorithm":"ssh-ed25519","comment":"pilot@vexmora","fingerprint":")" + fingerprint +
             R"("})"},
        {"identify_public_key", R"({"key":"not a key"})", "1null"},
        {"cloud_account", "{}", "1null"},
        {"cloud_sign_out", "{}", "1null"},
        {"cloud_list_cards", "{}", rejected("Signed out of Vexmora Cloud — sign in again.")},
        {"cloud_create_keyset", R"({"label":"l"})",
         rejected("Signed out of Vexmora Cloud — sign in again.")},
        {"cloud_provision_device", R"({"deviceName":"n"})",
         rejected("Signed out of Vexmora Cloud — sign in again.")},
        {"cloud_mark_lost", R"({"id":"i"})",
         rejected("Signed out of Vexmora Cloud — sign in again.")},
        {"cancel_flash", "{}", "1null"},
        {"debug_reply", R"({"id":7,"result":{"b":[1,2],"a":"x"}})", "1null"},
        {"debug_reply", R"({"id":8,"result":null})", "1null"},
        {"track", R"({"event":"app_start","props":{}})", "1null"},
        {"probe_device", R"({"url":"http://10.42.0.1"})", "1null"},
        {"probe_devices", R"({"urls":["http://a.local"]})", "1[]"},
        {"tailscale_status", R"({"url":"u"})",
         rejected("The device couldn't start Tailscale sign-in. Open the device page to set it "
                  "up there.")},
        {"tailscale_login", R"({"url":"u"})",
         rejected("The device couldn't start Tailscale sign-in. Open the device page to set it "
                  "up there.")},
        {"set_device_control_server", R"({"url":"u","controlServer":"c"})",
         rejected("The device couldn't start Tailscale sign-in. Open the device page to set it "
                  "up there.")},
        {"open_device_window", R"({"url":"u","title":"t"})", rejected("Not a valid address: u")},
        {"list_running_boards", "{}", "1[]"},
        {"reveal_event_log", "{}", "1null"},
        {"prepare_image", R"({"imagePath":"/nonexistent/i.img.xz"})",
         rejected("Image path does not resolve: No such file or directory (os error 2)")},
        {"prepare_vexmorad", R"({"image":"1.0"})", R"(1"builtIn")"},
        {"fetch_tang_adv", R"({"url":"u"})",
         rejected("Tang URL must start with http:// or https://")},
        {"list_backups", "{}", "1[]"},
        {"delete_backup", R"({"id":"b"})", rejected("No backup named b on this computer")},
        {"backup_device", R"({"url":"http://127.0.0.1:1"})",
         rejected("Couldn't reach http://127.0.0.1:1 — check the drone is powered on and on "
                  "your tailnet")},
        {"mint_auth_key", R"({"controlServer":"c","apiKey":" k ","user":"u"})", R"(1"k")"},
        {"headscale_users", R"({"controlServer":"c","apiKey":"k"})",
         rejected("Couldn't reach Headscale: c/api/v1/user is not an absolute http or https "
                  "address")},
        {"list_releases", R"({"channel":null,"board":"RPI"})",
         rejected("Unknown board: RPI (expected " + records::board_ids_joined() + ")")},
        {"download_image", R"({"jobId":"j","downloadUrl":"d","checksumUrl":"ftp://x/sum"})",
         rejected("Failed to fetch checksum: error sending request for url (ftp://x/sum): "
                  "only http and https addresses are fetched")},
        // Not in this build yet.
        {"flash_image",
         R"({"jobId":"j","imagePath":"i","targetDisk":"d","fightMode":false,"initFormat":"first-run"})",
         rejected("Invalid disk path: d")},
        {"Track", "{}", rejected("Command Track not found")},
    };
    // EXPECT and not ASSERT, so one wrong reply does not hide the results of the later rows.
    for (const auto& c : cases) EXPECT_EQ(call(app, c.command, c.payload), c.reply) << c.command;

    // Blocks until the waiting promise is fulfilled. The members come back sorted by name: the
    // page sent b before a, and the answer has a first.
    EXPECT_EQ(debug_answer.get(), R"({"a":"x","b":[1,2]})");
    // flash_image lowered the flags again when it started; a cancel raises both.
    EXPECT_EQ(call(app, "cancel_flash", "{}"), "1null");
    EXPECT_TRUE(app.state<FlasherState>().cancel_flash->load());
    EXPECT_TRUE(app.state<FlasherState>().cancel_download->load());
    auto log = app.log_dir();
    ASSERT_TRUE(log.has_value());
    *log /= "logs";
    EXPECT_TRUE(fs::exists(*log / "events.jsonl"));
    std::ifstream events(*log / "events.jsonl");
    std::string first_event;
    std::getline(events, first_event);
    // The first line of the log must be an app_start with these members alone, so the log may not
    // begin with another event when this test starts. The expected text also ties the test to
    // x86_64 Linux.
    EXPECT_EQ(first_event, R"({"app_version":")" + app.package_info().version.to_string() +
                               R"(","arch":"x86_64","event":"app_start","os":"linux"})");
    gchar* uri = g_filename_to_uri((*log / "events.jsonl").c_str(), nullptr, nullptr);
    // Exactly one uri, because reveal_event_log is called once in the table.
    EXPECT_EQ(files.shown(), std::vector<std::string>{uri});
    g_free(uri);

    // The target list: whatever this machine offers, as an array, from a task.
    EXPECT_TRUE(call(app, "list_block_devices", "{}").starts_with("1["));

    // The settings store: a patch is merged and the stored record answered.
    auto updated = call(app, "update_settings", R"({"patch":{"backgroundBackups":true}})");
    EXPECT_NE(updated.find(R"("backgroundBackups":true)"), std::string::npos) << updated;
    // Reading gives the very text that the update answered, so both come from the same stored
    // record.
    EXPECT_EQ(call(app, "read_settings", "{}"), updated);
    EXPECT_TRUE(background_backups_enabled());
    // Leaves the stored setting switched off and checks that the helper follows the change in both
    // directions.
    call(app, "update_settings", R"({"patch":{"backgroundBackups":false}})");
    EXPECT_FALSE(background_backups_enabled());

    {
      // The session is put straight into the state, without a sign-in. The block releases the
      // mutex before cloud_account is called.
      std::lock_guard lock(app.state<CloudState>().mutex);
      app.state<CloudState>().session = CloudSession{.token = "t", .email = "pilot@vexmora.test"};
    }
    EXPECT_EQ(call(app, "cloud_account", "{}"), "1\"pilot@vexmora.test\"");
    EXPECT_EQ(call(app, "cloud_sign_out", "{}"), "1null");
    // Null again, as in the table before there was a session: signing out has cleared it.
    EXPECT_EQ(call(app, "cloud_account", "{}"), "1null");
  });
}

}  // namespace
}  // namespace vexmora::app
