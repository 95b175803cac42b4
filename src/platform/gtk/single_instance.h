// One running instance per user: the first launch holds a lock file and listens on a Unix socket
// under $XDG_RUNTIME_DIR; a later launch asks it to show its window and ends.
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

}  // namespace torvane::platform::gtk
