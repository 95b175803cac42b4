#include "page/app_state.h"

#include <sqlite3.h>

#include <algorithm>

#include "base/log.h"
#include "page/bridge.h"
#include "page/queue.h"
#include "platform/shell.h"

namespace torvane {

void ConnCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

namespace {

// A read-only connection on the file behind `main`, or null for an in-memory database or when the
// file cannot be opened again (then reads share the main connection).
ConnPtr open_reader(sqlite3* main) {
  if (!main) return nullptr;
  const char* file = sqlite3_db_filename(main, "main");
  if (!file || !*file) return nullptr;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file, &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  ConnPtr reader(raw);
  if (rc != SQLITE_OK) {
    log::get("")->warn("read connection: {}", raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    return nullptr;
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  return reader;
}

}  // namespace

AppState::AppState(ConnPtr connection)
    : m_conn(std::move(connection)), m_reader(open_reader(m_conn.get())) {}

DbLock AppState::read_db() {
  if (!m_reader) return lock_db();
  return DbLock(m_reader_mutex, m_reader.get());
}

AppState::Closed AppState::close_connections() {
  Closed held{std::unique_lock(m_conn_mutex), std::unique_lock(m_reader_mutex)};
  m_reader.reset();
  m_conn.reset();
  return held;
}

AppState::~AppState() = default;

void AppState::mark_reply_start(const std::string& account_id, std::int64_t at_ms) {
  std::lock_guard lock(m_reply_start_mutex);
  auto& at = m_reply_start[account_id];
  at = std::max(at, at_ms);
}

std::optional<std::int64_t> AppState::reply_start(const std::string& account_id) {
  std::lock_guard lock(m_reply_start_mutex);
  auto it = m_reply_start.find(account_id);
  if (it == m_reply_start.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------- Workers

Workers::~Workers() {
  {
    std::lock_guard lock(m_mu);
    m_stopping = true;
  }
  m_work.notify_all();
  for (auto& t : m_threads) t.join();
}

void Workers::submit(std::function<void()> task) {
  std::lock_guard lock(m_mu);
  m_queue.push_back(std::move(task));
  if (m_queue.size() > m_idle) {
    m_threads.emplace_back([this] { loop(); });
  } else {
    m_work.notify_one();
  }
}

void Workers::wait_idle() {
  std::unique_lock lock(m_mu);
  m_idle_cv.wait(lock, [this] { return m_queue.empty() && m_running == 0; });
}

bool Workers::idle_now() {
  std::lock_guard lock(m_mu);
  return m_queue.empty() && m_running == 0;
}

void Workers::loop() {
  std::unique_lock lock(m_mu);
  for (;;) {
    if (m_queue.empty()) {
      if (m_stopping) return;
      ++m_idle;
      m_work.wait(lock, [this] { return !m_queue.empty() || m_stopping; });
      --m_idle;
      continue;
    }
    auto task = std::move(m_queue.front());
    m_queue.pop_front();
    ++m_running;
    lock.unlock();
    task();
    task = nullptr;  // its captures go before the task counts as done
    lock.lock();
    --m_running;
    if (m_queue.empty() && m_running == 0) m_idle_cv.notify_all();
  }
}

// ---------------------------------------------------------------- Serial

Serial::Serial() : m_thread([this](std::stop_token stop) { loop(stop); }) {}

Serial::~Serial() {
  m_thread.request_stop();
  m_thread.join();
}

void Serial::submit(std::function<void()> task) {
  {
    std::lock_guard lock(m_mu);
    m_queue.push_back(std::move(task));
  }
  m_work.notify_one();
}

void Serial::wait_idle() {
  std::unique_lock lock(m_mu);
  m_idle_cv.wait(lock, [this] { return m_queue.empty() && !m_running; });
}

bool Serial::idle_now() {
  std::lock_guard lock(m_mu);
  return m_queue.empty() && !m_running;
}

void Serial::loop(std::stop_token stop) {
  std::unique_lock lock(m_mu);
  for (;;) {
    // A stop request ends the loop only once the queue is empty.
    if (!m_work.wait(lock, stop, [this] { return !m_queue.empty(); })) return;
    auto task = std::move(m_queue.front());
    m_queue.pop_front();
    m_running = true;
    lock.unlock();
    task();
    task = nullptr;  // its captures go before the task counts as done
    lock.lock();
    m_running = false;
    if (m_queue.empty()) m_idle_cv.notify_all();
  }
}

// ---------------------------------------------------------------- App

App::App(platform::Shell& shell) : m_shell(shell), m_main_thread(std::this_thread::get_id()) {}

App::~App() = default;

void App::manage(std::shared_ptr<AppState> state) { m_state = std::move(state); }

void App::run_in_order(Lane lane, std::function<void()> task) {
  switch (lane) {
    case Lane::kInterface:
      return m_interface_lane.submit(std::move(task));
    case Lane::kPages:
      return m_page_lane.submit(std::move(task));
    case Lane::kReads:
      return m_reads_lane.submit(std::move(task));
  }
}

void App::wait_idle() {
  // A lane's task may spawn a worker task and a worker task may order one: repeat until all rest.
  for (;;) {
    m_interface_lane.wait_idle();
    m_page_lane.wait_idle();
    m_reads_lane.wait_idle();
    m_workers.wait_idle();
    if (m_workers.idle_now() && m_interface_lane.idle_now() && m_page_lane.idle_now() &&
        m_reads_lane.idle_now()) {
      return;
    }
  }
}

}  // namespace torvane
