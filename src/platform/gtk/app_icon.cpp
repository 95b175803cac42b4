/*
 * Takes the program's icon from the compiled-in resource bundle and gives it out in the forms that
 * its users need. All of them start from icon_png(): load_pixbuf() decodes those bytes for the
 * window list and for the tray pixmaps, and install_icon_file() writes them to disk unchanged. A
 * size that is missing or cannot be decoded is left out of the lists, but makes the file
 * installation fail.
 */
#include "platform/gtk/app_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "base/app_config.h"

// The resource bundle that glib-compile-resources generates from data/icons.
extern "C" GResource* torvane_icons_get_resource(void);

namespace torvane::platform::gtk {

namespace {

// Must be one of kIconSizes, or install_icon_file() finds no image.
constexpr int kFileSize = 256;

// Returns a reference that the caller must release, or null when the size is missing or does not
// decode.
GdkPixbuf* load_pixbuf(int size) {
  const std::string png = icon_png(size);
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf, so take a reference before the loader goes.
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

// RGB(A) rows as ARGB32 in network byte order (alpha, red, green, blue).
TrayPixmap to_argb(GdkPixbuf* pixbuf) {
  TrayPixmap out;
  out.width = gdk_pixbuf_get_width(pixbuf);
  out.height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  out.argb.reserve(static_cast<size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      // Step by the row stride, since rows may be padded: with stride 64 and 4 channels, pixel (2,
      // 1) starts at byte 64 + 8 = 72.
      const guchar* p = pixels + y * stride + x * channels;
      // An image without an alpha channel becomes fully opaque.
      out.argb.push_back(alpha ? p[3] : 0xff);
      out.argb.push_back(p[0]);
      out.argb.push_back(p[1]);
      out.argb.push_back(p[2]);
    }
  }
  return out;
}

}  // namespace

std::string icon_png(int size) {
  const std::string path = fmt::format("/com/quillon/torvane/icons/{}.png", size);
  GBytes* bytes = g_resource_lookup_data(torvane_icons_get_resource(), path.c_str(),
                                         G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return {};
  gsize n = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &n));
  std::string out(data, n);
  g_bytes_unref(bytes);
  return out;
}

GList* icon_pixbufs() {
  GList* list = nullptr;
  for (int size : kIconSizes) {
    if (GdkPixbuf* pixbuf = load_pixbuf(size)) list = g_list_append(list, pixbuf);
  }
  return list;
}

std::vector<TrayPixmap> icon_pixmaps(int largest) {
  std::vector<TrayPixmap> out;
  for (int size : kIconSizes) {
    // Stopping here relies on kIconSizes being in ascending order; 64 gives 16, 22, 24, 32, 48 and
    // 64.
    if (size > largest) break;
    GdkPixbuf* pixbuf = load_pixbuf(size);
    if (pixbuf == nullptr) continue;
    out.push_back(to_argb(pixbuf));
    g_object_unref(pixbuf);
  }
  return out;
}

Result<std::string> install_icon_file(const std::string& identifier) {
  namespace fs = std::filesystem;
  // Callers in this process would otherwise write the same .tmp file at once.
  static std::mutex mu;
  std::lock_guard lock(mu);
  const std::string png = icon_png(kFileSize);
  if (png.empty()) return fail("icon: no image compiled in");
  auto data_home = app_config::data_home(app_config::process_env());
  if (!data_home) return fail("icon: " + data_home.error().text);
  const fs::path path = fs::path(*data_home) / "icons" / "hicolor" /
                        fmt::format("{0}x{0}", kFileSize) / "apps" / (identifier + ".png");
  {
    std::ifstream in(path, std::ios::binary);
    const std::string present{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // An unopened file leaves `in` false; an identical one is not written again.
    if (in && present == png) return path.string();
  }
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("icon: " + ec.message());
  // Next to the target, so the rename stays on one file system and readers see either the old icon
  // or the whole new one.
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    if (!out) return fail("icon: cannot write " + tmp.string());
  }
  fs::rename(tmp, path, ec);
  if (ec) return fail("icon: " + ec.message());
  return path.string();
}

}  // namespace torvane::platform::gtk
