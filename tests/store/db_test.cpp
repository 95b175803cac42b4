/*
 * Exercises the SQLite layer on temporary files and in-memory databases: schema creation, upgrade
 * of old files, file permissions, strict column reads and rollback. The helpers prepare a
 * statement, step it and unwrap each Result with value(), which throws on an error, so a failed
 * query cannot pass for an empty answer. Tests whose data must outlive a connection use a file and
 * close the first handle by ending its scope before they open the file again. The others use
 * ":memory:", where each open starts with a new database.
 */
#include "store/db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace torvane::db {
namespace {

namespace fs = std::filesystem;

// A folder that exists as long as the object. Declare it before any database handle: locals are
// destroyed in reverse order, so the handle closes its files before the folder is removed.
struct TempDir {
  fs::path path;
  TempDir() {
    // The process id separates test programs running at once, and the object's address separates
    // two folders alive in one process.
    path = fs::temp_directory_path() /
           ("torvane-db-" + std::to_string(::getpid()) + "-" +
            std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    // A stack address can come round again in a later test, so a leftover folder of the same name
    // is emptied first. A missing path is no error for remove_all.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string file(const char* name) const { return (path / name).string(); }
};

std::vector<std::string> column_names(sqlite3* db, const std::string& table) {
  auto st = Stmt::prepare(db, "PRAGMA table_info(" + table + ")").value();
  std::vector<std::string> out;
  while (st.step().value()) out.push_back(st.text(1).value());
  return out;
}

// Everything the schema consists of: object definitions and the columns of every table.
std::string schema_dump(sqlite3* db) {
  // Sorting makes the text independent of the order in which objects were created, so two dumps
  // can be compared as plain strings.
  auto st =
      Stmt::prepare(db, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name").value();
  std::string out;
  while (st.step().value()) {
    // The sql field is NULL for the indexes SQLite makes by itself for PRIMARY KEY and UNIQUE. A
    // plain text() read would fail on those rows, so opt_text turns them into "".
    out += st.text(0).value() + " " + st.text(1).value() + " " +
           st.opt_text(2).value().value_or("") + "\n";
  }
  return out;
}

// Reads the first field of the first row and ignores further rows. The field must have text
// storage, so callers join numbers with || to turn them into text.
std::string one_text(sqlite3* db, const char* sql) {
  auto st = Stmt::prepare(db, sql).value();
  EXPECT_TRUE(st.step().value());
  return st.text(0).value();
}

// Unlike one_text there is no step here, because query_int advances the statement itself.
std::int64_t one_int(sqlite3* db, const char* sql) {
  auto st = Stmt::prepare(db, sql).value();
  return query_int(st).value();
}

using Names = std::vector<std::string>;

// Uses a real file because an in-memory database reports the journal mode "memory" and can never
// be in WAL mode.
TEST(Schema, FreshFileHasEveryTableInItsColumnOrderAndWal) {
  TempDir dir;
  auto db = open_database(dir.file("torvane.db")).value();
  ASSERT_TRUE(ensure_friend_requests_table(db.get()));
  EXPECT_EQ(one_text(db.get(), "PRAGMA journal_mode"), "wal");

  // The vectors are compared position by position, so a column added in the middle fails as surely
  // as a missing one. Order matters to statements without a column list, such as the INSERT INTO
  // kv VALUES used further down.
  const std::pair<const char*, Names> tables[] = {
      {"kv", {"key", "value"}},
      {"accounts", {"id", "name", "zalo_name", "status", "created_at", "last_seen", "avatar"}},
      {"contacts",
       {"account_id", "id", "kind", "name", "avatar", "source", "hidden", "raw", "updated_at",
        "pinned", "unread", "last_msg_at", "excluded"}},
      {"contact_tags", {"account_id", "contact_id", "tag"}},
      {"jobs",
       {"id", "account_id", "target_id", "target_name", "text", "run_at", "status", "result",
        "created_at", "images", "split_images", "batch_id", "sent_at", "via_group_id",
        "via_group_name", "sent_text", "error", "attempts", "phone"}},
      {"batches", {"id", "account_id", "name", "created_at"}},
      {"templates",
       {"id", "name", "text", "images", "split_images", "created_at", "updated_at", "account_id"}},
      {"auto_replies",
       {"id", "account_id", "keywords", "match_mode", "scope", "reply", "cooldown_secs", "enabled",
        "created_at", "updated_at"}},
      {"auto_reply_log",
       {"id", "account_id", "target_id", "target_name", "rule_id", "incoming", "reply", "error",
        "at"}},
      {"thread_notes", {"account_id", "target_id", "text", "updated_at"}},
      {"thread_autoreply",
       {"account_id", "target_id", "target_name", "mode", "source", "ref_id", "updated_at"}},
      {"friend_requests",
       {"id", "account_id", "uid", "name", "group_id", "group_name", "status", "message", "error",
        "created_at", "sent_at", "recalled_at", "updated_at", "phone"}},
  };
  for (const auto& [table, columns] : tables) {
    SCOPED_TRACE(table);
    EXPECT_EQ(column_names(db.get(), table), columns);
  }
  for (const char* index :
       {"contacts_kind", "jobs_status", "jobs_batch", "jobs_sent", "templates_account",
        "auto_replies_account", "auto_reply_log_account", "friend_requests_account"}) {
    SCOPED_TRACE(index);
    // The index name is an ordinary value in this query, so it can be bound, unlike the table name
    // in column_names.
    auto st = Stmt::prepare(db.get(), "SELECT COUNT(*) FROM sqlite_master WHERE name = ?1").value();
    st.bind_text(1, index);
    EXPECT_EQ(query_int(st).value(), 1);
  }
}

// The mask keeps the nine read, write and execute bits and drops set-id and sticky bits, which a
// folder may inherit from its parent.
fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

TEST(Privacy, DataFolderIsTheOwnersAndTheDatabaseFilesTooWhateverTheUmask) {
  TempDir dir;
  // With a mask such as 077 the system would strip the group and other bits by itself, and the
  // checks would pass whatever mode the store asked for.
  const mode_t old_mask = ::umask(0);  // the loosest start: nothing masked
  // Neither "share" nor "torvane" exists yet, so the call has to create the missing parent as
  // well.
  const fs::path fresh = dir.path / "share" / "torvane";
  EXPECT_TRUE(create_private_folder(fresh.string()));
  EXPECT_EQ(mode_of(fresh), fs::perms::owner_all);
  // A folder made wider by an earlier version is narrowed; a second call is no error.
  fs::permissions(fresh, fs::perms::all);
  EXPECT_TRUE(create_private_folder(fresh.string()));
  EXPECT_EQ(mode_of(fresh), fs::perms::owner_all);

  const fs::path db = fresh / "torvane.db";
  {
    auto handle = open_database(db.string()).value();
    ASSERT_TRUE(exec(handle.get(), "INSERT INTO kv(key, value) VALUES('k', 'v')"));
    // SQLite deletes the -wal and -shm files when the last connection closes, so their modes are
    // read while the handle is still open.
    for (const char* name : {"torvane.db", "torvane.db-wal", "torvane.db-shm"}) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(fs::exists(fresh / name));
      EXPECT_EQ(mode_of(fresh / name), fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  // Files left readable by others are narrowed at the next open.
  fs::permissions(db, fs::perms::all);
  // The handle is a temporary and closes at the end of this statement. The narrowed mode has to
  // stay on the file afterwards.
  EXPECT_TRUE(open_database(db.string()));
  EXPECT_EQ(mode_of(db), fs::perms::owner_read | fs::perms::owner_write);
  ::umask(old_mask);

  // A regular file stands where a parent folder is needed. The failure must come back as an error
  // value, not as an exception.
  std::ofstream(dir.path / "file") << "x";
  EXPECT_FALSE(create_private_folder((dir.path / "file" / "sub").string()));
}

TEST(Schema, SecondOpenChangesNothing) {
  TempDir dir;
  std::string first;
  {
    auto db = open_database(dir.file("torvane.db")).value();
    ASSERT_TRUE(ensure_friend_requests_table(db.get()));
    // This template already has an owner, so the upgrade step that hands over or drops owner-less
    // templates must pass it by. The count of 1 after the second open shows that it did.
    ASSERT_TRUE(
        exec(db.get(),
             "INSERT INTO accounts(id, name, status, created_at) VALUES('a', 'A', 'new', 1);"
             "INSERT INTO templates(id, name, text, created_at, updated_at, account_id)"
             " VALUES('t', 'T', 'x', 1, 1, 'a');"));
    // Taken after ensure_friend_requests_table, as is the second dump, so both cover the same
    // objects.
    first = schema_dump(db.get());
  }
  auto db = open_database(dir.file("torvane.db")).value();
  ASSERT_TRUE(ensure_friend_requests_table(db.get()));
  EXPECT_EQ(schema_dump(db.get()), first);
  EXPECT_EQ(one_int(db.get(), "SELECT COUNT(*) FROM templates"), 1);
  EXPECT_EQ(one_text(db.get(), "PRAGMA journal_mode"), "wal");
}

// A file as an earlier version wrote it: contacts, jobs and accounts without their later columns,
// templates without an owner.
constexpr const char* kLegacySchema =
    "CREATE TABLE accounts(id TEXT PRIMARY KEY, name TEXT NOT NULL, zalo_name TEXT,"
    " status TEXT NOT NULL, created_at INTEGER NOT NULL, last_seen INTEGER);"
    "CREATE TABLE contacts(account_id TEXT NOT NULL, id TEXT NOT NULL, kind TEXT NOT NULL,"
    " name TEXT NOT NULL, avatar TEXT, updated_at INTEGER NOT NULL, PRIMARY KEY(account_id, id));"
    "CREATE TABLE jobs(id TEXT PRIMARY KEY, account_id TEXT NOT NULL, target_id TEXT NOT NULL,"
    " target_name TEXT NOT NULL, text TEXT NOT NULL, run_at INTEGER NOT NULL,"
    " status TEXT NOT NULL, result TEXT, created_at INTEGER NOT NULL);"
    "CREATE TABLE templates(id TEXT PRIMARY KEY, name TEXT NOT NULL, text TEXT NOT NULL,"
    " images TEXT NOT NULL DEFAULT '[]', split_images INTEGER NOT NULL DEFAULT 0,"
    " created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
    "INSERT INTO contacts VALUES('a1', 'c1', 'friend', 'Lan', NULL, 50);"
    "INSERT INTO jobs VALUES('j1', 'a1', 'c1', 'Lan', 'hi', 100, 'pending', NULL, 90);"
    "INSERT INTO templates(id, name, text, created_at, updated_at) VALUES('t1', 'T', 'x', 1, 1);";

// Goes round open_database so that no schema step runs, and the file holds just what the test
// writes. sqlite3_open creates a missing file, and the returned Handle closes it at the end of the
// caller's scope.
Handle raw_open(const std::string& path) {
  sqlite3* raw = nullptr;
  sqlite3_open(path.c_str(), &raw);
  return Handle(raw);
}

TEST(Schema, LegacyFileUpgradesWithItsRowsIntact) {
  TempDir dir;
  {
    auto old = raw_open(dir.file("old.db"));
    ASSERT_TRUE(exec(old.get(), kLegacySchema));
    // The newer account (created_at 20) is inserted first. Picking the owner by row order would
    // give a2, while the smallest created_at, 10, gives a1.
    ASSERT_TRUE(exec(old.get(),
                     "INSERT INTO accounts VALUES('a2', 'B', NULL, 'new', 20, NULL);"
                     "INSERT INTO accounts VALUES('a1', 'A', NULL, 'new', 10, NULL);"));
  }
  auto db = open_database(dir.file("old.db")).value();
  // Added columns stand after the creation statement's, in the order of the steps.
  EXPECT_EQ(column_names(db.get(), "contacts"),
            (Names{"account_id", "id", "kind", "name", "avatar", "updated_at", "hidden", "source",
                   "raw", "pinned", "unread", "last_msg_at", "excluded"}));
  // The old jobs table has 9 columns and the upgrade adds 10, from images to phone.
  EXPECT_EQ(column_names(db.get(), "jobs").size(), 19u);
  EXPECT_EQ(column_names(db.get(), "accounts").back(), "avatar");

  // In SQL a NULL operand makes the whole || result NULL, so this also shows that the added
  // columns hold their defaults in rows written before the upgrade.
  EXPECT_EQ(one_text(db.get(), "SELECT name || '/' || hidden || '/' || excluded FROM contacts"),
            "Lan/0/0");
  EXPECT_EQ(one_text(db.get(), "SELECT text || '/' || images || '/' || attempts FROM jobs"),
            "hi/[]/0");
  // The owner-less template goes to the oldest account.
  EXPECT_EQ(one_text(db.get(), "SELECT account_id FROM templates WHERE id = 't1'"), "a1");
}

// The same old file with its accounts table left empty: template t1 has nobody to go to, so the
// upgrade deletes it.
TEST(Schema, LegacyTemplatesWithoutAnyAccountAreDropped) {
  TempDir dir;
  {
    auto old = raw_open(dir.file("old.db"));
    ASSERT_TRUE(exec(old.get(), kLegacySchema));
  }
  auto db = open_database(dir.file("old.db")).value();
  EXPECT_EQ(one_int(db.get(), "SELECT COUNT(*) FROM templates"), 0);
}

TEST(Schema, EnsureColumnKeepsAnExistingColumnAsDeclared) {
  auto db = open_database(":memory:").value();
  // The column already exists as TEXT. The call succeeds without applying the different
  // declaration given here, as the type read below shows.
  ASSERT_TRUE(ensure_column(db.get(), "accounts", "avatar", "INTEGER NOT NULL DEFAULT 7"));
  auto st = Stmt::prepare(db.get(),
                          "SELECT type FROM pragma_table_info('accounts') WHERE name = 'avatar'")
                .value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.text(0).value(), "TEXT");
  // A missing table is an error and is not mistaken for a table that merely lacks the column.
  EXPECT_FALSE(ensure_column(db.get(), "no_such_table", "x", "TEXT"));
}

TEST(Schema, RecoveryPutsRunningJobsBackWithTheirTimesAndAttempts) {
  auto db = open_database(":memory:").value();
  EXPECT_EQ(recover_running_jobs(db.get()).value(), 0);
  // Row r carries values that must survive (run_at 500, attempts 2) and one that must go (result
  // 'r0'). Row d is finished and must stay untouched, so the recovery counts 1.
  ASSERT_TRUE(exec(db.get(),
                   "INSERT INTO jobs(id, account_id, target_id, target_name, text, run_at, status,"
                   " result, created_at, attempts) VALUES"
                   " ('r', 'a', 't', 'T', 'x', 500, 'running', 'r0', 1, 2),"
                   " ('d', 'a', 't', 'T', 'x', 600, 'done', 'ok', 1, 0);"));
  EXPECT_EQ(recover_running_jobs(db.get()).value(), 1);
  // coalesce is needed because result is now NULL and would otherwise turn the whole joined string
  // into NULL.
  EXPECT_EQ(one_text(db.get(),
                     "SELECT status || '|' || run_at || '|' || attempts || '|' ||"
                     " coalesce(result, 'NULL') || '|' || error FROM jobs WHERE id = 'r'"),
            "pending|500|2|NULL|Gián đoạn khi app tắt, sẽ gửi lại");
  EXPECT_EQ(one_text(db.get(), "SELECT status || result FROM jobs WHERE id = 'd'"), "doneok");
}

// SQLite's own column functions convert silently: 'five' read as an integer gives 0, and 5.0 gives
// 5. These reads must refuse instead, so a wrongly typed value cannot pass for a real one.
TEST(Rows, ReadsConvertNoStorageType) {
  auto db = open_database(":memory:").value();
  // Field 5 has text storage but bad content: byte C3 opens a two-byte UTF-8 sequence and 28 is no
  // continuation byte.
  auto st =
      Stmt::prepare(db.get(), "SELECT 5, 'five', 5.0, NULL, x'41', CAST(x'c328' AS TEXT), 2, 0")
          .value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.integer(0).value(), 5);
  EXPECT_EQ(st.text(1).value(), "five");
  EXPECT_FALSE(st.integer(1));  // text in an integer column
  EXPECT_FALSE(st.text(0));     // integer in a text column
  EXPECT_FALSE(st.integer(2));  // a real number
  EXPECT_FALSE(st.integer(3));  // NULL where a value is required
  EXPECT_FALSE(st.text(3));
  // Two layers: the Result succeeds and the optional inside it is empty. The opt_ reads admit NULL
  // only; text in an integer field still fails below.
  EXPECT_EQ(st.opt_text(3).value(), std::nullopt);
  EXPECT_EQ(st.opt_integer(3).value(), std::nullopt);
  EXPECT_FALSE(st.opt_integer(1));
  EXPECT_FALSE(st.text(4));  // a blob
  EXPECT_FALSE(st.text(5));  // not UTF-8
  EXPECT_EQ(st.flag(6).value(), true);
  EXPECT_EQ(st.flag(7).value(), false);
  EXPECT_EQ(st.integer(1).error().text,
            "invalid column type text at index 1 ('five'), expected integer");
}

TEST(Rows, TextListsReadEmptyUnlessAnArrayOfStrings) {
  // One wrong element empties the whole list: ["a", 2] gives {} and not {"a"}. Text after the
  // closing bracket does the same, while blanks around the array are accepted.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"[]", {}},
      {"", {}},
      {"null", {}},
      {"[1]", {}},
      {"[\"a\", 2]", {}},
      {"{\"a\":1}", {}},
      {"[\"a\"] x", {}},
      {"not json", {}},
      {" [\"a\",\"b\"]\n", {"a", "b"}},
      {"[\"ảnh.png\",\"a\\\"b\"]", {"ảnh.png", "a\"b"}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_text_list(text), expected);
  }
  EXPECT_EQ(write_text_list({}), "[]");
  EXPECT_EQ(write_text_list({"a b", "c\"d"}), "[\"a b\",\"c\\\"d\"]");
}

TEST(Rows, CollectAnswersNoPartialList) {
  auto db = open_database(":memory:").value();
  // The first row reads as 1 and the second fails. Neither a list of just 1 nor one that skips to
  // 3 may come back.
  auto st = Stmt::prepare(db.get(), "SELECT 1 UNION ALL SELECT 'x' UNION ALL SELECT 3").value();
  auto read = collect(st, [](const Stmt& s) { return s.integer(0); });
  EXPECT_FALSE(read);
}

TEST(Transactions, AFailingCommitRollsEverythingBack) {
  auto db = open_database(":memory:").value();
  // foreign_keys has no effect inside an open transaction, so it is set beforehand. DEFERRED moves
  // the parent check from the INSERT to the COMMIT.
  ASSERT_TRUE(exec(db.get(),
                   "PRAGMA foreign_keys = ON;"
                   "CREATE TABLE parent(id TEXT PRIMARY KEY);"
                   "CREATE TABLE child(id TEXT, parent_id TEXT REFERENCES parent(id)"
                   " DEFERRABLE INITIALLY DEFERRED);"));
  // Both inserts succeed and the body returns 7, yet the commit fails over the missing parent, so
  // the 7 must not reach the caller.
  auto result = in_transaction(db.get(), [&]() -> Result<int> {
    DB_CHECK(exec(db.get(), "INSERT INTO kv VALUES('k', 'v')"));
    DB_CHECK(exec(db.get(), "INSERT INTO child VALUES('c', 'missing')"));
    return 7;
  });
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text.find("FOREIGN KEY"), std::string::npos);
  // SQLite leaves the transaction open when a deferred key makes COMMIT fail. Autocommit is on
  // again only because in_transaction rolled back after that failure.
  EXPECT_TRUE(sqlite3_get_autocommit(db.get()));
  EXPECT_EQ(one_int(db.get(), "SELECT COUNT(*) FROM kv"), 0);

  // Here the body itself fails, on the duplicate key. The first insert, which had succeeded, must
  // vanish with it.
  auto failed = in_transaction(db.get(), [&]() -> Result<int> {
    DB_CHECK(exec(db.get(), "INSERT INTO kv VALUES('k', 'v')"));
    DB_CHECK(exec(db.get(), "INSERT INTO kv VALUES('k', 'again')"));
    return 1;
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(db_error_text(failed.error()), "db: UNIQUE constraint failed: kv.key");
  EXPECT_EQ(one_int(db.get(), "SELECT COUNT(*) FROM kv"), 0);
}

TEST(Rows, BindErrorsSurfaceAtTheStep) {
  auto db = open_database(":memory:").value();
  auto st = Stmt::prepare(db.get(), "SELECT ?1").value();
  // The statement has one parameter, so index 2 is refused. The error is held back until step();
  // without that the query would run with ?1 unset and answer NULL.
  st.bind_text(2, "out of range");
  EXPECT_FALSE(st.step());
  EXPECT_FALSE(Stmt::prepare(db.get(), "SELEC 1"));
}

}  // namespace
}  // namespace torvane::db
