#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

// Test peers of the tray: a StatusNotifier host stand-in and a host's menu click.
namespace vexmora::desktop::test_peers {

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
  Watcher() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return owned_ || failed_; });
  }
  ~Watcher() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() {
    std::lock_guard lock(mu_);
    return owned_;
  }
  // The registered item's bus name and object path.
  std::optional<std::pair<std::string, std::string>> item(std::chrono::seconds wait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [this] { return !item_name_.empty(); });
    if (item_name_.empty()) return std::nullopt;
    return std::make_pair(item_name_, item_path_);
  }

 private:
  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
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
    bool ok =
        bus && g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0],
                                                 &vtable, this, nullptr, nullptr) > 0;
    GVariant* reply =
        ok ? g_dbus_connection_call_sync(
                 bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                 G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)
           : nullptr;
    {
      std::lock_guard lock(mu_);
      owned_ = reply != nullptr;
      failed_ = !owned_;
      cv_.notify_all();
    }
    if (reply) g_variant_unref(reply);
    if (owned_) g_main_loop_run(loop_);
    g_dbus_node_info_unref(node);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context);
    g_main_loop_unref(loop_);
    g_main_context_unref(context);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool owned_ = false, failed_ = false;
  std::string item_name_, item_path_;
};

// Clicks the menu item with this label through the item's exported menu, as a host does.
inline bool click_menu_item(const std::string& name, const std::string& path,
                            const std::string& label) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  bool clicked = false;
  GVariant* menu_prop = g_dbus_connection_call_sync(
      bus, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (menu_prop) {
    GVariant* inner = nullptr;
    g_variant_get(menu_prop, "(v)", &inner);
    std::string menu_path = g_variant_get_string(inner, nullptr);
    g_variant_unref(inner);
    g_variant_unref(menu_prop);
    const gchar* no_props[] = {nullptr};
    GVariant* layout =
        g_dbus_connection_call_sync(bus, name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu",
                                    "GetLayout", g_variant_new("(ii^as)", 0, -1, no_props), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (layout) {
      guint revision;
      GVariant* root = nullptr;
      g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
      GVariant* children = g_variant_get_child_value(root, 2);
      for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id;
        GVariant* props = nullptr;
        g_variant_get_child(child, 0, "i", &id);
        props = g_variant_get_child_value(child, 1);
        const gchar* text = nullptr;
        if (g_variant_lookup(props, "label", "&s", &text) && label == text) {
          GVariant* done = g_dbus_connection_call_sync(
              bus, name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
              g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
          clicked = done != nullptr;
          if (done) g_variant_unref(done);
        }
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
      }
      g_variant_unref(children);
      g_variant_unref(root);
      g_variant_unref(layout);
    }
  }
  g_object_unref(bus);
  return clicked;
}

}  // namespace vexmora::desktop::test_peers
