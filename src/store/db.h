// The one SQLite connection, its schema steps, and the small statement layer every store uses.
//
// Every store function takes the open connection (the caller holds the connection lock) and plain
// values; it never locks, logs or emits. SQL texts are fixed or spliced only from fixed pieces of
// the program (column lists, table names); every value is bound as a positional parameter.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

// Early return from a function answering a Result: DB_TRY(expr) gives the value of a successful
// Result<T>, DB_CHECK(expr) tests a Result<void>.
#define DB_TRY(expr)                                                     \
  ({                                                                     \
    auto&& db_try_r_ = (expr);                                           \
    if (!db_try_r_) return tl::unexpected(std::move(db_try_r_).error()); \
    std::move(*db_try_r_);                                               \
  })
#define DB_CHECK(expr)                                                       \
  do {                                                                       \
    auto&& db_check_r_ = (expr);                                             \
    if (!db_check_r_) return tl::unexpected(std::move(db_check_r_).error()); \
  } while (0)

namespace torvane::db {

// Closes a connection; the statements it keeps prepared are finalized on the way (also when the
// connection is closed with sqlite3_close_v2 directly).
void close_connection(sqlite3* db);

struct Closer {
  void operator()(sqlite3* db) const { close_connection(db); }
};
using Handle = std::unique_ptr<sqlite3, Closer>;

// Opens (creating when missing) the database at `path` (a file name or a "file:" URI) read-write,
// without SQLite's own mutex, with extended result codes and a 5000 ms busy time-out, and runs the
// schema steps. On failure the connection is closed again and the first error is answered. A
// database named by a file name, its -wal and its -shm are readable by the owner only (0600).
Result<Handle> open_database(const std::string& path);

// Creates the application-data folder (and its missing parents) and makes it the owner's only
// (0700), also when it existed; the system's message on failure.
Result<void> create_private_folder(const std::string& dir);

// The schema steps of `open_database` on an open connection (idempotent).
Result<void> run_schema_steps(sqlite3* db);

// The friend-request table, its index and its added column; start-up runs it right after
// `open_database`.
Result<void> ensure_friend_requests_table(sqlite3* db);

// Adds `column` with `declaration` to `table` unless a column of exactly that name exists. All
// three are fixed texts of the program, never input.
Result<void> ensure_column(sqlite3* db, std::string_view table, std::string_view column,
                           std::string_view declaration);

// Puts every job left `running` by an earlier run back to `pending` (run time and attempts kept);
// answers the number of jobs changed.
Result<std::int64_t> recover_running_jobs(sqlite3* db);

// A database failure as a command's error text: "db: " followed by the library's message.
std::string db_error_text(const Error& error);

// Runs one or more statements without parameters.
Result<void> exec(sqlite3* db, const char* sql);

// The library's message for the connection's last failure.
Error last_error(sqlite3* db);

// Runs `body` (answering a Result) inside "BEGIN DEFERRED" ... "COMMIT". Any failure, the commit's
// included, rolls the whole transaction back before the failure is answered.
template <class F>
auto in_transaction(sqlite3* db, F&& body) -> decltype(body());

// Runs `body` (answering a Result) inside "BEGIN DEFERRED" ... "COMMIT" and commits what it did
// even when it fails part-way, so a walk keeps its earlier rows as it would one statement at a
// time, at the cost of one commit. The body's failure is answered after that commit; a failing
// commit rolls back and is answered.
template <class F>
auto in_one_commit(sqlite3* db, F&& body) -> decltype(body());

// A read transaction for as long as it lives: every statement run on `db` meanwhile reads the one
// state of the database that its first read found, whatever is committed in between, so an answer
// made of several statements shows one moment. Only reads may run in it. On a connection already
// inside a transaction, or when BEGIN fails, it does nothing and the statements run as they would
// without it.
class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite3* db);
  ~ReadTransaction();  // ends the transaction it began
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  sqlite3* m_db = nullptr;  // null when nothing was begun
};

// One prepared statement. Bind errors are kept and reported by the next step.
//
// A connection keeps the statements it has prepared: `prepare` hands out the kept statement of the
// same text when it is free (reset and unbound when the wrapper goes), and a fresh one otherwise.
class Stmt {
 public:
  static Result<Stmt> prepare(sqlite3* db, std::string_view sql);

  Stmt(Stmt&& other) noexcept
      : m_db(std::exchange(other.m_db, nullptr)),
        m_stmt(std::exchange(other.m_stmt, nullptr)),
        m_kept(std::exchange(other.m_kept, nullptr)),
        m_bind_failed(std::exchange(other.m_bind_failed, false)),
        m_bind_error(std::move(other.m_bind_error)) {}
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameters are numbered from 1 (?1 .. ?n). An absent optional binds NULL.
  Stmt& bind_int(int index, std::int64_t value);
  Stmt& bind_text(int index, std::string_view value);
  Stmt& bind_bool(int index, bool value);  // 1 or 0
  Stmt& bind_null(int index);
  Stmt& bind_opt_text(int index, const std::optional<std::string>& value);
  Stmt& bind_opt_int(int index, const std::optional<std::int64_t>& value);
  int parameter_count() const;

  // true: a row is ready; false: the statement is done.
  Result<bool> step();
  // Steps to the end; answers the number of rows changed.
  Result<std::int64_t> run();
  // Ready to run again; bindings cleared.
  void reset();

  // Strict column reads: a value of another storage type fails (nothing is coerced), and text must
  // be valid UTF-8. Columns are numbered from 0.
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> opt_text(int column) const;
  Result<std::int64_t> integer(int column) const;
  Result<std::optional<std::int64_t>> opt_integer(int column) const;
  Result<bool> flag(int column) const;  // an integer, non-zero is true
  // A text column holding a JSON array of strings; anything else reads as the empty list.
  Result<std::vector<std::string>> text_list(int column) const;

  sqlite3_stmt* get() const { return m_stmt; }

 private:
  Stmt(sqlite3* db, sqlite3_stmt* stmt, bool* kept) : m_db(db), m_stmt(stmt), m_kept(kept) {}
  void release();
  Error type_error(int column, const char* expected) const;
  void note_bind(int rc);

  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_stmt = nullptr;
  bool* m_kept = nullptr;  // the in-use flag of a kept statement
  bool m_bind_failed = false;
  std::string m_bind_error;
};

// Steps `st` to the end and maps every row with `map` (Result<T>(const Stmt&)); the first failure
// ends the read and no partial list is answered.
template <class F>
auto collect(Stmt& st, F&& map)
    -> Result<std::vector<typename std::decay_t<decltype(map(st))>::value_type>> {
  std::vector<typename std::decay_t<decltype(map(st))>::value_type> out;
  for (;;) {
    bool row = DB_TRY(st.step());
    if (!row) return out;
    out.push_back(DB_TRY(map(static_cast<const Stmt&>(st))));
  }
}

// Runs a statement that yields one row and reads its column 0 as an integer. No row is a failure.
Result<std::int64_t> query_int(Stmt& st);

// A JSON array of strings as compact text ("[]" when empty).
std::string write_text_list(const std::vector<std::string>& items);
// The reverse: anything but a JSON array of strings (surrounding JSON white space allowed) reads
// as the empty list.
std::vector<std::string> read_text_list(std::string_view text);

// ---------------------------------------------------------------- implementation of the template

template <class F>
auto in_transaction(sqlite3* db, F&& body) -> decltype(body()) {
  if (auto begun = exec(db, "BEGIN DEFERRED"); !begun) return tl::unexpected(begun.error());
  auto result = body();
  auto roll_back = [db] {
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  };
  if (!result) {
    roll_back();
    return result;
  }
  if (auto committed = exec(db, "COMMIT"); !committed) {
    roll_back();
    return tl::unexpected(committed.error());
  }
  return result;
}

template <class F>
auto in_one_commit(sqlite3* db, F&& body) -> decltype(body()) {
  if (auto begun = exec(db, "BEGIN DEFERRED"); !begun) return tl::unexpected(begun.error());
  auto result = body();
  if (sqlite3_get_autocommit(db)) return result;  // the library ended the transaction itself
  if (auto committed = exec(db, "COMMIT"); !committed) {
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (result) return tl::unexpected(committed.error());
  }
  return result;
}

}  // namespace torvane::db
