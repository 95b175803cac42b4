// The tray icon: a StatusNotifierItem on the session bus (GDBus) with its menu exported by
// libdbusmenu-glib's server. A status-notifier host (a panel's tray) shows the icon, its tooltip
// and its menu; a left click there reaches the item as Activate.
//
// Main thread only: its D-Bus calls are answered on the main loop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _DbusmenuServer DbusmenuServer;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;
typedef struct _GVariant GVariant;
typedef struct _GCancellable GCancellable;

namespace torvane::platform::gtk {

struct TrayEntry {
  std::string id;
  std::string label;
};

// One size of the icon as the protocol carries it: ARGB32 pixels in network byte order.
struct TrayPixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;
};

struct TrayOptions {
  std::string id;       // the item's Id
  std::string title;    // its Title
  std::string tooltip;  // the tooltip's title
  std::vector<TrayPixmap> icon;
  std::vector<TrayEntry> items;
  std::function<void(const std::string& id)> on_item;  // a menu item was chosen
  std::function<void()> on_activate;                   // the host's primary action (left click)
  // A host came (true) or went (false): the watcher accepted the item, or vanished after that.
  std::function<void(bool present)> on_host;
};

class StatusNotifier {
 public:
  explicit StatusNotifier(TrayOptions options) : m_options(std::move(options)) {}
  ~StatusNotifier();
  StatusNotifier(const StatusNotifier&) = delete;
  StatusNotifier& operator=(const StatusNotifier&) = delete;

  // Exports the item and its menu on `bus` and registers with the status-notifier watcher
  // whenever one is (or later becomes) present.
  Result<void> start(GDBusConnection* bus);
  // Whether the watcher has accepted the item: a host shows it.
  bool registered() const { return m_registered; }

  // The D-Bus handlers, public for the C callbacks.
  void on_method(const char* method);
  void on_watcher(bool present);
  void on_registered(bool ok, const std::string& error);
  void on_name(bool owned);
  void on_menu_item(DbusmenuMenuitem* item);
  GVariant* property(const char* name) const;

 private:
  void try_register();
  void set_registered(bool registered);

  TrayOptions m_options;
  GDBusConnection* m_bus = nullptr;
  std::string m_name;  // the well-known name that the item owns
  unsigned m_object = 0;
  unsigned m_name_owner = 0;
  unsigned m_watch = 0;
  bool m_owned = false;
  bool m_watcher = false;
  bool m_registered = false;
  GCancellable* m_cancel = nullptr;  // the registration call in flight
  DbusmenuServer* m_menu = nullptr;
  DbusmenuMenuitem* m_root = nullptr;
};

}  // namespace torvane::platform::gtk
