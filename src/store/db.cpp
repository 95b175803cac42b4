#include "store/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "base/json.h"
#include "base/text.h"

namespace torvane::db {

namespace {

// Schema, in order; each step is one batch or one added column. The batches run without a
// surrounding transaction: a failure stops the sequence and the next start completes it.
struct Step {
  const char* batch = nullptr;  // or, when null, the column below
  const char* table = nullptr;
  const char* column = nullptr;
  const char* declaration = nullptr;
};

constexpr Step batch(const char* sql) { return Step{sql, nullptr, nullptr, nullptr}; }
constexpr Step column(const char* table, const char* name, const char* declaration) {
  return Step{nullptr, table, name, declaration};
}

constexpr std::array kSchemaSteps = {
    batch("PRAGMA journal_mode=WAL;"
          "CREATE TABLE IF NOT EXISTS kv(key TEXT PRIMARY KEY, value TEXT NOT NULL);"),
    batch("CREATE TABLE IF NOT EXISTS accounts("
          "id TEXT PRIMARY KEY, name TEXT NOT NULL, zalo_name TEXT, status TEXT NOT NULL,"
          " created_at INTEGER NOT NULL, last_seen INTEGER);"
          "CREATE TABLE IF NOT EXISTS contacts("
          "account_id TEXT NOT NULL, id TEXT NOT NULL, kind TEXT NOT NULL, name TEXT NOT NULL,"
          " avatar TEXT, source TEXT, hidden INTEGER NOT NULL DEFAULT 0, raw TEXT,"
          " updated_at INTEGER NOT NULL, PRIMARY KEY(account_id, id));"
          "CREATE INDEX IF NOT EXISTS contacts_kind ON contacts(account_id, kind);"
          "CREATE TABLE IF NOT EXISTS jobs("
          "id TEXT PRIMARY KEY, account_id TEXT NOT NULL, target_id TEXT NOT NULL,"
          " target_name TEXT NOT NULL, text TEXT NOT NULL, run_at INTEGER NOT NULL,"
          " status TEXT NOT NULL, result TEXT, created_at INTEGER NOT NULL,"
          " images TEXT NOT NULL DEFAULT '[]', split_images INTEGER NOT NULL DEFAULT 0);"
          "CREATE INDEX IF NOT EXISTS jobs_status ON jobs(status, run_at);"
          "CREATE TABLE IF NOT EXISTS batches("
          "id TEXT PRIMARY KEY, account_id TEXT NOT NULL, name TEXT NOT NULL,"
          " created_at INTEGER NOT NULL);"
          "CREATE TABLE IF NOT EXISTS templates("
          "id TEXT PRIMARY KEY, name TEXT NOT NULL, text TEXT NOT NULL,"
          " images TEXT NOT NULL DEFAULT '[]', split_images INTEGER NOT NULL DEFAULT 0,"
          " created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"),
    column("contacts", "hidden", "INTEGER NOT NULL DEFAULT 0"),
    column("contacts", "source", "TEXT"),
    column("contacts", "raw", "TEXT"),
    column("contacts", "pinned", "INTEGER NOT NULL DEFAULT 0"),
    column("contacts", "unread", "INTEGER NOT NULL DEFAULT 0"),
    column("contacts", "last_msg_at", "INTEGER"),
    column("accounts", "avatar", "TEXT"),
    column("contacts", "excluded", "INTEGER NOT NULL DEFAULT 0"),
    batch("CREATE TABLE IF NOT EXISTS contact_tags("
          "account_id TEXT NOT NULL, contact_id TEXT NOT NULL, tag TEXT NOT NULL,"
          " PRIMARY KEY(account_id, contact_id, tag));"),
    batch("CREATE TABLE IF NOT EXISTS auto_replies("
          "id TEXT PRIMARY KEY, account_id TEXT NOT NULL, keywords TEXT NOT NULL,"
          " match_mode TEXT NOT NULL DEFAULT 'contains', scope TEXT NOT NULL DEFAULT 'all',"
          " reply TEXT NOT NULL, cooldown_secs INTEGER NOT NULL DEFAULT 0,"
          " enabled INTEGER NOT NULL DEFAULT 1, created_at INTEGER NOT NULL,"
          " updated_at INTEGER NOT NULL);"
          "CREATE INDEX IF NOT EXISTS auto_replies_account ON auto_replies(account_id, created_at);"
          "CREATE TABLE IF NOT EXISTS auto_reply_log("
          "id INTEGER PRIMARY KEY AUTOINCREMENT, account_id TEXT NOT NULL,"
          " target_id TEXT NOT NULL, target_name TEXT NOT NULL, rule_id TEXT NOT NULL,"
          " incoming TEXT NOT NULL, reply TEXT NOT NULL, error TEXT, at INTEGER NOT NULL);"
          "CREATE INDEX IF NOT EXISTS auto_reply_log_account ON auto_reply_log(account_id, at);"),
    batch("CREATE TABLE IF NOT EXISTS thread_notes("
          "account_id TEXT NOT NULL, target_id TEXT NOT NULL, text TEXT NOT NULL,"
          " updated_at INTEGER NOT NULL, PRIMARY KEY(account_id, target_id));"
          "CREATE TABLE IF NOT EXISTS thread_autoreply("
          "account_id TEXT NOT NULL, target_id TEXT NOT NULL,"
          " target_name TEXT NOT NULL DEFAULT '', mode TEXT NOT NULL,"
          " source TEXT NOT NULL DEFAULT '', ref_id TEXT NOT NULL DEFAULT '',"
          " updated_at INTEGER NOT NULL, PRIMARY KEY(account_id, target_id));"),
    column("templates", "account_id", "TEXT"),
    // Templates written before accounts existed go to the oldest account, or away.
    batch("UPDATE templates SET account_id = (SELECT id FROM accounts ORDER BY created_at LIMIT 1)"
          " WHERE account_id IS NULL;"
          "DELETE FROM templates WHERE account_id IS NULL;"
          "CREATE INDEX IF NOT EXISTS templates_account ON templates(account_id);"),
    column("jobs", "images", "TEXT NOT NULL DEFAULT '[]'"),
    column("jobs", "split_images", "INTEGER NOT NULL DEFAULT 0"),
    column("jobs", "batch_id", "TEXT"),
    column("jobs", "sent_at", "INTEGER"),
    column("jobs", "via_group_id", "TEXT"),
    column("jobs", "via_group_name", "TEXT"),
    column("jobs", "sent_text", "TEXT"),
    column("jobs", "error", "TEXT"),
    column("jobs", "attempts", "INTEGER NOT NULL DEFAULT 0"),
    column("jobs", "phone", "TEXT"),
    batch("CREATE INDEX IF NOT EXISTS jobs_batch ON jobs(batch_id);"
          "CREATE INDEX IF NOT EXISTS jobs_sent ON jobs(account_id, sent_at);"),
    // The scheduler's per-account choice of the earliest due job (phone and other jobs apart).
    batch("CREATE INDEX IF NOT EXISTS jobs_due"
          " ON jobs(status, account_id, (phone IS NOT NULL), run_at);"),
    // The job and batch lists, newest first, whole or of one account or one batch. The job
    // indexes are partial on a condition that only the lists state (every row meets it), so the
    // planner never takes them for the scheduler's and the counters' queries.
    batch("CREATE INDEX IF NOT EXISTS jobs_list ON jobs(run_at, created_at)"
          " WHERE created_at IS NOT NULL;"
          "CREATE INDEX IF NOT EXISTS jobs_account_list ON jobs(account_id, run_at, created_at)"
          " WHERE created_at IS NOT NULL;"
          "CREATE INDEX IF NOT EXISTS jobs_batch_list ON jobs(batch_id, run_at, created_at)"
          " WHERE created_at IS NOT NULL;"
          "CREATE INDEX IF NOT EXISTS batches_list ON batches(created_at);"
          "CREATE INDEX IF NOT EXISTS batches_account_list ON batches(account_id, created_at);"),
};

Result<void> run_step(sqlite3* db, const Step& step) {
  if (step.batch) return exec(db, step.batch);
  return ensure_column(db, step.table, step.column, step.declaration);
}

const char* storage_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}

// Statements kept per connection, each with its in-use flag.
struct Kept {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};
constexpr std::size_t kKeptPerConnection = 128;
std::mutex g_kept_mutex;
std::unordered_map<sqlite3*, std::unordered_map<std::string, Kept>> g_kept;

// Whoever closes a connection, its kept statements are finalized first, so that it closes at once
// instead of lingering as a zombie.
int finalize_kept_on_close(unsigned event, void*, void* connection, void*) {
  if (event != SQLITE_TRACE_CLOSE) return 0;
  std::lock_guard lock(g_kept_mutex);
  if (auto found = g_kept.find(static_cast<sqlite3*>(connection)); found != g_kept.end()) {
    for (auto& [sql, kept] : found->second) sqlite3_finalize(kept.stmt);
    g_kept.erase(found);
  }
  return 0;
}

}  // namespace

void close_connection(sqlite3* db) { sqlite3_close_v2(db); }

Error last_error(sqlite3* db) { return Error{db ? sqlite3_errmsg(db) : "out of memory"}; }

std::string db_error_text(const Error& error) { return "db: " + error.text; }

Result<void> exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
  Error error{message ? message : sqlite3_errmsg(db)};
  sqlite3_free(message);
  return tl::unexpected(std::move(error));
}

ReadTransaction::ReadTransaction(sqlite3* db) {
  if (db == nullptr || !sqlite3_get_autocommit(db)) return;
  if (sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr) == SQLITE_OK) m_db = db;
}

ReadTransaction::~ReadTransaction() {
  if (m_db == nullptr || sqlite3_get_autocommit(m_db)) return;
  if (sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

namespace {

std::string system_text(int code) {
  return std::error_code(code, std::generic_category()).message();
}

// A path that names a file (not ":memory:", not a "file:" URI).
bool names_file(const std::string& path) {
  return !path.empty() && path != ":memory:" && !path.starts_with("file:");
}

// The database file exists and is the owner's only before SQLite opens it; SQLite gives the -wal
// and -shm files it makes the mode of the database file. Files left wider by an earlier version are
// narrowed too.
Result<void> make_owner_only(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("cannot open {}: {}", path, system_text(errno)));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
  ::close(fd);
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string side = path + suffix;
    if (::stat(side.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
      (void)::chmod(side.c_str(), 0600);
  }
  return {};
}

}  // namespace

Result<void> create_private_folder(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path path(dir);
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(system_text(errno));
  if (::chmod(dir.c_str(), 0700) != 0) return fail(system_text(errno));
  return {};
}

Result<Handle> open_database(const std::string& path) {
  if (names_file(path)) DB_CHECK(make_owner_only(path));
  sqlite3* raw = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Handle db(raw);
  if (rc != SQLITE_OK) return tl::unexpected(last_error(raw));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  DB_CHECK(run_schema_steps(raw));
  return db;
}

Result<void> run_schema_steps(sqlite3* db) {
  for (const Step& step : kSchemaSteps) DB_CHECK(run_step(db, step));
  return {};
}

Result<void> ensure_friend_requests_table(sqlite3* db) {
  DB_CHECK(exec(db,
                "CREATE TABLE IF NOT EXISTS friend_requests("
                "id TEXT PRIMARY KEY, account_id TEXT NOT NULL, uid TEXT NOT NULL,"
                " name TEXT NOT NULL, group_id TEXT NOT NULL, group_name TEXT NOT NULL,"
                " status TEXT NOT NULL DEFAULT 'queued', message TEXT, error TEXT,"
                " created_at INTEGER NOT NULL, sent_at INTEGER, recalled_at INTEGER,"
                " updated_at INTEGER NOT NULL, UNIQUE(account_id, uid));"
                "CREATE INDEX IF NOT EXISTS friend_requests_account"
                " ON friend_requests(account_id, status, created_at);"));
  return ensure_column(db, "friend_requests", "phone", "TEXT");
}

Result<void> ensure_column(sqlite3* db, std::string_view table, std::string_view column,
                           std::string_view declaration) {
  auto st = DB_TRY(Stmt::prepare(db, fmt::format("PRAGMA table_info({})", table)));
  for (;;) {
    auto row = st.step();
    if (!row || !*row) break;
    auto name = st.text(1);
    if (name && *name == column) return {};
  }
  const std::string alter =
      fmt::format("ALTER TABLE {} ADD COLUMN {} {};", table, column, declaration);
  return exec(db, alter.c_str());
}

Result<std::int64_t> recover_running_jobs(sqlite3* db) {
  auto st = DB_TRY(
      Stmt::prepare(db,
                    "UPDATE jobs SET status = 'pending', result = NULL,"
                    " error = 'Gián đoạn khi app tắt, sẽ gửi lại' WHERE status = 'running'"));
  return st.run();
}

// ------------------------------------------------------------------------------- statements

Result<Stmt> Stmt::prepare(sqlite3* db, std::string_view sql) {
  std::lock_guard lock(g_kept_mutex);
  auto [slot, first] = g_kept.try_emplace(db);
  if (first) sqlite3_trace_v2(db, SQLITE_TRACE_CLOSE, finalize_kept_on_close, nullptr);
  auto& kept = slot->second;
  const std::string key(sql);
  if (auto found = kept.find(key); found != kept.end() && !found->second.in_use) {
    found->second.in_use = true;
    return Stmt(db, found->second.stmt, &found->second.in_use);
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, nullptr) != SQLITE_OK) {
    return tl::unexpected(last_error(db));
  }
  if (stmt && kept.size() < kKeptPerConnection && !kept.contains(key)) {
    auto& entry = kept[key];
    entry = Kept{stmt, true};
    return Stmt(db, stmt, &entry.in_use);
  }
  return Stmt(db, stmt, nullptr);
}

void Stmt::release() {
  if (!m_stmt) return;
  if (m_kept) {
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
    std::lock_guard lock(g_kept_mutex);
    *m_kept = false;
  } else {
    sqlite3_finalize(m_stmt);
  }
  m_stmt = nullptr;
  m_kept = nullptr;
}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    release();
    m_db = std::exchange(other.m_db, nullptr);
    m_stmt = std::exchange(other.m_stmt, nullptr);
    m_kept = std::exchange(other.m_kept, nullptr);
    m_bind_failed = std::exchange(other.m_bind_failed, false);
    m_bind_error = std::move(other.m_bind_error);
  }
  return *this;
}

Stmt::~Stmt() { release(); }

void Stmt::note_bind(int rc) {
  if (rc != SQLITE_OK && !m_bind_failed) {
    m_bind_failed = true;
    m_bind_error = sqlite3_errmsg(m_db);
  }
}

Stmt& Stmt::bind_int(int index, std::int64_t value) {
  note_bind(sqlite3_bind_int64(m_stmt, index, value));
  return *this;
}

Stmt& Stmt::bind_text(int index, std::string_view value) {
  note_bind(sqlite3_bind_text64(m_stmt, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::bind_bool(int index, bool value) { return bind_int(index, value ? 1 : 0); }

Stmt& Stmt::bind_null(int index) {
  note_bind(sqlite3_bind_null(m_stmt, index));
  return *this;
}

Stmt& Stmt::bind_opt_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

Stmt& Stmt::bind_opt_int(int index, const std::optional<std::int64_t>& value) {
  return value ? bind_int(index, *value) : bind_null(index);
}

int Stmt::parameter_count() const { return sqlite3_bind_parameter_count(m_stmt); }

Result<bool> Stmt::step() {
  if (m_bind_failed) return fail(m_bind_error);
  const int rc = sqlite3_step(m_stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return tl::unexpected(last_error(m_db));
}

Result<std::int64_t> Stmt::run() {
  for (;;) {
    bool row = DB_TRY(step());
    if (!row) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(m_db));
}

void Stmt::reset() {
  sqlite3_reset(m_stmt);
  sqlite3_clear_bindings(m_stmt);
  m_bind_failed = false;
  m_bind_error.clear();
}

Error Stmt::type_error(int column, const char* expected) const {
  const char* name = sqlite3_column_name(m_stmt, column);
  return Error{fmt::format("invalid column type {} at index {} ({}), expected {}",
                           storage_name(sqlite3_column_type(m_stmt, column)), column,
                           name ? name : "?", expected)};
}

Result<std::string> Stmt::text(int column) const {
  if (sqlite3_column_type(m_stmt, column) != SQLITE_TEXT) {
    return tl::unexpected(type_error(column, "text"));
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
  std::string value(data ? data : "",
                    static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column)));
  if (!text::is_valid_utf8(value)) {
    const char* name = sqlite3_column_name(m_stmt, column);
    return fail(fmt::format("invalid UTF-8 text at index {} ({})", column, name ? name : "?"));
  }
  return value;
}

Result<std::optional<std::string>> Stmt::opt_text(int column) const {
  if (sqlite3_column_type(m_stmt, column) == SQLITE_NULL) return std::optional<std::string>();
  return text(column);
}

Result<std::int64_t> Stmt::integer(int column) const {
  if (sqlite3_column_type(m_stmt, column) != SQLITE_INTEGER) {
    return tl::unexpected(type_error(column, "integer"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(m_stmt, column));
}

Result<std::optional<std::int64_t>> Stmt::opt_integer(int column) const {
  if (sqlite3_column_type(m_stmt, column) == SQLITE_NULL) return std::optional<std::int64_t>();
  return integer(column);
}

Result<bool> Stmt::flag(int column) const {
  auto value = DB_TRY(integer(column));
  return value != 0;
}

Result<std::vector<std::string>> Stmt::text_list(int column) const {
  auto value = DB_TRY(text(column));
  return read_text_list(value);
}

Result<std::int64_t> query_int(Stmt& st) {
  bool row = DB_TRY(st.step());
  if (!row) return fail("query returned no rows");
  return st.integer(0);
}

// ------------------------------------------------------------------------------ text helpers

std::string write_text_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    json::write_string(out, items[i]);
  }
  out += ']';
  return out;
}

std::vector<std::string> read_text_list(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_array()) return {};
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const auto& item : *value) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace torvane::db
