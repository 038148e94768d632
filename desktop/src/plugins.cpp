/*
 * Implements the backend commands of the page API: opening urls, revealing files, dialogs, exit
 * and restart, updates, and starting with the computer. Each plugin's handler reads the arguments
 * as JSON, answers through the request's Responder and returns true; for a command it does not
 * know it returns false and leaves the Responder with the request. Dialogs are posted to the main
 * thread and update work runs in spawned tasks, so their answers come after the handler has
 * returned. Plugins with state find it again through the app under their own name.
 */
#include "vexmora/desktop/plugins.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "vexmora/base/os_error.hpp"
#include "vexmora/desktop/updater/updater.hpp"
#include "vexmora/platform/autostart.hpp"
#include "vexmora/platform/folders.hpp"
#include "vexmora/platform/restart.hpp"
#include "vexmora/records/json_reader.hpp"

namespace vexmora::desktop::plugins {

namespace {

// Bytes and unreadable JSON give a value that is not an object instead of an error. Callers test
// is_object before they look up a member, so such a payload ends up the same as missing arguments.
json::Value parse_args(const Request& request) {
  if (request.payload.is_bytes) return nullptr;
  auto parsed = json::parse(request.payload.data);
  return parsed ? std::move(*parsed) : json::Value();
}

std::optional<std::string> text_member(const json::Value& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
  return args[key].get<std::string>();
}

// Takes over the error: the message is copied before the error is freed, and the caller must not
// use the pointer afterwards.
std::string gerror_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

Status open_url(std::string_view url) {
  GError* error = nullptr;
  // GLib needs a string that ends in a null byte, which a string_view does not promise.
  std::string target(url);
  if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error))
    return fail(gerror_text(error));
  return {};
}

Status reveal_path(const std::filesystem::path& path) {
  // The file manager's own interface selects the file; without one, open its folder.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    const gchar* uris[] = {uri, nullptr};
    // The call waits up to 3000 ms for the file manager. Its error is not asked for, because a
    // failure of any kind leads to the same fallback below. The variant holds its own copy of the
    // uri list, so uri can be freed right after the call.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    g_free(uri);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  } else {
    g_error_free(error);
  }
  gchar* folder = g_filename_to_uri(path.parent_path().c_str(), nullptr, nullptr);
  if (!folder) return fail(fmt::format("cannot reveal {}", path.string()));
  std::string uri = folder;
  g_free(folder);
  // Opening the folder shows where the file is but does not select it.
  return open_url(uri);
}

Plugin opener() {
  Plugin p{.name = "opener"};
  p.command = [](AppHandle app, std::string_view command, Request& request) {
    auto args = parse_args(request);
    if (command == "open_url") {
      auto url = text_member(args, "url");
      if (!url) {
        request.responder.reject("invalid args `url` for command `open_url`: missing url");
        return true;
      }
      auto program = text_member(args, "with");
      // The scope must be checked before open_url, which launches whatever it is given. The
      // program name is passed along so that a refusal can mention it.
      if (auto allowed = opener_scope_allows(app.context().permissions, *url, program); !allowed) {
        request.responder.reject(allowed.error());
        return true;
      }
      if (auto opened = open_url(*url); !opened) {
        request.responder.reject(opened.error());
        return true;
      }
      request.responder.resolve("null");
      return true;
    }
    if (command == "reveal_item_in_dir") {
      auto path = text_member(args, "path");
      if (!path) {
        request.responder.reject(
            "invalid args `path` for command `reveal_item_in_dir`: missing path");
        return true;
      }
      auto shown = reveal_path(*path);
      if (!shown)
        request.responder.reject(shown.error());
      else
        request.responder.resolve("null");
      return true;
    }
    // The responder has not been touched on this path, so the caller still holds it and can
    // answer.
    return false;
  };
  return p;
}

namespace {

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // Extensions come without a dot: "png" becomes the pattern "*.png".
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    // The chooser takes over the new filter, so nothing is freed here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Missing or malformed filters give an empty list, which leaves the chooser without any filter.
// Extensions that are not strings are skipped one by one, and a filter without a name is kept with
// an empty one.
std::vector<FileFilter> filters_from(const json::Value& options) {
  std::vector<FileFilter> out;
  if (!options.is_object() || !options.contains("filters") || !options["filters"].is_array())
    return out;
  for (const auto& f : options["filters"]) {
    FileFilter filter;
    if (f.contains("name") && f["name"].is_string()) filter.name = f["name"].get<std::string>();
    if (f.contains("extensions") && f["extensions"].is_array())
      for (const auto& e : f["extensions"])
        if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
    out.push_back(std::move(filter));
  }
  return out;
}

GtkWindow* main_gtk_window() {
  GList* list = gtk_window_list_toplevels();
  // This is simply the first toplevel in GTK's list, or null when there is none, in which case a
  // dialog opens without a parent. Only the list is freed; the windows in it belong to GTK.
  GtkWindow* found = list ? GTK_WINDOW(list->data) : nullptr;
  g_list_free(list);
  return found;
}

// Runs a chooser modally on the main thread; the path, or nothing when cancelled.
std::optional<std::string> run_chooser(
    GtkFileChooserAction action, const std::string& title, const std::string& default_name,
    const std::vector<FileFilter>& filters,
    const std::optional<std::filesystem::path>& folder = std::nullopt) {
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title.c_str(), main_gtk_window(), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!default_name.empty()) gtk_file_chooser_set_current_name(chooser, default_name.c_str());
  }
  // Without a folder GTK starts a save dialog in the process's working folder.
  if (folder) gtk_file_chooser_set_current_folder(chooser, folder->c_str());
  add_filters(chooser, filters);
  std::optional<std::string> path;
  // Running the dialog spins a nested main loop, so other main-thread work can go on while it is
  // open. Every response except accept leaves path empty.
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
    gchar* name = gtk_file_chooser_get_filename(chooser);
    if (name) path = name;
    g_free(name);
  }
  // The native chooser is not a widget that its parent destroys; the reference from its creation
  // is ours to drop.
  g_object_unref(native);
  return path;
}

}  // namespace

Result<std::optional<std::filesystem::path>> save_file(AppHandle app, SaveDialog dialog) {
  // The dialog runs on the main thread while this function blocks on the future. Called from the
  // main thread, it would wait for a task that only the waiting thread could run.
  if (app.on_main_thread()) return fail("the save dialog cannot wait on the main thread");
  // A promise can only be moved; holding it by shared pointer keeps the closure copyable.
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = promise->get_future();
  app.run_on_main([promise, dialog = std::move(dialog)] {
    promise->set_value(run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE,
                                   dialog.title.empty() ? "Save File" : dialog.title,
                                   dialog.default_name, dialog.filters, dialog.folder));
  });
  auto path = future.get();
  // A cancelled dialog is a success with an empty optional, so callers must tell it apart from a
  // failure.
  if (!path) return std::optional<std::filesystem::path>();
  return std::optional<std::filesystem::path>(*path);
}

Plugin dialog() {
  Plugin p{.name = "dialog"};
  p.command = [](AppHandle app, std::string_view command, Request& request) {
    auto args = parse_args(request);
    json::Value options =
        args.is_object() && args.contains("options") ? args["options"] : json::Value::object();
    // Unknown commands must leave before the closure below moves the responder out of the request.
    if (command != "open" && command != "save" && command != "message") return false;
    // The dialog runs after this call returns, so that the page's call does not hold up the loop.
    app.run_on_main([command = std::string(command), options, args,
                     responder = std::make_shared<Responder>(std::move(request.responder))] {
      if (command == "message") {
        std::string text = text_member(args, "message").value_or("");
        std::string kind = text_member(args, "kind").value_or("message");
        // A kind of "message" gets one OK button, "ask" gets Yes and No, and any other kind gets
        // OK and Cancel. The text is passed through "%s" so that a percent sign in it is shown as
        // it is and not read as a format.
        GtkWidget* box = gtk_message_dialog_new(
            main_gtk_window(), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
            kind == "message" ? GTK_BUTTONS_OK
                              : (kind == "ask" ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK_CANCEL),
            "%s", text.c_str());
        int response = gtk_dialog_run(GTK_DIALOG(box));
        gtk_widget_destroy(box);
        // Closing the box by other means gives neither of these responses and so counts as no.
        bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
        responder->resolve(kind == "message" ? "null" : (yes ? "true" : "false"));
        return;
      }
      // Only open and save get this far, so one test is enough to choose both title and action.
      std::string title =
          text_member(options, "title").value_or(command == "open" ? "Open File" : "Save File");
      auto path = run_chooser(
          command == "open" ? GTK_FILE_CHOOSER_ACTION_OPEN : GTK_FILE_CHOOSER_ACTION_SAVE, title,
          text_member(options, "defaultPath").value_or(""), filters_from(options));
      responder->resolve(path ? json_quote(*path) : "null");
    });
    return true;
  };
  return p;
}

void restart(AppHandle) {
  // _Exit runs no exit handlers and on Linux does not flush stdio, so buffered output is written
  // out first.
  std::fflush(nullptr);
  auto restarted = restart_process();
  // Coming back from restart_process is itself taken as failure: the error is read without a test.
  // The process then ends with status 101 rather than go on half shut down.
  std::fprintf(stderr, "restart failed: %s\n", restarted.error().c_str());
  std::_Exit(101);
}

Plugin process() {
  Plugin p{.name = "process"};
  p.command = [](AppHandle app, std::string_view command, Request& request) {
    if (command == "exit") {
      auto args = parse_args(request);
      // A code that is missing or not an integer, such as "2" or 1.5, counts as 0.
      int code = args.is_object() && args.contains("code") && args["code"].is_number_integer()
                     ? args["code"].get<int>()
                     : 0;
      // The answer is given before the exit is asked for, since afterwards there may be no page
      // left to receive it.
      request.responder.resolve("null");
      app.exit(code);
      return true;
    }
    if (command == "restart") {
      request.responder.resolve("null");
      app.run_on_main([app] { restart(app); });
      return true;
    }
    return false;
  };
  return p;
}

namespace {

// Shared by the handler and its tasks. The mutex guards next_rid and offered; executable is set
// before the state is shared and is then only read, so it needs no lock. Offers are not erased, so
// an id can be tried again after a failed install.
struct UpdaterState {
  std::filesystem::path executable;
  std::mutex mu;
  std::uint64_t next_rid = 1;
  std::map<std::uint64_t, updater::Update> offered;
};

updater::UpdaterConfig updater_config(AppHandle app, const UpdaterState& state) {
  const auto& configured = app.context().config.updater;
  // Only the first configured endpoint is used; with none configured the endpoint is empty.
  return {.endpoint = configured.endpoints.empty() ? "" : configured.endpoints.front(),
          .pubkey = configured.pubkey,
          .current_version = app.package_info().version.to_string(),
          .executable = state.executable};
}

// The keys are the ones the page reads. A missing date or missing notes are written as null, so
// the members are present either way: {"rid":1, ..., "date":null,"body":null}.
std::string write_offered(std::uint64_t rid, const updater::Update& update) {
  json::Writer w;
  w.begin_object();
  w.key("rid");
  w.u64(rid);
  w.key("currentVersion");
  w.string(update.current_version);
  w.key("version");
  w.string(update.version);
  w.key("date");
  update.pub_date ? w.string(*update.pub_date) : w.null();
  w.key("body");
  update.notes ? w.string(*update.notes) : w.null();
  w.end_object();
  return w.take();
}

}  // namespace

std::string updater_event_name(std::uint64_t rid) {
  // The page builds the same name by itself from the rid, so a change here must be made in the
  // updater page script too.
  return fmt::format("updater://download/{}", rid);
}

Plugin updater(UpdaterOptions options) {
  Plugin p{.name = "updater"};
  auto state = std::make_shared<UpdaterState>();
  state->executable = std::move(options.executable);
  p.state = state;
  p.command = [](AppHandle app, std::string_view command, Request& request) {
    // The name given here must equal the plugin's own name, and the cast is unchecked: the state
    // under it has to be an UpdaterState.
    auto state = std::static_pointer_cast<UpdaterState>(app.plugin_state("updater"));
    // Taken out of the request at once so that a task can hold it after the handler has returned.
    // Every path below has to answer it or hand it back.
    auto responder = std::make_shared<Responder>(std::move(request.responder));
    if (command == "check") {
      // Network work: never on the main thread.
      auto task = app.spawn(
          [app, state, responder] {
            auto found = updater::check(updater_config(app, *state));
            if (!found) return responder->reject(found.error());
            // A check that worked but found nothing to offer answers null, not an error.
            if (!*found) return responder->resolve("null");
            std::lock_guard lock(state->mu);
            auto rid = state->next_rid++;
            // The offer is stored before the page learns its rid, so an install call that follows
            // at once will find it.
            state->offered[rid] = **found;
            responder->resolve(write_offered(rid, **found));
          },
          {.name = "update-check"});
      return true;
    }
    if (command == "download_and_install") {
      auto args = parse_args(request);
      std::optional<updater::Update> update;
      std::uint64_t rid = 0;
      // Negative numbers, fractions and strings fail this test and end in the same rejection as an
      // unknown rid.
      if (args.is_object() && args.contains("rid") && args["rid"].is_number_unsigned()) {
        rid = args["rid"].get<std::uint64_t>();
        std::lock_guard lock(state->mu);
        // The offer is copied under the lock, so the task works on its own copy while later checks
        // add to the map.
        if (auto it = state->offered.find(rid); it != state->offered.end()) update = it->second;
      }
      if (!update) {
        responder->reject("No update was offered under this id; check for updates again");
        return true;
      }
      auto task = app.spawn(
          [app, state, responder, rid, update = std::move(*update)] {
            std::string event = updater_event_name(rid);
            // These callbacks refer to locals of the task, so they may be used only until the task
            // returns. That holds because download_and_install is called and finished inside it.
            updater::DownloadEvents events{
                .started =
                    [&](std::optional<std::uint64_t> length) {
                      app.emit(event, updater::started_event_json(length));
                    },
                .progress =
                    [&](std::size_t chunk) {
                      app.emit(event, updater::progress_event_json(chunk));
                    },
            };
            auto done = updater::download_and_install(updater_config(app, *state), update, events);
            if (!done) return responder->reject(done.error());
            responder->resolve("null");
          },
          {.name = "update-install"});
      return true;
    }
    if (command == "download" || command == "install") {
      // The file is checked and put in place in one step; a downloaded file never waits unchecked.
      responder->reject(
          "This updater downloads and installs in one step: use download_and_install");
      return true;
    }
    // Hands the responder back for a command that is not ours. Left in the shared pointer, it
    // would be destroyed on return and reject the call as ended without an answer.
    request.responder = std::move(*responder);
    return false;
  };
  return p;
}

namespace {

struct AutostartState {
  std::vector<std::string> args;
};

}  // namespace

Plugin autostart(AutostartOptions options) {
  Plugin p{.name = "autostart"};
  p.state = std::make_shared<AutostartState>(AutostartState{std::move(options.args)});
  p.command = [](AppHandle app, std::string_view command, Request& request) {
    // The manager is made before the command is looked at, so without plugin state even an unknown
    // command is rejected here.
    auto manager = autostart_manager(app);
    if (!manager) {
      request.responder.reject(manager.error());
      return true;
    }
    if (command == "is_enabled") {
      auto on = manager->is_enabled();
      // An error while looking is reported as such and not as false, so the page can tell "off"
      // from "could not find out".
      if (!on)
        request.responder.reject(on.error());
      else
        request.responder.resolve(*on ? "true" : "false");
      return true;
    }
    if (command == "enable" || command == "disable") {
      auto done = command == "enable" ? manager->enable() : manager->disable();
      if (!done)
        request.responder.reject(done.error());
      else
        request.responder.resolve("null");
      return true;
    }
    return false;
  };
  return p;
}

// Callable from outside the plugin too, so it checks that the plugin's state exists. The manager
// gets its own copy of the identifier, name and arguments to work with, and each of its methods
// builds a fresh Autostart from them.
Result<AutostartManager> autostart_manager(AppHandle app) {
  auto state = std::static_pointer_cast<AutostartState>(app.plugin_state("autostart"));
  if (!state) return fail("the start-with-computer plugin is not set up");
  return AutostartManager(app.context().config.identifier, app.context().config.product_name,
                          state->args);
}

// The entry itself is the platform's; the plugin only names the application and its arguments.
Result<std::filesystem::path> AutostartManager::entry_path() const {
  return Autostart(identifier_, name_, {}, args_).entry_path();
}

Result<bool> AutostartManager::is_enabled() const {
  return Autostart(identifier_, name_, {}, args_).is_enabled();
}

Status AutostartManager::enable() const {
  return Autostart(identifier_, name_, {}, args_).enable();
}

Status AutostartManager::disable() const {
  return Autostart(identifier_, name_, {}, args_).disable();
}

}  // namespace vexmora::desktop::plugins
