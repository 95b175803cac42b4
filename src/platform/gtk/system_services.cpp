#include "platform/gtk/system_services.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "app/desktop.h"
#include "base/app_config.h"
#include "base/log.h"
#include "platform/gtk/app_icon.h"

namespace torvane::platform::gtk {

namespace {

std::string take_error(GError* error) {
  std::string text =
      error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Whether the notification server reads markup in bodies; asked for each notice, since another
// server may have taken over.
bool server_reads_markup() {
  GList* caps = notify_get_server_caps();
  bool found = false;
  for (GList* c = caps; c != nullptr; c = c->next) {
    if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) found = true;
  }
  g_list_free_full(caps, g_free);
  return found;
}

}  // namespace

// ---- notifications

Notifier::~Notifier() {
  if (m_thread.joinable()) {
    m_thread.request_stop();
    m_cv.notify_all();
    m_thread.join();
  }
}

void Notifier::show(std::string title, std::string body) {
  std::lock_guard lock(m_mu);
  m_queue.emplace_back(std::move(title), std::move(body));
  if (!m_thread.joinable()) {
    m_thread = std::jthread([this](std::stop_token stop) { loop(stop); });
  }
  m_cv.notify_all();
}

void Notifier::loop(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "notify");
  bool ready = notify_init(m_app_name.c_str());
  auto icon = install_icon_file(m_identifier);
  if (!icon) log::get("desktop")->warn("notification icon: {}", icon.error().text);
  const std::string icon_path = icon ? *icon : "";
  while (true) {
    std::pair<std::string, std::string> next;
    {
      std::unique_lock lock(m_mu);
      if (!m_cv.wait(lock, stop, [&] { return !m_queue.empty(); })) break;
      next = std::move(m_queue.front());
      m_queue.pop_front();
    }
    if (!ready) ready = notify_init(m_app_name.c_str());
    if (!ready) {
      log::get("desktop")->warn("notification: {}", "the notification service is unavailable");
      continue;
    }
    if (server_reads_markup()) next.second = desktop::notification_markup(next.second);
    NotifyNotification* n = notify_notification_new(
        next.first.c_str(), next.second.c_str(), icon_path.empty() ? nullptr : icon_path.c_str());
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
      log::get("desktop")->warn("notification: {}", take_error(error));
    }
    g_object_unref(n);
  }
  if (ready) notify_uninit();
}

// ---- keep-awake

SleepInhibitor::~SleepInhibitor() {
  std::lock_guard lock(m_mu);
  if (m_fd >= 0) close(m_fd);
}

bool SleepInhibitor::held() const {
  std::lock_guard lock(m_mu);
  return m_fd >= 0;
}

void SleepInhibitor::set(bool awake) {
  std::lock_guard lock(m_mu);
  if (!awake) {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    return;
  }
  if (m_fd >= 0) return;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) {
    if (!m_reported)
      log::get("desktop")->warn("keep awake unavailable: {}", take_error(error));
    else
      g_clear_error(&error);
    m_reported = true;
    return;
  }
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "Inhibit",
      g_variant_new("(ssss)", "idle:sleep", m_who.c_str(), "Tin nhắn đang chờ gửi", "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    if (!m_reported)
      log::get("desktop")->warn("keep awake unavailable: {}", take_error(error));
    else
      g_clear_error(&error);
    m_reported = true;
    return;
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  m_fd = fds != nullptr ? g_unix_fd_list_get(fds, index, nullptr) : -1;
  if (fds != nullptr) g_object_unref(fds);
}

// ---- autostart

Result<std::string> autostart_path(const std::string& identifier) {
  auto config = app_config::config_home(app_config::process_env());
  if (!config) return tl::unexpected(config.error());
  return *config + "/autostart/" + identifier + ".desktop";
}

namespace {

using desktop::exec_value;

}  // namespace

Result<void> write_autostart(const std::string& identifier, const std::string& product_name,
                             const std::string& program, bool enabled) {
  namespace fs = std::filesystem;
  auto entry = autostart_path(identifier);
  if (!entry) return fail("autostart: " + entry.error().text);
  const fs::path path = *entry;
  std::error_code ec;
  if (!enabled) {
    fs::remove(path, ec);
    if (ec) return fail("autostart: " + ec.message());
    return {};
  }
  if (program.empty()) return fail("autostart: the program's path is unknown");
  // An entry without its icon still starts the program.
  auto icon = install_icon_file(identifier);
  if (!icon) log::get("desktop")->warn("autostart icon: {}", icon.error().text);
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("autostart: " + ec.message());
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << "[Desktop Entry]\nType=Application\nName=" << product_name
        << "\nExec=" << exec_value(program) << "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    if (icon) out << "Icon=" << *icon << "\n";
    if (!out) return fail("autostart: cannot write " + tmp.string());
  }
  fs::rename(tmp, path, ec);
  if (ec) return fail("autostart: " + ec.message());
  return {};
}

bool autostart_present(const std::string& identifier) {
  auto entry = autostart_path(identifier);
  std::error_code ec;
  return entry && std::filesystem::is_regular_file(*entry, ec);
}

// ---- opener

namespace {

// A failed launch of a local file or folder in the user's words: no program on this machine opens
// that kind of item, or GIO's own reason after the item's path. Frees `error`.
std::string launch_failure(GError* error, const std::string& path, bool folder) {
  const char* kind = folder ? "thư mục" : "tệp";
  std::string text =
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED)
          ? fmt::format("Không có chương trình nào trên máy này mở được {}: {}", kind, path)
          : fmt::format("Không mở được {} {} ({})", kind, path,
                        error != nullptr ? error->message : "unknown error");
  g_clear_error(&error);
  return text;
}

// Launches the default application of the local file or folder at `path`.
Result<void> launch_local(const std::string& path, bool folder) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  GError* error = nullptr;
  const bool launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (!launched) return fail(launch_failure(error, path, folder));
  return {};
}

}  // namespace

Result<void> launch_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    return fail(take_error(error));
  }
  return {};
}

Result<void> launch_path(const std::string& path) {
  if (path.empty()) return fail("empty path");
  return launch_local(path, false);
}

Result<void> show_item(const std::string& path) {
  if (path.empty()) return fail("empty path");
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  GFile* parent = g_file_get_parent(file);
  g_object_unref(file);
  GError* error = nullptr;
  bool shown = false;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    const char* uris[] = {uri, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_clear_error(&error);
    if (reply != nullptr) {
      g_variant_unref(reply);
      shown = true;
    }
    g_object_unref(bus);
  }
  g_free(uri);
  Result<void> r;
  if (!shown) {
    if (parent == nullptr) {
      r = fail("no folder to show");
    } else {
      char* folder = g_file_get_path(parent);
      r = launch_local(folder != nullptr ? folder : "", true);
      g_free(folder);
    }
  }
  if (parent != nullptr) g_object_unref(parent);
  return r;
}

}  // namespace torvane::platform::gtk
