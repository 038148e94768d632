// The desktop framework's public API: Window, AppHandle, App and Builder over the application's
// core and its main loop.
#include "vexmora/desktop/app.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "app_core.hpp"
#include "vexmora/platform/folders.hpp"
#include "vexmora/platform/private_dir.hpp"
#include "vexmora/records/json_reader.hpp"

namespace vexmora::desktop {

namespace detail {

// Looks up a value stored through Builder::manage_erased, keyed by its type; null when nothing of
// that type is managed.
std::shared_ptr<void> find_state(const AppCore& core, std::type_index type) {
  auto it = core.states.find(type);
  return it == core.states.end() ? nullptr : it->second;
}

// Callable from any thread. One idle source serves a whole batch: three posts made before the loop
// turns add one source, and drain() then runs the three in the order they were queued.
void AppCore::post(std::function<void()> fn) {
  std::lock_guard lock(queue_mu);
  queue.push_back(std::move(fn));
  if (drain_scheduled) return;
  drain_scheduled = true;
  // The idle source owns this heap copy of the shared pointer, so the core outlives the pending
  // drain; the destroy notifier deletes it once GLib drops the source.
  auto* keep = new std::shared_ptr<AppCore>(shared_from_this());
  // Always through the loop, also from the main thread, so that the order of posts holds.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<AppCore>*>(data))->drain();
        // One shot: the next post after a drain installs a new source.
        return G_SOURCE_REMOVE;
      },
      keep, [](gpointer data) { delete static_cast<std::shared_ptr<AppCore>*>(data); });
}

// The queue is swapped out so that the functions run without queue_mu held and may post in turn.
// With the flag cleared in the same locked step, such a post schedules a new drain instead of
// joining the running batch.
void AppCore::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue_mu);
    batch.swap(queue);
    drain_scheduled = false;
  }
  for (auto& fn : batch) fn();
}

// The code is stored before the loop is told to stop, since run_return() reads it once the loop
// has returned. Functions left in the batch being drained still run.
void AppCore::quit(int code) {
  exiting = true;
  exit_code = code;
  if (loop) g_main_loop_quit(loop);
}

}  // namespace detail

using detail::AppCore;
using detail::WindowCore;

// ---- Window ----

namespace {

// On the main thread fn runs at once, ahead of anything already posted. From another thread it is
// only queued, so success there means accepted, not done.
Status window_request(const std::weak_ptr<WindowCore>& weak, std::function<void(WindowCore&)> fn) {
  auto core = weak.lock();
  if (!core || !core->window) return fail("the window is closed");
  auto app = core->app.lock();
  if (!app) return fail("the application has ended");
  if (std::this_thread::get_id() == app->main_thread) {
    fn(*core);
    return {};
  }
  app->post([weak, fn = std::move(fn)] {
    // Looked up again because the window may have closed between the post and this turn of the
    // loop; the request is then dropped silently.
    if (auto c = weak.lock(); c && c->window) fn(*c);
  });
  return {};
}

}  // namespace

Status Window::show() const {
  return window_request(core_, [](WindowCore& w) { gtk_widget_show_all(w.window); });
}
Status Window::hide() const {
  return window_request(core_, [](WindowCore& w) { gtk_widget_hide(w.window); });
}
Status Window::minimize() const {
  return window_request(core_, [](WindowCore& w) { gtk_window_iconify(GTK_WINDOW(w.window)); });
}
Status Window::unminimize() const {
  return window_request(core_, [](WindowCore& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}
Status Window::set_focus() const {
  return window_request(core_, [](WindowCore& w) { gtk_window_present(GTK_WINDOW(w.window)); });
}
Status Window::close() const {
  // Acts like the user's close button, so a delete-event handler can still keep the window open.
  return window_request(core_, [](WindowCore& w) { gtk_window_close(GTK_WINDOW(w.window)); });
}
Status Window::set_title(std::string title) const {
  return window_request(core_, [title = std::move(title)](WindowCore& w) {
    gtk_window_set_title(GTK_WINDOW(w.window), title.c_str());
  });
}
Status Window::eval(std::string script) const {
  return window_request(core_, [script = std::move(script)](WindowCore& w) {
    // The length -1 marks a null-terminated script. Without a callback, neither the script's value
    // nor an exception it throws comes back to the caller.
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}
// Reads the counts kept by on_message: listening raises one only after the answer was posted to
// the page, and unlistening lowers it to no less than zero. An entry can therefore remain with a
// count of 0, which means no listener.
bool Window::listens_to(std::string_view event) const {
  auto core = core_.lock();
  if (!core || !core->bridge) return false;
  std::lock_guard lock(core->listeners_mu);
  auto found = core->listeners.find(event);
  return found != core->listeners.end() && found->second > 0;
}
bool Window::page_given_up() const {
  auto core = core_.lock();
  return core && core->page_given_up;
}
bool Window::is_visible() const {
  auto core = core_.lock();
  return core && core->window && gtk_widget_get_visible(core->window);
}
bool Window::is_minimized() const {
  auto core = core_.lock();
  if (!core || !core->window) return false;
  // Null until the widget is realized; a window not yet realized counts as not minimized.
  GdkWindow* gdk = gtk_widget_get_window(core->window);
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}
std::string Window::title() const {
  auto core = core_.lock();
  if (!core || !core->window) return {};
  const char* t = gtk_window_get_title(GTK_WINDOW(core->window));
  return t ? t : "";
}

std::string Window::page_title() const {
  auto core = core_.lock();
  if (!core || !core->view) return {};
  const char* t = webkit_web_view_get_title(core->view);
  return t ? t : "";
}
std::string Window::page_url() const {
  auto core = core_.lock();
  if (!core || !core->view) return {};
  const char* u = webkit_web_view_get_uri(core->view);
  return u ? u : "";
}

// ---- AppHandle ----

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  std::lock_guard lock(core_->windows_mu);
  auto it = core_->windows.find(label);
  if (it == core_->windows.end()) return std::nullopt;
  return AppCore::make_window(it->second);
}

std::vector<Window> AppHandle::windows() const {
  std::lock_guard lock(core_->windows_mu);
  std::vector<Window> out;
  for (auto& [label, w] : core_->windows) out.push_back(AppCore::make_window(w));
  return out;
}

Result<Window> AppHandle::create_window(WindowConfig config) const {
  // Opened directly here: waiting on the future would block the very thread that has to run the
  // posted function.
  if (on_main_thread()) return core_->open_window(config);
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto promise = std::make_shared<std::promise<Result<Window>>>();
  auto future = promise->get_future();
  core_->post([core = core_, promise, config = std::move(config)] {
    promise->set_value(core->open_window(config));
  });
  // Blocks the calling thread until the main loop has opened the window or failed to.
  return future.get();
}

// Posted even from the main thread, so events keep their order among themselves and with other
// posted work.
void AppHandle::emit(std::string event, std::string payload_json) const {
  core_->post([core = core_, event = std::move(event), payload = std::move(payload_json)] {
    core->emit_now(event, payload);
  });
}

void AppHandle::run_on_main(std::function<void()> fn) const {
  core_->post(std::move(fn));
}
bool AppHandle::on_main_thread() const {
  return std::this_thread::get_id() == core_->main_thread;
}

void AppHandle::exit(int code) const {
  // Goes through the queue, so work posted earlier runs before the loop is stopped.
  core_->post([core = core_, code] { core->quit(code); });
}

const Context& AppHandle::context() const {
  return core_->context;
}
const PackageInfo& AppHandle::package_info() const {
  return core_->context.package;
}
std::optional<Image> AppHandle::default_window_icon() const {
  return core_->context.default_window_icon;
}

Result<std::filesystem::path> AppHandle::config_dir() const {
  return vexmora::config_dir();
}
Result<std::filesystem::path> AppHandle::log_dir() const {
  return vexmora::log_dir();
}
Result<std::filesystem::path> AppHandle::data_dir() const {
  auto base = xdg_base_dir(XdgDir::Data);
  if (!base) return fail("This system has no data directory");
  return *base / core_->context.config.identifier;
}
Result<std::filesystem::path> AppHandle::cache_dir() const {
  return vexmora::app_cache_dir();
}

std::shared_ptr<void> AppHandle::plugin_state(std::string_view plugin_name) const {
  for (auto& p : core_->plugins)
    if (p.name == plugin_name) return p.state;
  return nullptr;
}

const std::vector<std::string>& AppHandle::args() const {
  return core_->args;
}

// ---- App ----

int App::run_return() {
  core_->loop = g_main_loop_new(nullptr, FALSE);
  core_->exiting = false;
  detail::g_scheme_app.store(core_.get());
  // Startup waits in the queue until the loop runs, because a quit issued before g_main_loop_run
  // would be lost. Windows come first, then plugin setup in the order added, then the
  // application's hook; a window that fails to open skips the rest and ends with code 101.
  core_->post([core = core_] {
    for (const auto& config : core->context.config.windows) {
      if (auto opened = core->open_window(config); !opened) {
        std::fprintf(stderr, "error while running application: %s\n", opened.error().c_str());
        core->quit(101);
        return;
      }
    }
    for (auto& plugin : core->plugins)
      if (plugin.setup) plugin.setup(core->handle());
    if (core->setup) {
      if (auto done = core->setup(core->handle()); !done) {
        std::fprintf(stderr, "error while running application: %s\n", done.error().c_str());
        core->quit(101);
      }
    }
  });
  g_main_loop_run(core_->loop);
  core_->trays.clear();
  // Close what is left so that the process ends with no window of this application.
  std::vector<std::shared_ptr<WindowCore>> left;
  {
    // Destroying a widget runs its destroy handlers at once, so the loop below works on a copy
    // with the lock released, and a handler may lock or change the map.
    std::lock_guard lock(core_->windows_mu);
    for (auto& [label, w] : core_->windows) left.push_back(w);
  }
  for (auto& w : left)
    if (w->window) gtk_widget_destroy(w->window);
  // Dispatches what is already pending, without blocking, before the scheme's pointer to the core
  // is cleared.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  detail::g_scheme_app.store(nullptr);
  g_main_loop_unref(core_->loop);
  core_->loop = nullptr;
  return core_->exit_code;
}

void App::run() {
  int code = run_return();
  // _Exit does not promise to flush stdio buffers, so buffered output is written here.
  std::fflush(nullptr);
  // _Exit skips atexit, so the private temp folder (when empty) is removed here.
  remove_private_temp_dir();
  // Tasks may still run; the process ends without running static destructors under them.
  std::_Exit(code);
}

// ---- Builder ----

struct Builder::Parts {
  // The builder's calls write straight into the core that the App will later share.
  std::shared_ptr<AppCore> core = std::make_shared<AppCore>();
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::plugin(Plugin plugin) {
  // Order matters: setup runs in this order, and a page command goes to the first plugin of the
  // matching name that accepts it.
  parts_->core->plugins.push_back(std::move(plugin));
  return *this;
}

void Builder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  // emplace leaves an existing entry untouched, so a second value of the same type panics rather
  // than replacing the first.
  if (!parts_->core->states.emplace(type, std::move(value)).second)
    panic(std::string("state for type ") + type.name() + " is already managed");
}

Builder& Builder::setup(SetupHook hook) {
  parts_->core->setup = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHook hook) {
  parts_->core->window_hook = std::move(hook);
  return *this;
}
Builder& Builder::page_notice(PageNotice notice) {
  parts_->core->page_notice = std::move(notice);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  // Receives only commands that passed decide_call and are not framework commands. When it returns
  // false without answering, the page gets "Command <name> not found".
  parts_->core->invoke = std::move(handler);
  return *this;
}
Builder& Builder::args(std::vector<std::string> argv) {
  parts_->core->args = std::move(argv);
  return *this;
}

Result<App> Builder::build(Context context) {
  // Unlike gtk_init, this reports a missing display instead of ending the process, so the caller
  // gets an error.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return fail(std::string("cannot open the display ") +
                (display && *display ? display : "(DISPLAY is not set)") +
                " (GTK could not start)");
  }
  auto core = parts_->core;
  // Once GTK holds its display (see renderer_for_start). The answer of an earlier start while
  // the GL stack is the same saves the probe, which loads the whole driver stack and holds the
  // first view.
  std::optional<std::filesystem::path> file;
  if (auto cache = app_cache_dir()) file = *cache / "gl-renderer";
  core->gl_renderer = detail::renderer_for_start(file);
  core->context = std::move(context);
  // The thread that calls build() becomes the main thread for all later checks, so the loop must
  // be run on it too.
  core->main_thread = std::this_thread::get_id();
  if (!core->context.assets) return fail("the application context has no page assets");
  detail::register_scheme_once();
  return App(core);
}

}  // namespace vexmora::desktop
