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

namespace {

constexpr std::string_view kPageOrigin = "app://localhost";
constexpr const char* kHandlerName = "vexmora";

// The scheme is registered once per process; requests go to the application that runs now.
std::atomic<AppCore*> g_scheme_app{nullptr};

void serve_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  AppCore* app = g_scheme_app.load();
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<ServedAsset> served;
  if (app != nullptr && app->context.assets)
    served = serve_asset(*app->context.assets, path ? path : "/");
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void register_scheme_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    WebKitWebContext* web = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web, "app", serve_app_scheme, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  });
}

bool is_local_uri(std::string_view uri) {
  return uri.starts_with(kPageOrigin) &&
         (uri.size() == kPageOrigin.size() || uri[kPageOrigin.size()] == '/');
}

std::string page_uri(std::string_view url) {
  if (url.find("://") != std::string_view::npos) return std::string(url);
  while (!url.empty() && url.front() == '/') url.remove_prefix(1);
  return std::string(kPageOrigin) + "/" + std::string(url);
}

void open_outside(AppCore* app, const char* uri) {
  if (uri == nullptr || !opener_scope_allows(app->context.permissions, uri)) return;
  g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* window = static_cast<WindowCore*>(data);
  auto app = window->app.lock();
  if (!app) return FALSE;
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_local_uri(target) || target == "about:blank"))
    return FALSE;
  // The page stays on its own origin; everything else goes to the default browser.
  webkit_policy_decision_ignore(decision);
  open_outside(app.get(), uri);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED) {
    auto* window = static_cast<WindowCore*>(data);
    window->events.reset();
    std::lock_guard lock(window->listeners_mu);
    window->listeners.clear();
  }
}

constexpr const char* kPageNotice =
    "This window's page stopped working twice within a minute, so it was not loaded again. A "
    "write that was running goes on.";

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded-memory-limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "terminated-by-api";
  }
  return "unknown";
}

// Nothing of the page that ended listens any more; events wait for the next page's bridge.
void forget_page(WindowCore& window) {
  window.events.reset();
  std::lock_guard lock(window.listeners_mu);
  window.listeners.clear();
}

void load_page(WindowCore& window) {
  if (window.bridge)
    webkit_web_view_load_uri(window.view, window.page.c_str());
  else
    webkit_web_view_reload(window.view);
}

void on_load_again_clicked(GtkButton*, gpointer data) {
  auto* window = static_cast<WindowCore*>(data);
  if (!window->view) return;
  window->page_ended.reset();
  gtk_widget_hide(window->notice);
  gtk_widget_set_no_show_all(window->notice, TRUE);
  gtk_widget_set_no_show_all(GTK_WIDGET(window->view), FALSE);
  gtk_widget_show(GTK_WIDGET(window->view));
  load_page(*window);
}

// A plain message in place of the page: GTK's own widgets, which need no web process.
void show_page_notice(WindowCore& window) {
  if (!window.notice) {
    GtkWidget* notice = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_widget_set_valign(notice, GTK_ALIGN_CENTER);
    gtk_widget_set_halign(notice, GTK_ALIGN_CENTER);
    GtkWidget* label = gtk_label_new(kPageNotice);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 50);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    GtkWidget* button = gtk_button_new_with_label("Load the page again");
    gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
    g_signal_connect(button, "clicked", G_CALLBACK(on_load_again_clicked), &window);
    gtk_box_pack_start(GTK_BOX(notice), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(notice), button, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(window.box), notice, TRUE, TRUE, 0);
    window.notice = notice;
  }
  gtk_widget_hide(GTK_WIDGET(window.view));
  gtk_widget_set_no_show_all(GTK_WIDGET(window.view), TRUE);
  gtk_widget_set_no_show_all(window.notice, FALSE);
  gtk_widget_show_all(window.notice);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto weak = static_cast<std::weak_ptr<WindowCore>*>(data);
  auto window = weak->lock();
  if (!window) return FALSE;
  auto app = window->app.lock();
  if (!app) return FALSE;
  app->on_message(window, value, reply);
  return TRUE;
}

void dispatch_window_event(WindowCore* window, WindowEvent& event) {
  auto app = window->app.lock();
  if (!app || !app->window_hook) return;
  std::shared_ptr<WindowCore> self;
  {
    std::lock_guard lock(app->windows_mu);
    auto it = app->windows.find(window->label);
    if (it != app->windows.end() && it->second.get() == window) self = it->second;
  }
  if (!self) return;
  Window handle = AppCore::make_window(self);
  app->window_hook(app->handle(), handle, event);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* window = static_cast<WindowCore*>(data);
  auto app = window->app.lock();
  // At the application's own quit the pages end with it.
  if (!app || app->exiting || !window->view) return;
  forget_page(*window);
  auto now = std::chrono::steady_clock::now();
  bool again = window->page_ended && now - *window->page_ended < kPageEndsWindow;
  window->page_ended = now;
  WindowEvent event{.kind = WindowEvent::Kind::PageEnded,
                    .page_end_reason = termination_reason(reason),
                    .page_reloaded = !again};
  dispatch_window_event(window, event);
  if (!window->view) return;
  if (again)
    show_page_notice(*window);
  else
    load_page(*window);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  WindowEvent event{.kind = WindowEvent::Kind::CloseRequested};
  dispatch_window_event(static_cast<WindowCore*>(data), event);
  return event.close_prevented ? TRUE : FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
  WindowEvent event{.kind = focus->in ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused};
  dispatch_window_event(static_cast<WindowCore*>(data), event);
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* raw = static_cast<WindowCore*>(data);
  auto app = raw->app.lock();
  if (!app) return;
  std::shared_ptr<WindowCore> keep;
  {
    std::lock_guard lock(app->windows_mu);
    auto it = app->windows.find(raw->label);
    if (it != app->windows.end() && it->second.get() == raw) {
      keep = it->second;
      app->windows.erase(it);
    }
  }
  if (!keep) return;
  WindowEvent event{.kind = WindowEvent::Kind::Destroyed};
  if (app->window_hook) {
    Window handle = AppCore::make_window(keep);
    app->window_hook(app->handle(), handle, event);
  }
  keep->window = nullptr;
  keep->box = nullptr;
  keep->notice = nullptr;
  keep->view = nullptr;
  if (keep->content) {
    g_object_unref(keep->content);
    keep->content = nullptr;
  }
  bool none_left;
  {
    std::lock_guard lock(app->windows_mu);
    none_left = app->windows.empty();
  }
  if (none_left && !app->exiting) app->quit(0);
}

GdkPixbuf* icon_pixbuf(const Image& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return nullptr;
  GBytes* bytes = g_bytes_new_static(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                image.height, image.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

std::shared_ptr<void> find_state(const AppCore& core, std::type_index type) {
  auto it = core.states.find(type);
  return it == core.states.end() ? nullptr : it->second;
}

void AppCore::post(std::function<void()> fn) {
  std::lock_guard lock(queue_mu);
  queue.push_back(std::move(fn));
  if (drain_scheduled) return;
  drain_scheduled = true;
  auto* keep = new std::shared_ptr<AppCore>(shared_from_this());
  // Always through the loop, also from the main thread, so that the order of posts holds.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<AppCore>*>(data))->drain();
        return G_SOURCE_REMOVE;
      },
      keep, [](gpointer data) { delete static_cast<std::shared_ptr<AppCore>*>(data); });
}

void AppCore::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue_mu);
    batch.swap(queue);
    drain_scheduled = false;
  }
  for (auto& fn : batch) fn();
}

void AppCore::quit(int code) {
  exiting = true;
  exit_code = code;
  if (loop) g_main_loop_quit(loop);
}

Result<Window> AppCore::open_window(const WindowConfig& config) {
  {
    std::lock_guard lock(windows_mu);
    if (windows.contains(config.label))
      return fail(fmt::format("a window labelled {} already exists", config.label));
  }
  auto core = std::make_shared<WindowCore>();
  core->app = weak_from_this();
  core->label = config.label;
  core->bridge = config.bridge;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  GdkGeometry hints{};
  int mask = 0;
  if (config.min_width || config.min_height) {
    hints.min_width = config.min_width.value_or(0);
    hints.min_height = config.min_height.value_or(0);
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width || config.max_height) {
    hints.max_width = config.max_width.value_or(G_MAXINT);
    hints.max_height = config.max_height.value_or(G_MAXINT);
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask)
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GdkWindowHints(mask));
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), config.closable);
  gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);
  gtk_window_set_accept_focus(GTK_WINDOW(window), config.focus);
  if (config.theme == Theme::Dark)
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  if (context.default_window_icon) {
    if (GdkPixbuf* icon = icon_pixbuf(*context.default_window_icon)) {
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
    }
  }

  // Each window has its own content manager: device windows get no bridge and no scripts.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (config.bridge) {
    if (context.config.global_page_api) {
      for (const auto& source : context.page_scripts) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
      }
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                           nullptr);
    g_signal_connect_data(
        content, "script-message-with-reply-received::vexmora", G_CALLBACK(on_script_message),
        new std::weak_ptr<WindowCore>(core),
        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<WindowCore>*>(data); },
        GConnectFlags(0));
  }
  core->content = content;

  // Later windows share the first window's web process.
  WebKitWebView* related = nullptr;
  {
    std::lock_guard lock(windows_mu);
    for (auto& [label, w] : windows)
      if (w->view) {
        related = w->view;
        break;
      }
  }
  // One settings object for every view, made before the first: views sharing a web process
  // with settings of their own that differ in how they are painted end that process.
  if (!view_settings) {
    GlRenderer renderer = gl_renderer.valid() ? gl_renderer.get() : probe_gl_renderer();
    const char* forced = std::getenv("VEXMORA_FLASHER_GPU");
    view_settings = webkit_settings_new();
    if (!use_gpu_rendering(renderer, forced))
      webkit_settings_set_hardware_acceleration_policy(view_settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    else if (forced)
      webkit_settings_set_hardware_acceleration_policy(view_settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  }
  GtkWidget* view =
      related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                        view_settings, "user-content-manager", content, nullptr))
              : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                        webkit_web_context_get_default(), "settings", view_settings,
                                        "user-content-manager", content, nullptr));
  core->window = window;
  core->view = WEBKIT_WEB_VIEW(view);
  core->page = page_uri(config.url);
  if (config.bridge)
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), core.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), core.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   core.get());
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), core.get());
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), core.get());
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), core.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), core.get());
  core->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(core->box), view, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), core->box);
  {
    std::lock_guard lock(windows_mu);
    windows.emplace(config.label, core);
  }
  webkit_web_view_load_uri(core->view, core->page.c_str());
  if (config.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  if (config.visible) {
    gtk_widget_show_all(window);
  } else {
    gtk_widget_show(view);
    gtk_widget_show(core->box);
  }
  return make_window(core);
}

void AppCore::on_message(const std::shared_ptr<WindowCore>& window, JSCValue* value,
                         WebKitScriptMessageReply* reply) {
  gchar* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);

  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  Responder responder([app = weak_from_this(), reply, js](std::string encoded) {
    auto deliver = [reply, js, encoded = std::move(encoded)] {
      JSCValue* answer = jsc_value_new_string(js, encoded.c_str());
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    if (auto core = app.lock()) core->post(std::move(deliver));
  });

  auto message = decode_bridge_message(text);
  if (!message) {
    responder.reject("invalid bridge message");
    return;
  }
  if (message->kind == BridgeMessage::Kind::Ready) {
    for (auto& script : window->events.mark_ready())
      webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    responder.resolve("null");
    return;
  }

  const char* uri = webkit_web_view_get_uri(window->view);
  std::string page = uri ? uri : "";
  CallOrigin origin{.window_label = window->label,
                    .webview_label = window->label,
                    .local_page = is_local_uri(page),
                    .page_url = page};
  Request request{.command = std::move(message->command),
                  .payload = std::move(message->payload),
                  .window_label = window->label,
                  .webview_label = window->label,
                  .responder = std::move(responder)};
  if (auto allowed = decide_call(context.permissions, request.command, origin); !allowed) {
    request.responder.reject(allowed.error());
    return;
  }
  // Which events the page listens for, so that others can tell whether it can be reached.
  std::optional<std::string> listened;
  if (request.command == "plugin:event|listen" || request.command == "plugin:event|unlisten") {
    auto args = json::parse(request.payload.is_bytes ? std::string_view() : request.payload.data);
    if (args && args->is_object()) {
      auto event = args->find("event");
      if (event != args->end() && event->is_string()) listened = event->get<std::string>();
    }
  }
  bool listen = request.command == "plugin:event|listen";
  if (listened && !listen) {
    std::lock_guard lock(window->listeners_mu);
    int& count = window->listeners[*listened];
    count = std::max(0, count - 1);
  }
  if (is_framework_command(request.command)) {
    framework_command(request);
    if (listened && listen) {
      // Counted only after the answer has been handed to the page: an event sent from here on
      // reaches it after its listener is in place.
      post([self = weak_from_this(), label = window->label, event = *listened] {
        auto core = self.lock();
        if (!core) return;
        std::lock_guard windows_lock(core->windows_mu);
        auto found = core->windows.find(label);
        if (found == core->windows.end()) return;
        std::lock_guard lock(found->second->listeners_mu);
        ++found->second->listeners[event];
      });
    }
    return;
  }
  bool known = invoke && invoke(handle(), request);
  if (!known && !request.responder.answered())
    request.responder.reject(fmt::format("Command {} not found", request.command));
}

void AppCore::framework_command(Request& request) {
  std::string_view name = request.command;
  name.remove_prefix(std::string_view("plugin:").size());
  auto bar = name.find('|');
  std::string_view part = name.substr(0, bar);
  std::string_view command = bar == std::string_view::npos ? "" : name.substr(bar + 1);
  json::Value args;
  if (!request.payload.is_bytes) {
    if (auto parsed = json::parse(request.payload.data)) args = std::move(*parsed);
  }
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
    return args[key].get<std::string>();
  };

  if (part == "app") {
    std::optional<std::string> answer;
    if (command == "version") answer = context.package.version.to_string();
    if (command == "name") answer = context.package.name;
    if (command == "identifier") answer = context.config.identifier;
    if (command == "framework_version") answer = "1.0.0";
    if (answer) return request.responder.resolve(json_quote(*answer));
  } else if (part == "event") {
    if (command == "listen" || command == "unlisten") return request.responder.resolve("null");
    if (command == "emit" || command == "emit_to") {
      auto event = text_arg("event");
      if (!event) return request.responder.reject("missing event name");
      std::string payload = text_arg("payload").value_or("null");
      if (auto check = json::parse(payload); !check)
        return request.responder.reject("event payload is not JSON: " + check.error().display());
      emit_now(*event, payload);
      return request.responder.resolve("null");
    }
  } else {
    for (auto& plugin : plugins) {
      if (plugin.name == part && plugin.command && plugin.command(handle(), command, request))
        return;
    }
  }
  if (!request.responder.answered())
    request.responder.reject(fmt::format("Command {} not found", request.command));
}

void AppCore::emit_now(const std::string& event, const std::string& payload) {
  std::vector<std::shared_ptr<WindowCore>> targets;
  {
    std::lock_guard lock(windows_mu);
    for (auto& [label, w] : windows)
      if (w->bridge && w->view) targets.push_back(w);
  }
  std::string script = event_dispatch_script(event, payload);
  for (auto& w : targets) {
    if (auto now = w->events.push(script))
      webkit_web_view_evaluate_javascript(w->view, now->c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
  }
}

}  // namespace detail

using detail::AppCore;
using detail::WindowCore;

// ---- Window ----

namespace {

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
  return window_request(core_, [](WindowCore& w) { gtk_window_close(GTK_WINDOW(w.window)); });
}
Status Window::set_title(std::string title) const {
  return window_request(core_, [title = std::move(title)](WindowCore& w) {
    gtk_window_set_title(GTK_WINDOW(w.window), title.c_str());
  });
}
Status Window::eval(std::string script) const {
  return window_request(core_, [script = std::move(script)](WindowCore& w) {
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}
bool Window::listens_to(std::string_view event) const {
  auto core = core_.lock();
  if (!core || !core->bridge) return false;
  std::lock_guard lock(core->listeners_mu);
  auto found = core->listeners.find(event);
  return found != core->listeners.end() && found->second > 0;
}
bool Window::is_visible() const {
  auto core = core_.lock();
  return core && core->window && gtk_widget_get_visible(core->window);
}
bool Window::is_minimized() const {
  auto core = core_.lock();
  if (!core || !core->window) return false;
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
  if (on_main_thread()) return core_->open_window(config);
  auto promise = std::make_shared<std::promise<Result<Window>>>();
  auto future = promise->get_future();
  core_->post([core = core_, promise, config = std::move(config)] {
    promise->set_value(core->open_window(config));
  });
  return future.get();
}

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
    std::lock_guard lock(core_->windows_mu);
    for (auto& [label, w] : core_->windows) left.push_back(w);
  }
  for (auto& w : left)
    if (w->window) gtk_widget_destroy(w->window);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  detail::g_scheme_app.store(nullptr);
  g_main_loop_unref(core_->loop);
  core_->loop = nullptr;
  return core_->exit_code;
}

void App::run() {
  int code = run_return();
  std::fflush(nullptr);
  // _Exit skips atexit, so the private temp folder (when empty) is removed here.
  remove_private_temp_dir();
  // Tasks may still run; the process ends without running static destructors under them.
  std::_Exit(code);
}

// ---- Builder ----

struct Builder::Parts {
  std::shared_ptr<AppCore> core = std::make_shared<AppCore>();
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {
  // Beside the context and GTK's start, before the first view needs it.
  parts_->core->gl_renderer =
      std::async(std::launch::async, [] { return detail::probe_gl_renderer(); }).share();
}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::plugin(Plugin plugin) {
  parts_->core->plugins.push_back(std::move(plugin));
  return *this;
}

void Builder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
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
Builder& Builder::invoke_handler(InvokeHandler handler) {
  parts_->core->invoke = std::move(handler);
  return *this;
}
Builder& Builder::args(std::vector<std::string> argv) {
  parts_->core->args = std::move(argv);
  return *this;
}

Result<App> Builder::build(Context context) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return fail(std::string("cannot open the display ") +
                (display && *display ? display : "(DISPLAY is not set)") +
                " (GTK could not start)");
  }
  auto core = parts_->core;
  core->context = std::move(context);
  core->main_thread = std::this_thread::get_id();
  if (!core->context.assets) return fail("the application context has no page assets");
  detail::register_scheme_once();
  return App(core);
}

}  // namespace vexmora::desktop
