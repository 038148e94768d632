#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace vexmora::test::dbus {

// Owns a well-known name on the session bus and serves one object under it, from a thread and
// connection of its own, so that the code under test can reach it with blocking calls. The
// vtable's handlers run on that thread with `user_data`; a holder keeps this as its last member,
// so that the thread has ended before the state the handlers touch goes.
class BusNameOwner {
 public:
  BusNameOwner(std::string name, std::string object_path, std::string interface_xml,
               const GDBusInterfaceVTable* vtable, gpointer user_data)
      : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this, name = std::move(name), object_path = std::move(object_path),
                           xml = std::move(interface_xml), vtable,
                           user_data] { serve(name, object_path, xml, vtable, user_data); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return ready_; });
  }
  ~BusNameOwner() {
    // Queued on the loop's context: a quit that came before the loop runs is not lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  BusNameOwner(const BusNameOwner&) = delete;
  BusNameOwner& operator=(const BusNameOwner&) = delete;

  bool owned() {
    std::lock_guard lock(mu_);
    return owned_;
  }

 private:
  void serve(const std::string& name, const std::string& object_path, const std::string& xml,
             const GDBusInterfaceVTable* vtable, gpointer user_data) {
    g_main_context_push_thread_default(context_);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* bus =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, nullptr)
                : nullptr;
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    bool ok = bus && node &&
              g_dbus_connection_register_object(bus, object_path.c_str(), node->interfaces[0],
                                                vtable, user_data, nullptr, nullptr) > 0;
    GVariant* reply =
        ok ? g_dbus_connection_call_sync(
                 bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "RequestName", g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)
           : nullptr;
    {
      std::lock_guard lock(mu_);
      owned_ = reply != nullptr;
      ready_ = true;
      cv_.notify_all();
    }
    if (reply) {
      g_variant_unref(reply);
      g_main_loop_run(loop_);
    }
    if (node) g_dbus_node_info_unref(node);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context_);
  }

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false, owned_ = false;
};

}  // namespace vexmora::test::dbus
