#include "platform/gtk/status_notifier.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "base/log.h"

namespace torvane::platform::gtk {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kIdKey = "torvane-id";

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

std::shared_ptr<spdlog::logger> logger() { return log::get("desktop"); }

GVariant* pixmaps(const std::vector<TrayPixmap>& icon) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& p : icon) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(),
                                                sizeof(std::uint8_t));
    g_variant_builder_add(&builder, "(ii@ay)", p.width, p.height, bytes);
  }
  return g_variant_builder_end(&builder);
}

void method_cb(GDBusConnection*, const char*, const char*, const char*, const char* method,
               GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  static_cast<StatusNotifier*>(data)->on_method(method);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* property_cb(GDBusConnection*, const char*, const char*, const char*, const char* name,
                      GError** error, gpointer data) {
  GVariant* value = static_cast<const StatusNotifier*>(data)->property(name);
  if (value == nullptr) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  }
  return value;
}

void registered_cb(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);
    return;  // the item is gone
  }
  auto* self = static_cast<StatusNotifier*>(data);
  if (reply == nullptr) {
    self->on_registered(false, error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
    return;
  }
  g_variant_unref(reply);
  self->on_registered(true, "");
}

void menu_item_cb(DbusmenuMenuitem* item, guint, gpointer data) {
  static_cast<StatusNotifier*>(data)->on_menu_item(item);
}

}  // namespace

StatusNotifier::~StatusNotifier() {
  if (m_cancel != nullptr) {
    g_cancellable_cancel(m_cancel);
    g_object_unref(m_cancel);
  }
  if (m_watch != 0) g_bus_unwatch_name(m_watch);
  if (m_name_owner != 0) g_bus_unown_name(m_name_owner);
  if (m_object != 0) g_dbus_connection_unregister_object(m_bus, m_object);
  if (m_root != nullptr) {
    g_signal_handlers_disconnect_by_data(m_root, this);
    dbusmenu_menuitem_foreach(
        m_root,
        +[](DbusmenuMenuitem* item, gpointer data) {
          g_signal_handlers_disconnect_by_data(item, data);
        },
        this);
  }
  if (m_menu != nullptr) g_object_unref(m_menu);
  if (m_root != nullptr) g_object_unref(m_root);
  if (m_bus != nullptr) g_object_unref(m_bus);
}

Result<void> StatusNotifier::start(GDBusConnection* bus) {
  if (bus == nullptr) return fail("no session bus for the tray icon");
  m_bus = G_DBUS_CONNECTION(g_object_ref(bus));

  // The menu: one flat list of items, each answering with its own id.
  m_root = dbusmenu_menuitem_new();
  for (const auto& entry : m_options.items) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.label.c_str());
    g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(entry.id.c_str()), g_free);
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(menu_item_cb), this);
    dbusmenu_menuitem_child_append(m_root, item);
    g_object_unref(item);
  }
  m_menu = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(m_menu, m_root);

  GError* error = nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kItemXml, &error);
  if (info == nullptr) {
    std::string text = error->message;
    g_error_free(error);
    return fail("tray icon: " + text);
  }
  static const GDBusInterfaceVTable vtable = {method_cb, property_cb, nullptr, {}};
  m_object = g_dbus_connection_register_object(m_bus, kItemPath, info->interfaces[0], &vtable, this,
                                               nullptr, &error);
  g_dbus_node_info_unref(info);
  if (m_object == 0) {
    std::string text = error->message;
    g_error_free(error);
    return fail("tray icon: " + text);
  }

  // The name hosts expect of an item, then the watcher that hosts listen to.
  static int instance = 0;
  m_name = fmt::format("org.kde.StatusNotifierItem-{}-{}", getpid(), ++instance);
  m_name_owner = g_bus_own_name_on_connection(
      m_bus, m_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, gpointer data) {
        static_cast<StatusNotifier*>(data)->on_name(true);
      },
      +[](GDBusConnection*, const char*, gpointer data) {
        static_cast<StatusNotifier*>(data)->on_name(false);
      },
      this, nullptr);
  m_watch = g_bus_watch_name_on_connection(
      m_bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, gpointer data) {
        static_cast<StatusNotifier*>(data)->on_watcher(true);
      },
      +[](GDBusConnection*, const char*, gpointer data) {
        static_cast<StatusNotifier*>(data)->on_watcher(false);
      },
      this, nullptr);
  return {};
}

GVariant* StatusNotifier::property(const char* name) const {
  const std::string_view n(name);
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(m_options.id.c_str());
  if (n == "Title") return g_variant_new_string(m_options.title.c_str());
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconPixmap") return pixmaps(m_options.icon);
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return pixmaps({});
  if (n == "IconThemePath" || n == "IconName" || n == "OverlayIconName" ||
      n == "AttentionIconName" || n == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (n == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", pixmaps({}), m_options.tooltip.c_str(), "");
  }
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

void StatusNotifier::on_method(const char* method) {
  logger()->debug("tray icon: {}", method);
  // A left click; the menu is the host's to show, and the other buttons and the wheel do nothing.
  if (std::strcmp(method, "Activate") == 0 && m_options.on_activate) m_options.on_activate();
}

void StatusNotifier::on_menu_item(DbusmenuMenuitem* item) {
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
  if (id != nullptr && m_options.on_item) m_options.on_item(id);
}

void StatusNotifier::on_name(bool owned) {
  m_owned = owned;
  if (!owned) {
    logger()->warn("tray icon: the name {} is taken", m_name);
    set_registered(false);
    return;
  }
  try_register();
}

void StatusNotifier::on_watcher(bool present) {
  m_watcher = present;
  if (!present) {
    if (m_registered) logger()->info("tray icon: the status-notifier host went away");
    set_registered(false);
    return;
  }
  try_register();
}

void StatusNotifier::try_register() {
  if (!m_owned || !m_watcher) return;
  if (m_cancel != nullptr) {
    g_cancellable_cancel(m_cancel);
    g_object_unref(m_cancel);
  }
  m_cancel = g_cancellable_new();
  g_dbus_connection_call(m_bus, kWatcherName, kWatcherPath, kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", m_name.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, m_cancel, registered_cb, this);
}

void StatusNotifier::set_registered(bool registered) {
  if (registered == m_registered) return;
  m_registered = registered;
  if (m_options.on_host) m_options.on_host(registered);
}

void StatusNotifier::on_registered(bool ok, const std::string& error) {
  set_registered(ok && m_watcher);
  if (ok) {
    logger()->info("tray icon registered as {}", m_name);
  } else {
    logger()->warn("tray icon: {}", error);
  }
}

}  // namespace torvane::platform::gtk
