// Window locks: one per account, held by the one task that drives the account's Zalo page.
//
// A lock serves its waiters first come, first served. Releasing hands the lock straight to the
// first waiter, so a task that only tries the lock (the background loops) never overtakes one that
// waits (a command the user started). Every take and release is reported through the busy hook.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "page/app_state.h"

namespace torvane::queue {

class WindowLock {
 public:
  // Waits in line until this caller holds the lock.
  void acquire();
  // Takes the lock only when it is free and nobody waits.
  bool try_acquire();
  // Gives the lock to the first waiter, or frees it.
  void release();
  bool held();
  // How many callers wait in line.
  std::size_t waiting();

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };
  std::mutex m_mu;
  bool m_held = false;
  std::deque<Waiter*> m_line;
};

// The held window lock of one account. Dropping it reports the account free and then releases the
// lock. Move-only; it may move between threads.
class WindowGuard {
 public:
  WindowGuard(std::string account_id, std::shared_ptr<WindowLock> lock,
              std::shared_ptr<const BusyHook> hook);
  WindowGuard(WindowGuard&& other) noexcept = default;
  WindowGuard& operator=(WindowGuard&& other) noexcept;
  WindowGuard(const WindowGuard&) = delete;
  WindowGuard& operator=(const WindowGuard&) = delete;
  ~WindowGuard();

  const std::string& account_id() const { return m_account_id; }

 private:
  void drop();

  std::string m_account_id;
  std::shared_ptr<WindowLock> m_lock;  // null once moved from
  std::shared_ptr<const BusyHook> m_hook;
};

// The account's lock, created on first use.
std::shared_ptr<WindowLock> window_lock_for(AppState& state, const std::string& account_id);

// Waits for the account's lock in arrival order, then reports it busy with `note`.
WindowGuard acquire_window(AppState& state, const std::string& account_id, const std::string& note);

// Reports an already held lock busy with `note` and wraps it.
WindowGuard new_window_guard(AppState& state, const std::string& account_id,
                             std::shared_ptr<WindowLock> held, const std::string& note);

// One try without waiting (the background loops): a guard when the lock was free and nobody
// waited; std::nullopt otherwise, and then nothing is reported.
std::optional<WindowGuard> try_window(AppState& state, const std::string& account_id,
                                      const std::string& note);

// Whether the account's lock is held right now. Never waits, never reports.
bool is_window_busy(AppState& state, const std::string& account_id);

// Installs the hook, replacing any earlier one. Guards keep the hook they were made with.
void set_busy_hook(AppState& state, BusyHook hook);

}  // namespace torvane::queue
