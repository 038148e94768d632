#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <typeindex>

#include "rendering.hpp"
#include "vexmora/desktop/app.hpp"

namespace vexmora::desktop::detail {

struct TrayCore;
struct TrayCoreDeleter {
  void operator()(TrayCore* tray) const;
};

struct WindowCore {
  std::weak_ptr<AppCore> app;
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;     // holds the view, and the notice when the page is given up
  GtkWidget* notice = nullptr;  // made when first needed
  GtkWidget* notice_text = nullptr;
  GtkWidget* notice_error = nullptr;  // why the diagnostics could not be shown
  GtkWidget* load_again = nullptr;
  guint notice_timer = 0;  // refreshes the text while the notice shows
  WebKitWebView* view = nullptr;
  std::string page;  // the address the window loads, again after its web process ended
  std::optional<std::chrono::steady_clock::time_point> page_ended;  // main thread only
  std::atomic<bool> page_given_up{false};  // the notice is shown in place of the page
  WebKitUserContentManager* content = nullptr;
  bool bridge = false;
  EventQueue events;
  // Listeners the current page has registered, per event; read from other threads.
  mutable std::mutex listeners_mu;
  std::map<std::string, int, std::less<>> listeners;
};

struct AppCore : std::enable_shared_from_this<AppCore> {
  Context context;
  std::vector<std::string> args;
  std::map<std::type_index, std::shared_ptr<void>> states;  // fixed once built
  std::vector<Plugin> plugins;
  SetupHook setup;
  WindowEventHook window_hook;
  PageNotice page_notice;
  InvokeHandler invoke;
  std::thread::id main_thread;

  mutable std::mutex windows_mu;
  std::map<std::string, std::shared_ptr<WindowCore>, std::less<>> windows;

  std::mutex queue_mu;
  std::deque<std::function<void()>> queue;
  bool drain_scheduled = false;

  std::map<std::string, std::unique_ptr<TrayCore, TrayCoreDeleter>, std::less<>>
      trays;  // main thread only

  // What draws GL here, remembered from an earlier start or asked beside this one; read when the
  // first view is made.
  std::shared_future<GlRenderer> gl_renderer;
  WebKitSettings* view_settings = nullptr;  // main thread only; lives as long as the process

  GMainLoop* loop = nullptr;
  int exit_code = 0;
  bool exiting = false;

  AppHandle handle() { return AppHandle(shared_from_this()); }
  void post(std::function<void()> fn);
  void drain();
  Result<Window> open_window(const WindowConfig& config);  // main thread
  void on_message(const std::shared_ptr<WindowCore>& window, JSCValue* value,
                  WebKitScriptMessageReply* reply);
  void framework_command(Request& request);
  void emit_now(const std::string& event, const std::string& payload);
  void quit(int code);
  static Window make_window(const std::shared_ptr<WindowCore>& core) {
    return Window(core, core->label);
  }
};

// The app:// scheme (app_scheme.cpp): registered once per process, served for the application
// that runs now.
extern std::atomic<AppCore*> g_scheme_app;
void register_scheme_once();
// Whether the address is on the page's own origin.
bool is_local_uri(std::string_view uri);
// The address a window loads: a full URL as it is, else a path on the page's origin.
std::string page_uri(std::string_view url);

}  // namespace vexmora::desktop::detail
