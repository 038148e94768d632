#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "vexmora/base/panic.hpp"
#include "vexmora/base/result.hpp"
#include "vexmora/base/task.hpp"
#include "vexmora/desktop/channel.hpp"
#include "vexmora/desktop/context.hpp"

namespace vexmora::desktop {

namespace detail {
struct AppCore;
struct TrayCore;
struct WindowCore;
std::shared_ptr<void> find_state(const AppCore& core, std::type_index type);
}  // namespace detail

class AppHandle;

// A window of the application. A cheap handle: it stays valid after the window has closed, when
// its requests do nothing and fail. Requests may be made from any thread; off the main thread
// they are carried out there later and report success.
class Window {
 public:
  const std::string& label() const { return label_; }
  [[nodiscard]] Status show() const;
  [[nodiscard]] Status hide() const;
  [[nodiscard]] Status minimize() const;
  [[nodiscard]] Status unminimize() const;
  [[nodiscard]] Status set_focus() const;
  [[nodiscard]] Status close() const;
  [[nodiscard]] Status set_title(std::string title) const;
  // The current page has a listener for the event (registered through its bridge). Any thread.
  bool listens_to(std::string_view event) const;
  // The window shows its notice in place of the page, which ended twice within kPageEndsWindow,
  // until the user loads it again. Any thread.
  bool page_given_up() const;
  bool is_visible() const;         // main thread only
  bool is_minimized() const;       // main thread only
  std::string title() const;       // main thread only
  std::string page_title() const;  // main thread only: the document's title
  std::string page_url() const;    // main thread only
  // Runs JavaScript in the window's page (for windows with a bridge only).
  [[nodiscard]] Status eval(std::string script) const;

 private:
  friend struct detail::AppCore;
  friend class AppHandle;
  Window(std::weak_ptr<detail::WindowCore> core, std::string label)
      : core_(std::move(core)), label_(std::move(label)) {}
  std::weak_ptr<detail::WindowCore> core_;
  std::string label_;
};

struct WindowEvent {
  // PageEnded: the window's web process ended while the application runs (not at its quit).
  enum class Kind { CloseRequested, Destroyed, Focused, Unfocused, Resized, PageEnded };
  Kind kind;
  // Only for CloseRequested: keeps the window open.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
  // Only for PageEnded: why, as WebKit says it ("crashed", "exceeded-memory-limit",
  // "terminated-by-api"), and whether the page is loaded again. It is not when it ended twice
  // within kPageEndsWindow: the window shows a plain message instead of reloading in a loop.
  std::string page_end_reason{};
  bool page_reloaded = false;
};

inline constexpr std::chrono::seconds kPageEndsWindow{60};

// What a window says in place of a page that ended twice within kPageEndsWindow. The text is
// asked again every second while the notice shows (main thread); unset, a plain sentence.
// show_diagnostics backs the notice's "Show diagnostics" button (none when unset); its error
// is shown under the buttons.
struct PageNotice {
  std::function<std::string()> text{};
  std::function<Status()> show_diagnostics{};
};

// One call from a page. Handlers answer through `responder`, at once or later from any thread
// (move it into a task); an unanswered responder rejects the call when it is dropped.
struct Request {
  std::string command;
  Payload payload;
  std::string window_label;
  std::string webview_label;
  Responder responder;
};

using InvokeHandler = std::function<bool(AppHandle app, Request& request)>;
using SetupHook = std::function<Status(AppHandle app)>;
using WindowEventHook = std::function<void(AppHandle app, Window& window, WindowEvent& event)>;

// A part of the framework the application adds: its framework commands ("plugin:<name>|...")
// and what it does once the application is built.
struct Plugin {
  std::string name;
  // Gets every call named "plugin:<name>|<command>" with <command> passed; false = not found.
  std::function<bool(AppHandle app, std::string_view command, Request& request)> command{};
  std::function<void(AppHandle app)> setup{};
  std::shared_ptr<void> state{};  // reachable through AppHandle::plugin_state
};

struct TaskOptions {
  std::string name = "task";
};

// The cheap, copyable reference to the running application.
class AppHandle {
 public:
  // The managed state object of type T; asking for one never registered is a programming error.
  template <typename T>
  T& state() const {
    auto found = detail::find_state(*core_, std::type_index(typeid(T)));
    if (!found) panic(std::string("state not managed for type ") + typeid(T).name());
    return *static_cast<T*>(found.get());
  }
  template <typename T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(detail::find_state(*core_, std::type_index(typeid(T))));
  }

  std::optional<Window> get_window(std::string_view label) const;  // any thread
  std::vector<Window> windows() const;
  // Opens a window now (main thread) or waits for the main thread to open it (other threads).
  [[nodiscard]] Result<Window> create_window(WindowConfig config) const;

  // Sends an event with a JSON text payload to every window with a bridge, in order; events
  // sent before a page's bridge is ready wait for it. Any thread.
  void emit(std::string event, std::string payload_json) const;

  // Runs fn on the main thread later, in the order of the calls. Any thread.
  void run_on_main(std::function<void()> fn) const;
  bool on_main_thread() const;

  // Tasks run on threads of their own; see spawn_task.
  template <typename F>
  auto spawn(F&& fn, TaskOptions options = {}) const {
    return spawn_task(std::move(options.name), std::forward<F>(fn));
  }
  template <typename F>
  auto spawn_blocking(F&& fn, TaskOptions options = {.name = "blocking"}) const {
    return spawn_task(std::move(options.name), std::forward<F>(fn));
  }

  // Ends the event loop; the process then ends with this status. Any thread.
  void exit(int code) const;

  const Context& context() const;
  const PackageInfo& package_info() const;
  std::optional<Image> default_window_icon() const;

  [[nodiscard]] Result<std::filesystem::path> config_dir() const;
  [[nodiscard]] Result<std::filesystem::path> log_dir() const;
  [[nodiscard]] Result<std::filesystem::path> data_dir() const;
  [[nodiscard]] Result<std::filesystem::path> cache_dir() const;

  std::shared_ptr<void> plugin_state(std::string_view plugin_name) const;
  // The process's arguments, program name first.
  const std::vector<std::string>& args() const;

  // For the framework's own parts (tray).
  detail::AppCore* core_for_tray() const { return core_.get(); }

 private:
  friend struct detail::AppCore;
  friend class App;
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::AppCore> core_;
};

class App {
 public:
  AppHandle handle() const { return AppHandle(core_); }
  // Runs the event loop until the last window closes (0) or exit(code); returns the status.
  int run_return();
  // run_return, then ends the process with that status.
  [[noreturn]] void run();

 private:
  friend class Builder;
  explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::AppCore> core_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;

  Builder& plugin(Plugin plugin);
  // Registers one managed state object of type T, built from args; each type once.
  template <typename T, typename... Args>
  Builder& manage(Args&&... args) {
    manage_erased(std::type_index(typeid(T)), std::make_shared<T>(std::forward<Args>(args)...));
    return *this;
  }
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHook hook);
  Builder& page_notice(PageNotice notice);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& args(std::vector<std::string> argv);

  // Initialises GTK and WebKit and prepares the configured windows; they open when the loop runs.
  [[nodiscard]] Result<App> build(Context context);

 private:
  void manage_erased(std::type_index type, std::shared_ptr<void> value);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace vexmora::desktop
