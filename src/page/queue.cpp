/*
 * Serialises the work on each account's page. A caller looks up the account's shared lock in
 * AppState, takes it, and gets a guard that frees it on destruction. The map's mutex is let go
 * before anyone waits for a lock, so one busy account does not hold up the others. The guard
 * reports busy once the lock is held and reports free just before it is released, both to the same
 * hook.
 */
#include "page/queue.h"

#include <utility>

namespace torvane::queue {

void WindowLock::acquire() {
  std::unique_lock lock(m_mu);
  if (!m_held && m_line.empty()) {
    m_held = true;
    return;
  }
  // The line stores only the address of this stack object. The frame cannot end before release()
  // has taken that address out and set granted.
  Waiter me;
  m_line.push_back(&me);
  me.cv.wait(lock, [&] { return me.granted; });
}

bool WindowLock::try_acquire() {
  std::lock_guard lock(m_mu);
  if (m_held || !m_line.empty()) return false;
  m_held = true;
  return true;
}

void WindowLock::release() {
  std::lock_guard lock(m_mu);
  if (m_line.empty()) {
    m_held = false;
    return;
  }
  Waiter* next = m_line.front();
  m_line.pop_front();
  next->granted = true;  // the lock stays held: it passes to `next`
  // Notify while m_mu is held: the woken thread needs m_mu to leave acquire(), so `next` cannot be
  // destroyed during this call.
  next->cv.notify_one();
}

bool WindowLock::held() {
  std::lock_guard lock(m_mu);
  return m_held;
}

std::size_t WindowLock::waiting() {
  std::lock_guard lock(m_mu);
  return m_line.size();
}

WindowGuard::WindowGuard(std::string account_id, std::shared_ptr<WindowLock> lock,
                         std::shared_ptr<const BusyHook> hook)
    : m_account_id(std::move(account_id)), m_lock(std::move(lock)), m_hook(std::move(hook)) {}

WindowGuard& WindowGuard::operator=(WindowGuard&& other) noexcept {
  if (this != &other) {
    drop();
    m_account_id = std::move(other.m_account_id);
    m_lock = std::move(other.m_lock);
    m_hook = std::move(other.m_hook);
  }
  return *this;
}

WindowGuard::~WindowGuard() { drop(); }

void WindowGuard::drop() {
  // A moved-from or already dropped guard has no lock, so dropping it again does nothing.
  if (!m_lock) return;
  // The free report comes before the next holder's busy report.
  if (m_hook && *m_hook) (*m_hook)(m_account_id, false, std::string());
  m_lock->release();
  m_lock.reset();
  m_hook.reset();
}

std::shared_ptr<WindowLock> window_lock_for(AppState& state, const std::string& account_id) {
  std::lock_guard lock(state.window_locks_mutex);
  auto& entry = state.window_locks[account_id];
  if (!entry) entry = std::make_shared<WindowLock>();
  return entry;
}

WindowGuard new_window_guard(AppState& state, const std::string& account_id,
                             std::shared_ptr<WindowLock> held, const std::string& note) {
  std::shared_ptr<const BusyHook> hook;
  {
    std::lock_guard lock(state.busy_hook_mutex);
    // Copy the pointer and call the hook outside the mutex, so a slow hook does not block
    // set_busy_hook().
    hook = state.busy_hook;
  }
  if (hook && *hook) (*hook)(account_id, true, note);
  return WindowGuard(account_id, std::move(held), std::move(hook));
}

WindowGuard acquire_window(AppState& state, const std::string& account_id,
                           const std::string& note) {
  auto lock = window_lock_for(state, account_id);
  lock->acquire();
  return new_window_guard(state, account_id, std::move(lock), note);
}

std::optional<WindowGuard> try_window(AppState& state, const std::string& account_id,
                                      const std::string& note) {
  auto lock = window_lock_for(state, account_id);
  if (!lock->try_acquire()) return std::nullopt;
  return new_window_guard(state, account_id, std::move(lock), note);
}

bool is_window_busy(AppState& state, const std::string& account_id) {
  auto lock = window_lock_for(state, account_id);
  if (!lock->try_acquire()) return true;
  // Someone may have queued during this brief hold; release() then hands the lock over to them.
  lock->release();
  return false;
}

void set_busy_hook(AppState& state, BusyHook hook) {
  auto shared = std::make_shared<const BusyHook>(std::move(hook));
  std::lock_guard lock(state.busy_hook_mutex);
  state.busy_hook = std::move(shared);
}

}  // namespace torvane::queue
