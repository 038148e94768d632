#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vexmora_test/dbus_stand_ins.hpp"

// Test peers of the tray: a StatusNotifier host stand-in and a host's menu click.
namespace vexmora::test::peers {

inline constexpr const char* kWatcherXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

// A StatusNotifier host stand-in on the session bus, served from a thread of its own.
class Watcher {
 public:
  bool owned() { return owner_.owned(); }
  // The registered item's bus name and object path.
  std::optional<std::pair<std::string, std::string>> item(std::chrono::seconds wait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [this] { return !item_name_.empty(); });
    if (item_name_.empty()) return std::nullopt;
    return std::make_pair(item_name_, item_path_);
  }

 private:
  static const GDBusInterfaceVTable* vtable() {
    static const GDBusInterfaceVTable table = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<Watcher*>(data);
          const gchar* arg = nullptr;
          g_variant_get(params, "(&s)", &arg);
          if (std::string_view(method) == "RegisterStatusNotifierItem") {
            std::lock_guard lock(self->mu_);
            self->item_name_ = arg[0] == '/' ? sender : arg;
            self->item_path_ = arg[0] == '/' ? arg : "/StatusNotifierItem";
            self->cv_.notify_all();
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
           GError**, gpointer data) -> GVariant* {
          auto* self = static_cast<Watcher*>(data);
          std::string_view p = property;
          if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (p == "ProtocolVersion") return g_variant_new_int32(0);
          std::lock_guard lock(self->mu_);
          const gchar* none[] = {nullptr};
          const gchar* one[] = {self->item_name_.c_str(), nullptr};
          return g_variant_new_strv(self->item_name_.empty() ? none : one, -1);
        },
        nullptr,
        {}};
    return &table;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string item_name_, item_path_;
  test::dbus::BusNameOwner owner_{"org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                  kWatcherXml, vtable(), this};
};

namespace detail {

inline bool has_owner(GDBusConnection* bus, const std::string& name, int timeout_ms) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms,
      nullptr, nullptr);
  if (!reply) return true;  // unknown: not taken as gone
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// One look at the menu as a host takes it when it opens: AboutToShow, the layout, then a click on
// the first item with this label. False when the label is not there or the click was refused by
// a program that is still there.
inline bool click_in_layout(GDBusConnection* bus, const std::string& name,
                            const std::string& menu_path, const std::string& label,
                            int timeout_ms) {
  GVariant* shown = g_dbus_connection_call_sync(
      bus, name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "AboutToShow",
      g_variant_new("(i)", 0), nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr);
  if (shown) g_variant_unref(shown);
  const gchar* no_props[] = {nullptr};
  GVariant* layout =
      g_dbus_connection_call_sync(bus, name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu",
                                  "GetLayout", g_variant_new("(ii^as)", 0, -1, no_props), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr);
  if (!layout) return false;
  bool clicked = false;
  guint revision;
  GVariant* root = nullptr;
  g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; !clicked && i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id;
    g_variant_get_child(child, 0, "i", &id);
    GVariant* props = g_variant_get_child_value(child, 1);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text) && label == text) {
      GVariant* done = g_dbus_connection_call_sync(
          bus, name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
          g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr);
      // A click that ends the program (Quit) can take the program away before its reply is
      // sent: taken, since the peer is gone only after it was sent.
      clicked = done != nullptr || !has_owner(bus, name, timeout_ms);
      if (done) g_variant_unref(done);
    }
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  return clicked;
}

}  // namespace detail

// Clicks the menu item with this label through the item's exported menu, as a host does. The
// menu changes under a host (a new layout revision after the window was shown or hidden): when
// the label is missing or the click is refused, the host looks again once the menu says its
// layout or its items changed, until limit.
inline bool click_menu_item(const std::string& name, const std::string& path,
                            const std::string& label,
                            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const int timeout_ms = static_cast<int>(limit.count());
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* menu_prop = g_dbus_connection_call_sync(
      bus, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr);
  if (!menu_prop) {
    g_object_unref(bus);
    return false;
  }
  GVariant* inner = nullptr;
  g_variant_get(menu_prop, "(v)", &inner);
  std::string menu_path = g_variant_get_string(inner, nullptr);
  g_variant_unref(inner);
  g_variant_unref(menu_prop);

  // Signals reach this thread's own context; subscribed before the first look, so no change
  // between the look and the wait is missed.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  struct Waiting {
    guint changes = 0;
    bool timed_out = false;
  } waiting;
  auto on_change = +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant*, gpointer data) { ++static_cast<Waiting*>(data)->changes; };
  guint subscriptions[2];
  const char* signals[2] = {"LayoutUpdated", "ItemsPropertiesUpdated"};
  for (int i = 0; i < 2; ++i) {
    subscriptions[i] = g_dbus_connection_signal_subscribe(
        bus, nullptr, "com.canonical.dbusmenu", signals[i], menu_path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_change, &waiting, nullptr);
  }
  GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(
      timer,
      +[](gpointer data) -> gboolean {
        static_cast<Waiting*>(data)->timed_out = true;
        return G_SOURCE_REMOVE;
      },
      &waiting, nullptr);
  g_source_attach(timer, context);

  bool clicked = false;
  while (!waiting.timed_out) {
    guint seen = waiting.changes;
    clicked = detail::click_in_layout(bus, name, menu_path, label, timeout_ms);
    if (clicked) break;
    while (waiting.changes == seen && !waiting.timed_out) g_main_context_iteration(context, TRUE);
  }

  for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(bus, id);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_main_context_pop_thread_default(context);
  // Unsubscribed callbacks may still be queued here; they run harmlessly before it goes.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_unref(context);
  g_object_unref(bus);
  return clicked;
}

}  // namespace vexmora::test::peers
