// One running instance per user: the first launch holds a lock file and listens on a Unix socket
// under $XDG_RUNTIME_DIR; a later launch asks it to show its window and ends. Whatever runtime
// folder a launch sees, one process at most works on a data folder: it holds a lock in the folder
// itself, and a launch that finds it held hands over through the socket that the holder named.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace torvane::platform::gtk {

class InstanceGuard {
 public:
  InstanceGuard(int lock_fd, int listen_fd, std::string socket_path);
  InstanceGuard(InstanceGuard&& other) noexcept;
  InstanceGuard& operator=(InstanceGuard&&) = delete;
  ~InstanceGuard();

  // Calls `on_second` on the GLib main loop for every later launch that reaches this one.
  void listen(std::function<void()> on_second);
  const std::string& socket_path() const { return m_socket_path; }

 private:
  int m_lock_fd;
  int m_listen_fd;
  std::string m_socket_path;
  unsigned m_source = 0;
  std::function<void()> m_on_second;
};

// The guard when this is the first instance; std::nullopt when a running instance was reached and
// asked to show itself (this launch should end with exit code 0).
Result<std::optional<InstanceGuard>> claim_instance(const std::string& identifier);

// The lock of a data folder, held until the process ends or runs another program.
class DataFolderLock {
 public:
  explicit DataFolderLock(int fd) : m_fd(fd) {}
  DataFolderLock(DataFolderLock&& other) noexcept;
  DataFolderLock& operator=(DataFolderLock&&) = delete;
  ~DataFolderLock();

 private:
  int m_fd;
};

// Takes the lock of data folder `dir` (an existing folder) and names `socket_path` in it, or, when
// another process holds it, asks that process to show its window through the socket it named:
// std::nullopt once it answered (this launch should end with exit code 0). A holder that cannot be
// reached, also after a moment in which it may let the lock go, is an error that says so.
Result<std::optional<DataFolderLock>> claim_data_folder(const std::string& dir,
                                                        const std::string& socket_path);

}  // namespace torvane::platform::gtk
