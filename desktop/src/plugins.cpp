#include "vexmora/desktop/plugins.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "vexmora/base/os_error.hpp"
#include "vexmora/platform/folders.hpp"
#include "vexmora/records/json_reader.hpp"

namespace vexmora::desktop::plugins {

namespace {

json::Value parse_args(const Request& request) {
  if (request.payload.is_bytes) return nullptr;
  auto parsed = json::parse(request.payload.data);
  return parsed ? std::move(*parsed) : json::Value();
}

std::optional<std::string> text_member(const json::Value& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
  return args[key].get<std::string>();
}

std::string gerror_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

Status open_url(std::string_view url) {
  GError* error = nullptr;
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
    return false;
  };
  return p;
}

namespace {

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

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
  GtkWindow* found = list ? GTK_WINDOW(list->data) : nullptr;
  g_list_free(list);
  return found;
}

// Runs a chooser modally on the main thread; the path, or nothing when cancelled.
std::optional<std::string> run_chooser(GtkFileChooserAction action, const std::string& title,
                                       const std::string& default_name,
                                       const std::vector<FileFilter>& filters) {
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title.c_str(), main_gtk_window(), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!default_name.empty()) gtk_file_chooser_set_current_name(chooser, default_name.c_str());
  }
  add_filters(chooser, filters);
  std::optional<std::string> path;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
    gchar* name = gtk_file_chooser_get_filename(chooser);
    if (name) path = name;
    g_free(name);
  }
  g_object_unref(native);
  return path;
}

}  // namespace

Result<std::optional<std::filesystem::path>> save_file(AppHandle app, SaveDialog dialog) {
  if (app.on_main_thread()) return fail("the save dialog cannot wait on the main thread");
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = promise->get_future();
  app.run_on_main([promise, dialog = std::move(dialog)] {
    promise->set_value(run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE,
                                   dialog.title.empty() ? "Save File" : dialog.title,
                                   dialog.default_name, dialog.filters));
  });
  auto path = future.get();
  if (!path) return std::optional<std::filesystem::path>();
  return std::optional<std::filesystem::path>(*path);
}

Plugin dialog() {
  Plugin p{.name = "dialog"};
  p.command = [](AppHandle app, std::string_view command, Request& request) {
    auto args = parse_args(request);
    json::Value options =
        args.is_object() && args.contains("options") ? args["options"] : json::Value::object();
    if (command != "open" && command != "save" && command != "message") return false;
    // The dialog runs after this call returns, so that the page's call does not hold up the loop.
    app.run_on_main([command = std::string(command), options, args,
                     responder = std::make_shared<Responder>(std::move(request.responder))] {
      if (command == "message") {
        std::string text = text_member(args, "message").value_or("");
        std::string kind = text_member(args, "kind").value_or("message");
        GtkWidget* box = gtk_message_dialog_new(
            main_gtk_window(), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
            kind == "message" ? GTK_BUTTONS_OK
                              : (kind == "ask" ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK_CANCEL),
            "%s", text.c_str());
        int response = gtk_dialog_run(GTK_DIALOG(box));
        gtk_widget_destroy(box);
        bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
        responder->resolve(kind == "message" ? "null" : (yes ? "true" : "false"));
        return;
      }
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

void restart(AppHandle app) {
  std::vector<char*> argv;
  for (const auto& a : app.args()) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  execv("/proc/self/exe", argv.data());
  std::_Exit(101);
}

Plugin process() {
  Plugin p{.name = "process"};
  p.command = [](AppHandle app, std::string_view command, Request& request) {
    if (command == "exit") {
      auto args = parse_args(request);
      int code = args.is_object() && args.contains("code") && args["code"].is_number_integer()
                     ? args["code"].get<int>()
                     : 0;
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

Plugin updater() {
  // The update flow registers its commands here once it exists; until then they are not found.
  return Plugin{.name = "updater"};
}

namespace {

struct AutostartState {
  std::vector<std::string> args;
};

std::string desktop_quote(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

Plugin autostart(AutostartOptions options) {
  Plugin p{.name = "autostart"};
  p.state = std::make_shared<AutostartState>(AutostartState{std::move(options.args)});
  p.command = [](AppHandle app, std::string_view command, Request& request) {
    auto manager = autostart_manager(app);
    if (!manager) {
      request.responder.reject(manager.error());
      return true;
    }
    if (command == "is_enabled") {
      auto on = manager->is_enabled();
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

Result<AutostartManager> autostart_manager(AppHandle app) {
  auto state = std::static_pointer_cast<AutostartState>(app.plugin_state("autostart"));
  if (!state) return fail("the start-with-computer plugin is not set up");
  return AutostartManager(app.context().config.identifier, app.context().config.product_name,
                          state->args);
}

Result<std::filesystem::path> AutostartManager::entry_path() const {
  auto base = xdg_base_dir(XdgDir::Config);
  if (!base) return fail("no configuration folder for the autostart entry");
  return *base / "autostart" / (identifier_ + ".desktop");
}

Result<bool> AutostartManager::is_enabled() const {
  auto path = entry_path();
  if (!path) return fail(path.error());
  std::error_code ec;
  bool present = std::filesystem::exists(*path, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return present;
}

Status AutostartManager::enable() const {
  auto path = entry_path();
  if (!path) return fail(path.error());
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return fail(os_error_text(ec.value()));
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_error_text(ec.value()));
  std::string exec = desktop_quote(exe.string());
  for (const auto& a : args_) exec += " " + desktop_quote(a);
  std::string tmp = path->string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << "[Desktop Entry]\nType=Application\nName=" << name_ << "\nExec=" << exec
        << "\nX-GNOME-Autostart-enabled=true\n";
    if (!out.flush()) return fail(last_os_error());
  }
  std::filesystem::rename(tmp, *path, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return {};
}

Status AutostartManager::disable() const {
  auto path = entry_path();
  if (!path) return fail(path.error());
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return {};
}

}  // namespace vexmora::desktop::plugins
