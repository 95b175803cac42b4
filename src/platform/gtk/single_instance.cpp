#include "platform/gtk/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace torvane::platform::gtk {

namespace {

constexpr char kRequest[] = "show\n";
constexpr char kAnswer[] = "ok\n";

std::string runtime_dir() {
  const char* dir = g_getenv("XDG_RUNTIME_DIR");
  if (dir != nullptr && *dir == '/' && g_file_test(dir, G_FILE_TEST_IS_DIR)) return dir;
  return g_get_user_runtime_dir();
}

bool fill_address(sockaddr_un& addr, const std::string& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Waits up to `ms` for `fd` to become readable.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// Asks the running instance to show its window; true once it has answered.
bool hand_over(const std::string& path) {
  sockaddr_un addr;
  if (path.empty() || !fill_address(addr, path)) return false;
  // The first instance may hold the lock without listening yet: retry for a moment.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      bool ok = write(fd, kRequest, sizeof kRequest - 1) == sizeof kRequest - 1;
      char buf[8] = {};
      ok = ok && readable(fd, 5000) && read(fd, buf, sizeof buf - 1) > 0 &&
           std::strncmp(buf, kAnswer, sizeof kAnswer - 1) == 0;
      close(fd);
      return ok;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Takes `fd`'s lock without waiting; false with errno set when it is not taken.
bool try_lock(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0; }

// The socket that the holder of a data folder's lock named, "" when it named none (yet).
std::string named_socket(int fd) {
  std::string text;
  char buf[512];
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
    if (text.size() > 4096) return "";
  }
  const auto end = text.find('\n');
  return end == std::string::npos ? "" : text.substr(0, end);
}

}  // namespace

InstanceGuard::InstanceGuard(int lock_fd, int listen_fd, std::string socket_path)
    : m_lock_fd(lock_fd), m_listen_fd(listen_fd), m_socket_path(std::move(socket_path)) {}

InstanceGuard::InstanceGuard(InstanceGuard&& other) noexcept
    : m_lock_fd(other.m_lock_fd),
      m_listen_fd(other.m_listen_fd),
      m_socket_path(std::move(other.m_socket_path)) {
  other.m_lock_fd = -1;
  other.m_listen_fd = -1;
}

InstanceGuard::~InstanceGuard() {
  if (m_source != 0) g_source_remove(m_source);
  if (m_listen_fd >= 0) {
    close(m_listen_fd);
    unlink(m_socket_path.c_str());
  }
  if (m_lock_fd >= 0) close(m_lock_fd);
}

void InstanceGuard::listen(std::function<void()> on_second) {
  m_on_second = std::move(on_second);
  m_source = g_unix_fd_add(
      m_listen_fd, G_IO_IN,
      +[](gint fd, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<InstanceGuard*>(data);
        int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return G_SOURCE_CONTINUE;
        char buf[16] = {};
        bool asked = readable(client, 1000) && read(client, buf, sizeof buf - 1) > 0 &&
                     std::strncmp(buf, kRequest, sizeof kRequest - 1) == 0;
        if (asked) {
          ssize_t n = write(client, kAnswer, sizeof kAnswer - 1);
          (void)n;
        }
        close(client);
        if (asked && self->m_on_second) self->m_on_second();
        return G_SOURCE_CONTINUE;
      },
      this);
}

Result<std::optional<InstanceGuard>> claim_instance(const std::string& identifier) {
  const std::string dir = runtime_dir();
  g_mkdir_with_parents(dir.c_str(), 0700);
  const std::string lock_path = fmt::format("{}/{}.lock", dir, identifier);
  const std::string socket_path = fmt::format("{}/{}.sock", dir, identifier);
  int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return fail(fmt::format("single instance: {}: {}", lock_path, strerror(errno)));
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(lock_fd);
    if (err != EWOULDBLOCK) {
      return fail(fmt::format("single instance: {}: {}", lock_path, strerror(err)));
    }
    if (!hand_over(socket_path)) {
      return fail("single instance: the running instance does not answer");
    }
    return std::optional<InstanceGuard>();
  }
  sockaddr_un addr;
  if (!fill_address(addr, socket_path)) {
    close(lock_fd);
    return fail(fmt::format("single instance: socket path too long: {}", socket_path));
  }
  unlink(socket_path.c_str());  // left by an instance that ended without cleaning up
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 8) != 0) {
    int err = errno;
    if (fd >= 0) close(fd);
    close(lock_fd);
    return fail(fmt::format("single instance: {}: {}", socket_path, strerror(err)));
  }
  chmod(socket_path.c_str(), 0600);
  return std::optional<InstanceGuard>(InstanceGuard(lock_fd, fd, socket_path));
}

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept : m_fd(other.m_fd) {
  other.m_fd = -1;
}

DataFolderLock::~DataFolderLock() {
  if (m_fd >= 0) close(m_fd);
}

Result<std::optional<DataFolderLock>> claim_data_folder(const std::string& dir,
                                                        const std::string& socket_path) {
  const std::string lock_path = dir + "/instance.lock";
  const int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("single instance: {}: {}", lock_path, strerror(errno)));
  // The holder is asked to show itself; one that does not answer may be on its way out, and its
  // lock is tried once more after the hand-over has waited.
  bool taken = try_lock(fd);
  if (!taken && errno == EWOULDBLOCK) {
    // A holder names its socket right after it took the lock.
    std::string holder = named_socket(fd);
    for (int i = 0; i < 20 && holder.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      holder = named_socket(fd);
    }
    if (hand_over(holder)) {
      close(fd);
      return std::optional<DataFolderLock>();
    }
    taken = try_lock(fd);
  }
  if (!taken) {
    const int err = errno;
    close(fd);
    if (err != EWOULDBLOCK) {
      return fail(fmt::format("single instance: {}: {}", lock_path, strerror(err)));
    }
    return fail(fmt::format(
        "Thư mục dữ liệu {} đang được một phiên khác dùng và phiên đó không trả lời. Hãy dùng "
        "cửa sổ đang mở, hoặc thoát phiên đó rồi mở lại.",
        dir));
  }
  const std::string named = socket_path + "\n";
  if (ftruncate(fd, 0) != 0 ||
      pwrite(fd, named.data(), named.size(), 0) != static_cast<ssize_t>(named.size())) {
    const int err = errno;
    close(fd);
    return fail(fmt::format("single instance: {}: {}", lock_path, strerror(err)));
  }
  return std::optional<DataFolderLock>(DataFolderLock(fd));
}

}  // namespace torvane::platform::gtk
