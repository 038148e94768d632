/*
 * Shows tray items through StatusNotifier, using libayatana-appindicator and a GTK menu. Building
 * an item refuses a duplicate id or a desktop with no host, then writes the icon to a temporary
 * folder, builds the menu and gathers all of it in a TrayCore. The core's map owns that object
 * under the item's id, so erasing the entry takes the item down and cleans up. A menu click finds
 * its way back to the caller's handler through a weak reference to the core.
 */
#include "vexmora/desktop/tray.hpp"

#include <fmt/format.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <filesystem>

#include "app_core.hpp"

namespace vexmora::desktop {

namespace detail {

// Owns one item's indicator, menu and icon folder. Each may be unset, as for an item without a
// picture of its own. The indicator is let go before the menu and the folder it refers to.
struct TrayCore {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::filesystem::path icon_dir;
  ~TrayCore() {
    if (indicator) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
    }
    if (menu) gtk_widget_destroy(menu);
    if (!icon_dir.empty()) {
      // With an error code remove_all does not throw on a filesystem error, which would end the
      // process from inside a destructor.
      std::error_code ec;
      std::filesystem::remove_all(icon_dir, ec);
    }
  }
};

// Defined where TrayCore is complete, so that other code can hold the pointer knowing only the
// declaration.
void TrayCoreDeleter::operator()(TrayCore* tray) const {
  delete tray;
}

}  // namespace detail

namespace {

// Whether a StatusNotifier host is there to show items.
Status status_notifier_host() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return fail(text);
  }
  // Kept for the life of the process: the indicator library then finds the session bus already
  // connected, instead of racing its own connection against the watcher's appearance.
  static GDBusConnection* keep_alive = g_object_ref(bus);
  (void)keep_alive;
  // A watcher can run with no host attached, so its property is asked for. NO_AUTO_START keeps the
  // question from launching a watcher, and the call blocks for two seconds at most.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
  // Drops this call's reference only; the static one taken on the first call stays.
  g_object_unref(bus);
  if (!reply) {
    std::string text = error ? error->message : "no StatusNotifier watcher";
    if (error) g_error_free(error);
    return fail(text);
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  bool registered =
      value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  if (!registered) return fail("no StatusNotifier host is registered");
  return {};
}

struct ItemData {
  std::weak_ptr<detail::AppCore> app;
  std::function<void(AppHandle, const std::string&)> handler;
  std::string id;
};

}  // namespace

Status build_tray_icon(AppHandle app, TrayIconOptions options) {
  auto& core = *app.core_for_tray();
  if (core.trays.contains(options.id))
    return fail(fmt::format("a tray icon with id {} exists", options.id));
  if (auto host = status_notifier_host(); !host) return fail(host.error());

  std::unique_ptr<detail::TrayCore, detail::TrayCoreDeleter> tray(new detail::TrayCore);
  std::string icon_name;
  // The pixbuf reads width * 4 bytes for each row, so the buffer must have exactly that size: 32
  // by 32 needs 4096 bytes. Otherwise the stock icon is used.
  if (options.icon && options.icon->rgba.size() == static_cast<std::size_t>(options.icon->width) *
                                                       options.icon->height * 4) {
    // StatusNotifier hosts take icons by name from a folder.
    auto base =
        std::filesystem::temp_directory_path() / fmt::format("vexmora-tray-{}-XXXXXX", getpid());
    std::string pattern = base.string();
    if (mkdtemp(pattern.data())) {
      // Stored before the picture is written, so the folder goes with the item even when saving
      // fails. mkdtemp has filled in the Xs within pattern.
      tray->icon_dir = pattern;
      GBytes* bytes = g_bytes_new(options.icon->rgba.data(), options.icon->rgba.size());
      GdkPixbuf* pixbuf =
          gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, options.icon->width,
                                    options.icon->height, options.icon->width * 4);
      g_bytes_unref(bytes);
      icon_name = "tray-" + options.id;
      auto file = tray->icon_dir / (icon_name + ".png");
      if (!pixbuf || !gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr))
        icon_name.clear();
      if (pixbuf) g_object_unref(pixbuf);
    }
  }

  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : options.menu) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    // The core owns the tray, which owns the menu and so this data: a strong pointer here would be
    // a cycle that keeps the core alive for good. The closure's destroy callback below frees the
    // data.
    auto* data =
        new ItemData{app.core_for_tray()->weak_from_this(), options.on_menu_event, item.id};
    g_signal_connect_data(
        widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
          auto* d = static_cast<ItemData*>(p);
          if (auto core = d->app.lock(); core && d->handler) d->handler(core->handle(), d->id);
        }),
        data, [](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  g_object_ref_sink(menu);
  tray->menu = menu;

  std::string indicator_id = app.context().config.identifier + "-" + options.id;
  // libayatana-appindicator 0.5.94 (Debian 13) deprecates app_indicator_new for
  // libayatana-appindicator-glib, which Debian does not ship; the call itself is unchanged.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  tray->indicator = app_indicator_new(
      indicator_id.c_str(), icon_name.empty() ? "application-x-executable" : icon_name.c_str(),
      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
#pragma GCC diagnostic pop
  if (!tray->icon_dir.empty() && !icon_name.empty())
    app_indicator_set_icon_theme_path(tray->indicator, tray->icon_dir.c_str());
  app_indicator_set_title(tray->indicator, options.tooltip.c_str());
  app_indicator_set_menu(tray->indicator, GTK_MENU(menu));
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  core.trays.emplace(options.id, std::move(tray));
  return {};
}

bool has_tray_icon(AppHandle app, std::string_view id) {
  return app.core_for_tray()->trays.contains(std::string(id));
}

bool remove_tray_icon(AppHandle app, std::string_view id) {
  return app.core_for_tray()->trays.erase(std::string(id)) > 0;
}

}  // namespace vexmora::desktop
