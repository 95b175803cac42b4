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

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>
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

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(0, left));
}

// Waits until `fd` is ready for `events` or `deadline` has passed.
bool ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, ms_left(deadline));
    if (n == 1) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Connects the non-blocking socket `fd` to `addr` by `deadline`.
bool connect_by(int fd, const sockaddr_un& addr, Clock::time_point deadline) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) return false;
  if (!ready(fd, POLLOUT, deadline)) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// Sends the request and reads the answer on the non-blocking socket `fd` by `deadline`.
bool ask(int fd, Clock::time_point deadline) {
  std::string_view request(kRequest, sizeof kRequest - 1);
  while (!request.empty()) {
    const ssize_t n = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n > 0) {
      request.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!ready(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  std::string answer;
  while (answer.size() < sizeof kAnswer - 1) {
    char buf[8];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      answer.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!ready(fd, POLLIN, deadline)) return false;
    } else {
      return false;
    }
  }
  return answer.compare(0, sizeof kAnswer - 1, kAnswer) == 0;
}

// Asks the running instance to show its window; true once it has answered. Connecting, asking
// and waiting for the answer share one deadline: a running instance that is stopped (its queue of
// waiting connections full, so that a blocking connect would wait for ever) cannot hold a launch
// past it.
bool hand_over(const std::string& path) {
  sockaddr_un addr;
  if (path.empty() || !fill_address(addr, path)) return false;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // The first instance may hold the lock without listening yet, or its queue may be full for a
  // moment: retry until the deadline.
  while (Clock::now() < deadline) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    if (connect_by(fd, addr, deadline)) {
      const bool ok = ask(fd, deadline);
      close(fd);
      return ok;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(50, ms_left(deadline))));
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
          // The launch may have given up and gone while this instance was stopped.
          ssize_t n = send(client, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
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
      return fail(
          "Một phiên khác của ứng dụng đang chạy nhưng không trả lời. Hãy dùng cửa sổ đang mở, "
          "hoặc thoát phiên đó rồi mở lại.");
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
