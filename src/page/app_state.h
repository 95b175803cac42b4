// The one application state and the application handle.
//
// `AppState` holds what every command, handler and task shares: the database connection behind its
// mutex, the pending page calls, the window locks, the busy hook, the stored viewport and the
// export flags. `App` is the handle that reaches the platform shell, the managed state and the
// worker pool on which asynchronous commands and background tasks run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;

namespace torvane {

namespace platform {
class Shell;
}
namespace queue {
class WindowLock;
}
namespace bridge {
class ReplySender;
}

// Where, in logical pixels of window `main`, the selected account's Zalo web view is shown.
struct Viewport {
  std::string account_id;
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  bool visible = false;
};

// Reports that an account's window lock was taken (busy, the holder's note) or released (not busy,
// empty note). Runs synchronously on the thread that takes or drops the lock.
using BusyHook =
    std::function<void(const std::string& account_id, bool busy, const std::string& note)>;

// Closes the connection when the state goes.
struct ConnCloser {
  void operator()(sqlite3* db) const;
};
using ConnPtr = std::unique_ptr<sqlite3, ConnCloser>;

// The held database lock; `get()` is the connection while it lives.
class DbLock {
 public:
  DbLock(std::mutex& mu, sqlite3* db) : m_lock(mu), m_db(db) {}
  sqlite3* get() const { return m_db; }
  operator sqlite3*() const { return m_db; }  // NOLINT: reads like the connection it guards

 private:
  std::unique_lock<std::mutex> m_lock;
  sqlite3* m_db;
};

struct AppState {
  explicit AppState(ConnPtr connection = nullptr);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();

  // Takes the database lock. Hold it for short synchronous steps only: never across a page call,
  // a window lock, a sleep, an event or an evaluation.
  DbLock lock_db() { return DbLock(m_conn_mutex, m_conn.get()); }
  // The lock and the connection apart, for bodies that take the lock themselves.
  std::mutex& db_mutex() { return m_conn_mutex; }
  sqlite3* db_unlocked() { return m_conn.get(); }

  // A lock for a short read-only step that must not wait for the writer: on a database file, a
  // second connection opened read-only on the same file, behind its own mutex, so a read runs
  // while the main connection is held or writes. Every statement outside an explicit transaction
  // reads the latest committed state (write-ahead log), so a read sees every write that was
  // committed before it started, in particular every write whose command was already answered;
  // it never sees a write still inside an open transaction. Without a second connection (an
  // in-memory database, or the file could not be opened again) it is `lock_db()`. Only reads may
  // run on it: it never creates or changes the schema.
  DbLock read_db();
  bool has_reader() const { return m_reader != nullptr; }

  // The way out of the process: takes the database lock and the read lock, waiting for the step
  // that holds either to end, then closes the read connection and last the main one, so that the
  // write-ahead log is folded back and the database file alone holds everything. The answer keeps
  // both locks: while it lives no command or task reaches a connection, and the process should end
  // before it goes (afterwards both connections are absent).
  struct Closed {
    std::unique_lock<std::mutex> conn;
    std::unique_lock<std::mutex> reader;
  };
  [[nodiscard]] Closed close_connections();

  // Page-call id to the sender that wakes the waiting call.
  std::mutex pending_mutex;
  std::map<std::string, std::unique_ptr<bridge::ReplySender>> pending_calls;

  // Account id to its window lock; an entry lives as long as the process.
  std::mutex window_locks_mutex;
  std::map<std::string, std::shared_ptr<queue::WindowLock>> window_locks;

  std::mutex busy_hook_mutex;
  std::shared_ptr<const BusyHook> busy_hook;

  std::mutex viewport_mutex;
  std::optional<Viewport> viewport;

  std::atomic<bool> export_cancel{false};
  std::atomic<bool> export_running{false};

  // Account id to the Unix time (ms) at which the account last began to take part in auto-reply:
  // its Zalo web view was created, or its switch (or one conversation's) was turned on. The
  // auto-reply loop answers no message of a conversation it has not seen yet that is older.
  void mark_reply_start(const std::string& account_id, std::int64_t at_ms);
  std::optional<std::int64_t> reply_start(const std::string& account_id);

 private:
  std::mutex m_reply_start_mutex;
  std::map<std::string, std::int64_t> m_reply_start;
  std::mutex m_conn_mutex;
  ConnPtr m_conn;
  std::mutex m_reader_mutex;
  ConnPtr m_reader;  // opened after the main connection has brought the schema up to date
};

// Threads for blocking tasks: a task never waits for a free thread (a new one starts when every
// thread is busy), so a task that waits for a page or a window lock delays no other task.
class Workers {
 public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers();  // runs what was submitted, then joins

  void submit(std::function<void()> task);
  // Blocks until no task is queued or running.
  void wait_idle();
  bool idle_now();

 private:
  void loop();

  std::mutex m_mu;
  std::condition_variable m_work;
  std::condition_variable m_idle_cv;
  std::deque<std::function<void()>> m_queue;
  std::size_t m_idle = 0;
  std::size_t m_running = 0;
  bool m_stopping = false;
  std::vector<std::thread> m_threads;
};

// One thread that runs its tasks one at a time, in the order they were submitted.
class Serial {
 public:
  Serial();
  Serial(const Serial&) = delete;
  Serial& operator=(const Serial&) = delete;
  ~Serial();  // runs what was submitted, then joins

  void submit(std::function<void()> task);
  // Blocks until no task is queued or running.
  void wait_idle();
  bool idle_now();

 private:
  void loop(std::stop_token stop);

  std::mutex m_mu;
  std::condition_variable_any m_work;
  std::condition_variable m_idle_cv;
  std::deque<std::function<void()>> m_queue;
  bool m_running = false;
  std::jthread m_thread;  // last: started once the rest exists
};

// Time as tasks see it; tests replace both to run long waits at once.
struct Clock {
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

// The application handle.
class App {
 public:
  // The thread that constructs the handle counts as the main thread until `set_main_thread`.
  explicit App(platform::Shell& shell);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();  // waits for the tasks still running

  platform::Shell& shell() const { return m_shell; }

  // Registers the state; commands that need it answer an error until then.
  void manage(std::shared_ptr<AppState> state);
  // The managed state, or null before `manage`.
  AppState* state() const { return m_state.get(); }

  // Runs `task` on a worker thread.
  void spawn(std::function<void()> task) { m_workers.submit(std::move(task)); }
  // Runs `task` after every task handed in before it on the same lane, never on the main thread:
  // one lane for the interface's synchronous commands, one for what the Zalo pages send, so that
  // a long interface command never holds up page events and call answers, and one for the short
  // reads the interface polls, so that they never wait behind a long command.
  enum class Lane { kInterface, kPages, kReads };
  void run_in_order(Lane lane, std::function<void()> task);
  // Blocks until every spawned or ordered task has ended (the command runner and tests).
  void wait_idle();

  void set_main_thread(std::thread::id id) { m_main_thread = id; }
  bool on_main_thread() const { return std::this_thread::get_id() == m_main_thread; }

  // The bridge script installed in every Zalo web view.
  std::string page_script;
  Clock clock;

 private:
  platform::Shell& m_shell;
  std::shared_ptr<AppState> m_state;
  std::atomic<std::thread::id> m_main_thread;
  Workers m_workers;
  // Last: drained and joined first, while the workers they may hand tasks to still run.
  Serial m_interface_lane;
  Serial m_page_lane;
  Serial m_reads_lane;
};

}  // namespace torvane
