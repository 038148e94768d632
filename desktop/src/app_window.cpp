// The windows: each one's web view and its navigation rules, the window signals, the notice of a
// page that stopped, and open_window.
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>

#include "app_core.hpp"
#include "vexmora/records/json_reader.hpp"

namespace vexmora::desktop::detail {
namespace {

// The signal detail in open_window, "script-message-with-reply-received::vexmora", spells this
// name out again, so the two must change together or messages no longer arrive.
constexpr const char* kHandlerName = "vexmora";

// An address outside the opener scope of the permissions is dropped silently, and so is a null
// one. A failed launch is not reported either.
void open_outside(AppCore* app, const char* uri) {
  if (uri == nullptr || !opener_scope_allows(app->context.permissions, uri)) return;
  g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
}

// FALSE leaves the decision to WebKit, which lets the navigation go on; TRUE tells it that the
// decision was made here. A request for a new window is never let through, even for a local
// address.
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

// A new load replaces the page, so the old page's listeners and its event queue state must not
// carry over to it. The lock is needed because other threads read the listener counts.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED) {
    auto* window = static_cast<WindowCore*>(data);
    window->events.reset();
    std::lock_guard lock(window->listeners_mu);
    window->listeners.clear();
  }
}

constexpr const char* kPageNotice =
    "The window stopped working twice within a minute, so it was not restarted on its own.";

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded-memory-limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "terminated-by-api";
  }
  // Reached only for a reason the switch does not list, such as one added by a newer WebKit.
  return "unknown";
}

// Nothing of the page that ended listens any more; events wait for the next page's bridge.
void forget_page(WindowCore& window) {
  window.events.reset();
  std::lock_guard lock(window.listeners_mu);
  window.listeners.clear();
}

// A window with the bridge goes back to the address it was opened with, while one without it
// reloads the address its view is at.
void load_page(WindowCore& window) {
  if (window.bridge)
    webkit_web_view_load_uri(window.view, window.page.c_str());
  else
    webkit_web_view_reload(window.view);
}

// The application's own text wins when it supplies one. on_notice_tick calls this every second on
// the main loop, so that callback must be quick.
std::string notice_text(const WindowCore& window) {
  auto app = window.app.lock();
  if (app && app->page_notice.text) return app->page_notice.text();
  return kPageNotice;
}

// Zero means that no timer runs. Resetting the id makes a second call harmless, whereas removing a
// source that is already gone makes GLib complain.
void stop_notice_timer(WindowCore& window) {
  if (window.notice_timer) g_source_remove(window.notice_timer);
  window.notice_timer = 0;
}

// The notice follows what it reports (a write's progress and end) while it shows.
gboolean on_notice_tick(gpointer data) {
  auto* window = static_cast<WindowCore*>(data);
  // The label is null once the window is destroyed. The id is cleared before the source ends, so
  // stop_notice_timer does not try to remove it later.
  if (!window->notice_text) {
    window->notice_timer = 0;
    return G_SOURCE_REMOVE;
  }
  std::string text = notice_text(*window);
  // Setting the text only when it differs spares the label a new layout every second.
  if (text != gtk_label_get_text(GTK_LABEL(window->notice_text)))
    gtk_label_set_text(GTK_LABEL(window->notice_text), text.c_str());
  return G_SOURCE_CONTINUE;
}

void on_load_again_clicked(GtkButton*, gpointer data) {
  auto* window = static_cast<WindowCore*>(data);
  if (!window->view) return;
  stop_notice_timer(*window);
  // Forgetting the last end gives the page a fresh start: if it ends again, it is first reloaded
  // on its own, as after the first failure.
  window->page_ended.reset();
  window->page_given_up = false;
  gtk_widget_hide(window->notice);
  // The no-show-all flags swap along with the visibility, so a later gtk_widget_show_all on the
  // window shows the view and not the hidden notice.
  gtk_widget_set_no_show_all(window->notice, TRUE);
  gtk_widget_set_no_show_all(GTK_WIDGET(window->view), FALSE);
  gtk_widget_show(GTK_WIDGET(window->view));
  gtk_widget_grab_focus(GTK_WIDGET(window->view));
  load_page(*window);
}

void on_show_diagnostics_clicked(GtkButton*, gpointer data) {
  auto* window = static_cast<WindowCore*>(data);
  auto app = window->app.lock();
  if (!app || !app->page_notice.show_diagnostics || !window->notice_error) return;
  // Success also hides the message that an earlier failed attempt left under the buttons.
  auto shown = app->page_notice.show_diagnostics();
  GtkWidget* error = window->notice_error;
  if (shown) {
    gtk_widget_hide(error);
    return;
  }
  std::string text = "Couldn't open the diagnostics folder: " + shown.error();
  gtk_label_set_text(GTK_LABEL(error), text.c_str());
  gtk_widget_show(error);
}

GtkWidget* wrapped_label(const char* text) {
  GtkWidget* label = gtk_label_new(text);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  return label;
}

// A plain message in place of the page: GTK's own widgets, which need no web process.
void show_page_notice(WindowCore& window) {
  // The widgets are built once and reused by later notices. Their handlers hold a plain pointer to
  // the window core, which on_destroy keeps alive while it clears the fields.
  if (!window.notice) {
    auto app = window.app.lock();
    GtkWidget* notice = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_widget_set_valign(notice, GTK_ALIGN_CENTER);
    gtk_widget_set_halign(notice, GTK_ALIGN_CENTER);
    GtkWidget* label = wrapped_label("");
    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_halign(buttons, GTK_ALIGN_CENTER);
    GtkWidget* again = gtk_button_new_with_label("Load the page again");
    // A widget must be allowed to be the default before gtk_widget_grab_default below can make it
    // so.
    gtk_widget_set_can_default(again, TRUE);
    g_signal_connect(again, "clicked", G_CALLBACK(on_load_again_clicked), &window);
    gtk_box_pack_start(GTK_BOX(buttons), again, FALSE, FALSE, 0);
    if (app && app->page_notice.show_diagnostics) {
      GtkWidget* diagnostics = gtk_button_new_with_label("Show diagnostics");
      g_signal_connect(diagnostics, "clicked", G_CALLBACK(on_show_diagnostics_clicked), &window);
      gtk_box_pack_start(GTK_BOX(buttons), diagnostics, FALSE, FALSE, 0);
    }
    GtkWidget* error = wrapped_label("");
    // Keeps the empty error label hidden through the gtk_widget_show_all that reveals the notice;
    // only on_show_diagnostics_clicked shows it.
    gtk_widget_set_no_show_all(error, TRUE);
    gtk_box_pack_start(GTK_BOX(notice), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(notice), buttons, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(notice), error, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(window.box), notice, TRUE, TRUE, 0);
    window.notice = notice;
    window.notice_text = label;
    window.notice_error = error;
    window.load_again = again;
  }
  // Filled in on each showing, since the widgets may be left from an earlier notice whose text and
  // error no longer apply.
  gtk_label_set_text(GTK_LABEL(window.notice_text), notice_text(window).c_str());
  gtk_widget_hide(window.notice_error);
  gtk_widget_hide(GTK_WIDGET(window.view));
  gtk_widget_set_no_show_all(GTK_WIDGET(window.view), TRUE);
  gtk_widget_set_no_show_all(window.notice, FALSE);
  gtk_widget_show_all(window.notice);
  // Return loads the page again at once: the view that held the focus is gone.
  gtk_widget_grab_default(window.load_again);
  gtk_widget_grab_focus(window.load_again);
  // Stopping first keeps it to one timer per window, however often the notice is shown.
  stop_notice_timer(window);
  window.notice_timer = g_timeout_add_seconds(1, on_notice_tick, &window);
  window.page_given_up = true;
}

// The data is a weak pointer owned by the signal connection, so a message that comes after the
// window or the application is gone is left unhandled rather than reaching a dead object.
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

// Turns the raw pointer from a GTK signal into an owning one by looking it up in the window map.
// The label alone is not enough, since a newer window may use it again, so the pointer must match
// as well. A window that is no longer in the map gets no event.
void dispatch_window_event(WindowCore* window, WindowEvent& event) {
  auto app = window->app.lock();
  if (!app || !app->window_hook) return;
  std::shared_ptr<WindowCore> self;
  {
    // The lock ends before the hook runs. The mutex is not recursive, so a hook that opened a
    // window would otherwise block on it in open_window.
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
  // The time is measured from the latest end, not the first. With a limit of one minute, as the
  // notice text puts it, ends at 0, 70 and 100 seconds give a reload, a reload (70 apart) and the
  // notice (30 apart).
  bool again = window->page_ended && now - *window->page_ended < kPageEndsWindow;
  window->page_ended = now;
  // The event is sent before anything is done about the page, so page_reloaded tells the hook what
  // is about to happen: true for a reload, false for the notice.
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

// The hook runs synchronously, so its answer is known on return. TRUE keeps the window open; FALSE
// lets GTK destroy it, which leads to on_destroy.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  WindowEvent event{.kind = WindowEvent::Kind::CloseRequested};
  dispatch_window_event(static_cast<WindowCore*>(data), event);
  return event.close_prevented ? TRUE : FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
  WindowEvent event{.kind = focus->in ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused};
  dispatch_window_event(static_cast<WindowCore*>(data), event);
  // FALSE lets GTK go on with its own focus handling.
  return FALSE;
}

// Takes the core out of the map first, so its label is free again and the hook no longer finds it
// among the windows. The local owner keeps the core alive until the end of this function, and a
// repeated destroy signal finds no entry and stops.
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
  // The hook is called directly because dispatch_window_event looks the window up in the map,
  // where it no longer is.
  if (app->window_hook) {
    Window handle = AppCore::make_window(keep);
    app->window_hook(app->handle(), handle, event);
  }
  stop_notice_timer(*keep);
  // GTK is destroying these widgets, so whoever still holds the core must find null instead of a
  // dangling pointer. The other handlers test view and notice_text for this.
  keep->window = nullptr;
  keep->box = nullptr;
  keep->notice = nullptr;
  keep->notice_text = nullptr;
  keep->notice_error = nullptr;
  keep->load_again = nullptr;
  keep->view = nullptr;
  if (keep->content) {
    // Gives back the reference that open_window got on creating the manager.
    g_object_unref(keep->content);
    keep->content = nullptr;
  }
  bool none_left;
  {
    std::lock_guard lock(app->windows_mu);
    // Counted after the hook has run, so a window that the hook opened in reply keeps the
    // application going.
    none_left = app->windows.empty();
  }
  if (none_left && !app->exiting) app->quit(0);
}

// The pixel data must be exactly four bytes per pixel, for example 1024 bytes for a 16 by 16 icon;
// anything else gives null and the window goes without this icon. The pixels are borrowed, not
// copied, so the image must outlive the pixbuf. The caller owns the returned reference.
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

Result<Window> AppCore::open_window(const WindowConfig& config) {
  {
    // Checked before any widget exists, so a refused label leaves nothing to undo.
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
  // One given bound is enough to set the hint, and the other gets a value that does not limit: a
  // minimum width of 400 alone becomes 400 by 0, and a missing maximum becomes G_MAXINT.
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
  // This is a GTK setting for the whole process, so one dark window makes the others prefer the
  // dark theme too.
  if (config.theme == Theme::Dark)
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  if (context.default_window_icon) {
    if (GdkPixbuf* icon = icon_pixbuf(*context.default_window_icon)) {
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      // The window holds its own reference to the icon.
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
    // The closure owns a weak pointer and deletes it when the signal is disconnected. A shared one
    // would make a cycle, as the core holds the content manager and the manager would hold the
    // core.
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
    // Waits here if the renderer is still being determined; without a valid future it is probed on
    // the spot.
    GlRenderer renderer = gl_renderer.valid() ? gl_renderer.get() : probe_gl_renderer();
    const char* forced = std::getenv("VEXMORA_FLASHER_GPU");
    view_settings = webkit_settings_new();
    // There are three outcomes: no GPU rendering turns acceleration off, GPU rendering with the
    // variable set forces it on, and GPU rendering with the variable unset leaves WebKit's default
    // policy.
    if (!use_gpu_rendering(renderer, forced))
      webkit_settings_set_hardware_acceleration_policy(view_settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    else if (forced)
      webkit_settings_set_hardware_acceleration_policy(view_settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  }
  // A related view takes its web context from the view it is related to, so only a view without
  // one names the context.
  GtkWidget* view =
      related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                        view_settings, "user-content-manager", content, nullptr))
              : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                        webkit_web_context_get_default(), "settings", view_settings,
                                        "user-content-manager", content, nullptr));
  core->window = window;
  core->view = WEBKIT_WEB_VIEW(view);
  core->page = page_uri(config.url);
  // Without the bridge no navigation rule applies, and such a window may follow links to other
  // origins.
  if (config.bridge)
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), core.get());
  // The handlers get the bare core pointer. The entry in the window map is what keeps the core
  // alive until on_destroy removes it.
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
    // The core must be in the map before the window is shown, because dispatch_window_event drops
    // events of windows it cannot find there.
    std::lock_guard lock(windows_mu);
    windows.emplace(config.label, core);
  }
  webkit_web_view_load_uri(core->view, core->page.c_str());
  if (config.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  if (config.visible) {
    gtk_widget_show_all(window);
  } else {
    // The children are made visible even though the window is not, so showing the window alone
    // later is enough to reveal the page.
    gtk_widget_show(view);
    gtk_widget_show(core->box);
  }
  return make_window(core);
}

}  // namespace vexmora::desktop::detail
