#include "platform/gtk/work_area.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <map>
#include <utility>

namespace torvane::platform::gtk {

namespace {

using Watch = std::pair<WorkAreaChanged, void*>;

// The filter's data is a Watch of this table, so that unwatching finds it again.
std::map<Watch, Watch*>& watches() {
  static std::map<Watch, Watch*> table;
  return table;
}

GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
  const auto* event = static_cast<XEvent*>(native);
  if (event->type != PropertyNotify) return GDK_FILTER_CONTINUE;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr ||
      event->xproperty.atom != gdk_x11_get_xatom_by_name_for_display(display, "_NET_WORKAREA")) {
    return GDK_FILTER_CONTINUE;
  }
  const auto* watch = static_cast<Watch*>(data);
  watch->first(watch->second);
  return GDK_FILTER_CONTINUE;
}

}  // namespace

void watch_work_area(WorkAreaChanged changed, void* data) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  const Watch key{changed, data};
  if (watches().count(key) != 0) return;
  auto* watch = new Watch(key);
  watches()[key] = watch;
  GdkWindow* root = gdk_get_default_root_window();
  gdk_window_set_events(root, GdkEventMask(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
  gdk_window_add_filter(root, filter, watch);
}

void unwatch_work_area(WorkAreaChanged changed, void* data) {
  auto found = watches().find(Watch{changed, data});
  if (found == watches().end()) return;
  gdk_window_remove_filter(gdk_get_default_root_window(), filter, found->second);
  delete found->second;
  watches().erase(found);
}

}  // namespace torvane::platform::gtk
