// What the end-to-end tests need of the desktop around the application, on the test's own X
// display and session bus:
//   e2e_helper screenshot FILE        the whole screen as PNG; prints its number of colours
//   e2e_helper window-state TITLE     "viewable", "unmapped" or "absent" for a top-level window
//   e2e_helper close TITLE            asks the window to close, as a window manager's close button
//                                     (TITLE may be a window id, 0x...)
//   e2e_helper colour-count FILE RRGGBB X Y W H
//                                     pixels of a PNG with exactly that colour: "TOTAL INSIDE",
//                                     INSIDE counting those within the rectangle
//   e2e_helper windows                one line per top-level window: "ID STATE X Y W H TRANSIENT
//                                     TITLE" (ids in hex, TRANSIENT 0x0 when none), bottom first
//   e2e_helper colour-box FILE RRGGBB X Y W H
//                                     the bounding box "X Y W H" of the pixels of exactly that
//                                     colour within the rectangle, or "none"
//   e2e_helper icon TITLE             the sizes in the window's _NET_WM_ICON, "WxH" each, or "none"
//   e2e_helper frame TITLE            the window's inner rectangle on the screen and its frame:
//                                     "X Y W H LEFT RIGHT TOP BOTTOM" (_NET_FRAME_EXTENTS)
//   e2e_helper workarea               the root window's _NET_WORKAREA: "X Y W H"
//   e2e_helper strut SIZE             a dock along the screen's top edge that reserves SIZE pixels
//                                     (_NET_WM_STRUT and _NET_WM_STRUT_PARTIAL), as a panel does;
//                                     prints "mapped" and stays until its standard input ends
//   e2e_helper tray-host              a status-notifier watcher: prints "registered SERVICE PATH"
//                                     when a tray icon registers; reads "click LABEL" lines and
//                                     activates the tray menu item with that label ("clicked" or
//                                     "no item" answers)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

Window find_window(Display* dpy, Window root, const std::string& title) {
  Window root_ret, parent;
  Window* children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, root, &root_ret, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && found == 0; ++i) {
    char* name = nullptr;
    if (XFetchName(dpy, children[i], &name) && name != nullptr) {
      if (title == name) found = children[i];
      XFree(name);
    }
    if (found == 0) found = find_window(dpy, children[i], title);
  }
  if (children != nullptr) XFree(children);
  return found;
}

int screenshot(const char* file) {
  GdkWindow* root = gdk_get_default_root_window();
  int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
  if (pixbuf == nullptr) return 1;
  // How many colours the screen shows: a page that has drawn text shows many.
  std::set<unsigned> colours;
  const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      colours.insert(unsigned(p[0]) << 16 | unsigned(p[1]) << 8 | p[2]);
    }
  }
  std::printf("%zu\n", colours.size());
  GError* error = nullptr;
  bool ok = gdk_pixbuf_save(pixbuf, file, "png", &error, nullptr);
  if (!ok) std::fprintf(stderr, "%s\n", error->message);
  g_object_unref(pixbuf);
  return ok ? 0 : 1;
}

int window_state(const char* title) {
  Display* dpy = gdk_x11_get_default_xdisplay();
  Window w = find_window(dpy, DefaultRootWindow(dpy), title);
  if (w == 0) {
    std::puts("absent");
    return 0;
  }
  XWindowAttributes attrs;
  XGetWindowAttributes(dpy, w, &attrs);
  std::puts(attrs.map_state == IsViewable ? "viewable" : "unmapped");
  return 0;
}

int close_window(const char* title) {
  Display* dpy = gdk_x11_get_default_xdisplay();
  Window w = std::strncmp(title, "0x", 2) == 0 ? std::strtoul(title, nullptr, 16)
                                               : find_window(dpy, DefaultRootWindow(dpy), title);
  if (w == 0) return 1;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &ev);
  XFlush(dpy);
  return 0;
}

// A screenshot's pixels, visited as RGB values packed into 0xRRGGBB.
struct Pixels {
  GdkPixbuf* pixbuf = nullptr;
  int w = 0, h = 0;
  unsigned at(int x, int y) const {
    const guchar* p = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
                      x * gdk_pixbuf_get_n_channels(pixbuf);
    return unsigned(p[0]) << 16 | unsigned(p[1]) << 8 | p[2];
  }
  ~Pixels() {
    if (pixbuf != nullptr) g_object_unref(pixbuf);
  }
};

bool load_pixels(const char* file, Pixels& out) {
  GError* error = nullptr;
  out.pixbuf = gdk_pixbuf_new_from_file(file, &error);
  if (out.pixbuf == nullptr) {
    std::fprintf(stderr, "%s\n", error->message);
    g_error_free(error);
    return false;
  }
  out.w = gdk_pixbuf_get_width(out.pixbuf);
  out.h = gdk_pixbuf_get_height(out.pixbuf);
  return true;
}

int colour_count(const char* file, const char* hex, int rx, int ry, int rw, int rh) {
  Pixels px;
  if (!load_pixels(file, px)) return 1;
  const unsigned want = static_cast<unsigned>(std::strtoul(hex, nullptr, 16));
  long total = 0, inside = 0;
  for (int y = 0; y < px.h; ++y) {
    for (int x = 0; x < px.w; ++x) {
      if (px.at(x, y) != want) continue;
      ++total;
      if (x >= rx && x < rx + rw && y >= ry && y < ry + rh) ++inside;
    }
  }
  std::printf("%ld %ld\n", total, inside);
  return 0;
}

int colour_box(const char* file, const char* hex, int rx, int ry, int rw, int rh) {
  Pixels px;
  if (!load_pixels(file, px)) return 1;
  const unsigned want = static_cast<unsigned>(std::strtoul(hex, nullptr, 16));
  int x0 = px.w, y0 = px.h, x1 = -1, y1 = -1;
  for (int y = std::max(0, ry); y < std::min(px.h, ry + rh); ++y) {
    for (int x = std::max(0, rx); x < std::min(px.w, rx + rw); ++x) {
      if (px.at(x, y) != want) continue;
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
  }
  if (x1 < 0) {
    std::puts("none");
  } else {
    std::printf("%d %d %d %d\n", x0, y0, x1 - x0 + 1, y1 - y0 + 1);
  }
  return 0;
}

// A property of 32-bit items (delivered as longs by Xlib); empty when absent.
std::vector<long> cardinals(Display* dpy, Window w, const char* name) {
  Atom type;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1L << 24, False, AnyPropertyType,
                         &type, &format, &n, &after, &data) == Success &&
      data != nullptr) {
    if (format == 32) out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + n);
    XFree(data);
  }
  return out;
}

int icon_sizes(const char* title) {
  Display* dpy = gdk_x11_get_default_xdisplay();
  Window w = find_window(dpy, DefaultRootWindow(dpy), title);
  if (w == 0) return 1;
  const std::vector<long> icon = cardinals(dpy, w, "_NET_WM_ICON");
  std::string sizes;
  for (size_t i = 0; i + 1 < icon.size();) {
    const long width = icon[i], height = icon[i + 1];
    if (width <= 0 || height <= 0) break;
    sizes += (sizes.empty() ? "" : " ") + std::to_string(width) + "x" + std::to_string(height);
    i += 2 + static_cast<size_t>(width * height);
  }
  std::puts(sizes.empty() ? "none" : sizes.c_str());
  return 0;
}

int frame(const char* title) {
  Display* dpy = gdk_x11_get_default_xdisplay();
  Window w = find_window(dpy, DefaultRootWindow(dpy), title);
  if (w == 0) return 1;
  XWindowAttributes attrs;
  XGetWindowAttributes(dpy, w, &attrs);
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
  std::vector<long> extents = cardinals(dpy, w, "_NET_FRAME_EXTENTS");
  extents.resize(4, 0);
  std::printf("%d %d %d %d %ld %ld %ld %ld\n", x, y, attrs.width, attrs.height, extents[0],
              extents[1], extents[2], extents[3]);
  return 0;
}

int workarea() {
  Display* dpy = gdk_x11_get_default_xdisplay();
  const std::vector<long> area = cardinals(dpy, DefaultRootWindow(dpy), "_NET_WORKAREA");
  if (area.size() < 4) return 1;
  std::printf("%ld %ld %ld %ld\n", area[0], area[1], area[2], area[3]);
  return 0;
}

int list_windows() {
  Display* dpy = gdk_x11_get_default_xdisplay();
  Window root_ret, parent;
  Window* children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &children, &n)) return 1;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(dpy, children[i], &attrs)) continue;
    char* name = nullptr;
    std::string title;
    if (XFetchName(dpy, children[i], &name) && name != nullptr) {
      title = name;
      XFree(name);
    }
    Window transient = 0;
    XGetTransientForHint(dpy, children[i], &transient);
    std::printf("0x%lx %s %d %d %d %d 0x%lx %s\n", children[i],
                attrs.map_state == IsViewable ? "viewable" : "unmapped", attrs.x, attrs.y,
                attrs.width, attrs.height, transient, title.c_str());
  }
  if (children != nullptr) XFree(children);
  return 0;
}

// ---- a panel's strut

int strut(int size) {
  Display* dpy = gdk_x11_get_default_xdisplay();
  const int screen = DefaultScreen(dpy);
  const int width = DisplayWidth(dpy, screen);
  XSetWindowAttributes attrs{};
  attrs.background_pixel = 0x333333;
  Window w = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, static_cast<unsigned>(width),
                           static_cast<unsigned>(size), 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWBackPixel, &attrs);
  XStoreName(dpy, w, "e2e strut");
  Atom dock = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&dock), 1);
  // left, right, top, bottom, then the start and end of each edge's span
  long partial[12] = {0, 0, size, 0, 0, 0, 0, 0, 0, width - 1, 0, 0};
  XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(partial), 12);
  XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_STRUT", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(partial), 4);
  XMapWindow(dpy, w);
  XSync(dpy, False);
  std::puts("mapped");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  XDestroyWindow(dpy, w);
  XSync(dpy, False);
  return 0;
}

// ---- tray host

const char kWatcherXml[] =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "</interface></node>";

struct Host {
  GDBusConnection* bus = nullptr;
  std::string service;
  std::string path;
};

Host g_host;

void watcher_call(GDBusConnection* bus, const char* sender, const char*, const char*,
                  const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                  gpointer) {
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const char* arg = nullptr;
    g_variant_get(params, "(&s)", &arg);
    g_host.service = sender;
    g_host.path = arg[0] == '/' ? arg : "/StatusNotifierItem";
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", sender), nullptr);
    std::printf("registered %s %s\n", g_host.service.c_str(), g_host.path.c_str());
    std::fflush(stdout);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* watcher_property(GDBusConnection*, const char*, const char*, const char*,
                           const char* name, GError**, gpointer) {
  if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  const char* none[] = {nullptr};
  return g_variant_new_strv(none, -1);
}

// The id of the menu item labelled `label` in a dbusmenu layout, or -1.
int find_item(GVariant* layout, const std::string& label) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
  int found = -1;
  const char* text = nullptr;
  if (g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  while (found < 0 && g_variant_iter_next(&iter, "v", &child)) {
    found = find_item(child, label);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return found;
}

void click(const std::string& label) {
  GError* error = nullptr;
  GVariant* menu_prop = g_dbus_connection_call_sync(
      g_host.bus, g_host.service.c_str(), g_host.path.c_str(), "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (menu_prop == nullptr) {
    std::printf("error %s\n", error->message);
    g_error_free(error);
    return;
  }
  GVariant* inner = nullptr;
  g_variant_get(menu_prop, "(v)", &inner);
  std::string menu_path = g_variant_get_string(inner, nullptr);
  g_variant_unref(inner);
  g_variant_unref(menu_prop);
  // The menu may be exported anew while the icon registers, with new item ids: take an id only
  // once the item itself confirms its label.
  int id = -1;
  for (int attempt = 0; attempt < 20 && id < 0; ++attempt) {
    const char* no_props[] = {nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        g_host.bus, g_host.service.c_str(), menu_path.c_str(), "com.canonical.dbusmenu",
        "GetLayout", g_variant_new("(ii^as)", 0, -1, no_props), nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, &error);
    if (reply == nullptr) {
      std::printf("error %s\n", error->message);
      g_error_free(error);
      return;
    }
    guint32 revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
    int candidate = find_item(layout, label);
    g_variant_unref(layout);
    g_variant_unref(reply);
    if (candidate < 0) break;
    GVariant* prop = g_dbus_connection_call_sync(
        g_host.bus, g_host.service.c_str(), menu_path.c_str(), "com.canonical.dbusmenu",
        "GetProperty", g_variant_new("(is)", candidate, "label"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (prop != nullptr) {
      GVariant* value = nullptr;
      g_variant_get(prop, "(v)", &value);
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) &&
          label == g_variant_get_string(value, nullptr)) {
        id = candidate;
      }
      g_variant_unref(value);
      g_variant_unref(prop);
    }
    if (id < 0) g_usleep(100'000);
  }
  if (id < 0) {
    std::printf("no item %s\n", label.c_str());
    return;
  }
  GVariant* done = g_dbus_connection_call_sync(
      g_host.bus, g_host.service.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (done == nullptr) {
    std::printf("error %s\n", error->message);
    g_error_free(error);
    return;
  }
  g_variant_unref(done);
  std::printf("clicked %s\n", label.c_str());
}

int tray_host() {
  GError* error = nullptr;
  g_host.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (g_host.bus == nullptr) {
    std::fprintf(stderr, "%s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {watcher_call, watcher_property, nullptr, {}};
  g_dbus_connection_register_object(g_host.bus, "/StatusNotifierWatcher", info->interfaces[0],
                                    &vtable, nullptr, nullptr, &error);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(
      g_host.bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, gpointer) {
        std::puts("watching");
        std::fflush(stdout);
      },
      nullptr, nullptr, nullptr);
  // Commands arrive on standard input; each runs on the main loop.
  std::thread([loop] {
    std::string line;
    while (std::getline(std::cin, line)) {
      auto* copy = new std::string(line);
      g_idle_add(
          +[](gpointer data) -> gboolean {
            auto* l = static_cast<std::string*>(data);
            if (l->rfind("click ", 0) == 0) click(l->substr(6));
            std::fflush(stdout);
            delete l;
            return G_SOURCE_REMOVE;
          },
          copy);
    }
    g_main_loop_quit(loop);
  }).detach();
  g_main_loop_run(loop);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string cmd = argv[1];
  if (cmd == "tray-host") return tray_host();
  gtk_init(&argc, &argv);
  if (cmd == "screenshot" && argc == 3) return screenshot(argv[2]);
  if (cmd == "window-state" && argc == 3) return window_state(argv[2]);
  if (cmd == "close" && argc == 3) return close_window(argv[2]);
  if (cmd == "windows" && argc == 2) return list_windows();
  if (cmd == "colour-count" && argc == 8) {
    return colour_count(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]),
                        std::atoi(argv[6]), std::atoi(argv[7]));
  }
  if (cmd == "colour-box" && argc == 8) {
    return colour_box(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]),
                      std::atoi(argv[7]));
  }
  if (cmd == "icon" && argc == 3) return icon_sizes(argv[2]);
  if (cmd == "frame" && argc == 3) return frame(argv[2]);
  if (cmd == "workarea" && argc == 2) return workarea();
  if (cmd == "strut" && argc == 3) return strut(std::atoi(argv[2]));
  return 2;
}
