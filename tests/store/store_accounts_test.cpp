/*
 * Checks the account queries against a real SQLite database held in memory. A fixture is built
 * anew for each test, so nothing carries over between them. The removal tests call fill to plant
 * rows and settings keys for an account, then delete_account_cascade, then count with rows_of and
 * keys_of what is left. A new per-account table or key prefix therefore also needs an entry in
 * fill and a change to the expected totals of 11 and 6.
 */
#include "store/store_accounts.h"

#include <gtest/gtest.h>

#include "base/timeutil.h"

namespace torvane::db {
namespace {

records::Account account(std::string id, std::int64_t created_at) {
  records::Account a;
  a.id = std::move(id);
  a.name = "Tài khoản " + a.id;
  a.status = "new";
  a.created_at = created_at;
  return a;
}

std::int64_t count(sqlite3* db, const std::string& sql) {
  auto st = Stmt::prepare(db, sql).value();
  return query_int(st).value();
}

// friend_requests is created by a separate call after opening, and fill inserts into that table,
// so SetUp has to create it before a test body runs.
struct AccountsStore : ::testing::Test {
  Handle db = open_database(":memory:").value();
  void SetUp() override { ASSERT_TRUE(ensure_friend_requests_table(db.get())); }
};

TEST_F(AccountsStore, InsertsReadsAndListsOldestFirst) {
  EXPECT_TRUE(select_accounts(db.get()).value().empty());
  EXPECT_EQ(select_account(db.get(), "x").value(), std::nullopt);

  // The newer account goes in first; a list in insertion order would give b, a and fail the checks
  // below.
  auto b = account("b", 20);
  b.zalo_name = "Zalo B";
  b.last_seen = 25;
  b.avatar = "https://a/b.jpg";
  ASSERT_EQ(insert_account(db.get(), b).value(), 1);
  ASSERT_EQ(insert_account(db.get(), account("a", 10)).value(), 1);

  auto all = select_accounts(db.get()).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "a");
  EXPECT_EQ(all[1].id, "b");
  auto got = select_account(db.get(), "b").value().value();
  EXPECT_EQ(codec::encode(got), codec::encode(b));
  EXPECT_EQ(all[0].zalo_name, std::nullopt);

  // A duplicate id fails and leaves the stored row as it was.
  auto dup = account("b", 99);
  EXPECT_FALSE(insert_account(db.get(), dup));
  EXPECT_EQ(select_account(db.get(), "b").value()->created_at, 20);
}

TEST_F(AccountsStore, StatusReportKeepsWhatItDoesNotCarry) {
  auto a = account("a", 10);
  a.zalo_name = "Lan";
  a.avatar = "av";
  ASSERT_TRUE(insert_account(db.get(), a));

  const auto before = timeutil::now_ts();
  EXPECT_EQ(update_account_status(db.get(), "a", "logged_in", std::nullopt, std::nullopt).value(),
            1);
  auto got = select_account(db.get(), "a").value().value();
  EXPECT_EQ(got.status, "logged_in");
  EXPECT_GE(got.last_seen.value(), before);
  EXPECT_EQ(got.zalo_name, "Lan");
  EXPECT_EQ(got.avatar, "av");

  // An empty string is a value and replaces the stored name, while nullopt in the call above left
  // it alone. Passing "" for an unknown name would wipe it.
  EXPECT_EQ(update_account_status(db.get(), "a", "logged_out", "", "new-av").value(), 1);
  got = select_account(db.get(), "a").value().value();
  EXPECT_EQ(got.zalo_name, "");
  EXPECT_EQ(got.avatar, "new-av");

  EXPECT_EQ(
      update_account_status(db.get(), "nobody", "logged_in", std::nullopt, std::nullopt).value(),
      0);
  EXPECT_EQ(rename_account(db.get(), "a", "Mới").value(), 1);
  EXPECT_EQ(select_account(db.get(), "a").value()->name, "Mới");
}

TEST_F(AccountsStore, OneBadRowFailsTheWholeList) {
  ASSERT_TRUE(insert_account(db.get(), account("a", 10)));
  // The rows hold, in turn, text and a fraction where an integer is expected, a blob as name, and
  // text whose single byte ff is not valid UTF-8.
  const char* bad_rows[] = {
      "INSERT INTO accounts(id, name, status, created_at) VALUES('b', 'B', 'new', 'soon')",
      "INSERT INTO accounts(id, name, status, created_at) VALUES('b', 'B', 'new', 2.5)",
      "INSERT INTO accounts(id, name, status, created_at) VALUES('b', x'41', 'new', 20)",
      "INSERT INTO accounts(id, name, status, created_at) VALUES('b', CAST(x'ff' AS TEXT), 'new', "
      "20)",
  };
  for (const char* sql : bad_rows) {
    SCOPED_TRACE(sql);
    ASSERT_TRUE(exec(db.get(), sql));
    EXPECT_FALSE(select_accounts(db.get()));
    EXPECT_FALSE(select_account(db.get(), "b"));
    // Each case reuses the id b, so the row must go before the next insert; the list then reads
    // again with just account a.
    ASSERT_TRUE(exec(db.get(), "DELETE FROM accounts WHERE id = 'b'"));
    EXPECT_EQ(select_accounts(db.get()).value().size(), 1u);
  }
}

// Puts one row of every per-account table and settings keys for `id`.
void fill(sqlite3* db, const std::string& id) {
  // The id is bound once and reused wherever ?1 stands, so account a1 gets a job called ja1. A
  // failed assertion leaves only this lambda, and the remaining inserts still run.
  auto ins = [&](const char* sql) {
    auto st = Stmt::prepare(db, sql).value();
    st.bind_text(1, id);
    ASSERT_TRUE(st.run()) << sql;
  };
  ins("INSERT INTO accounts(id, name, status, created_at) VALUES(?1, 'n', 'new', 1)");
  ins("INSERT INTO jobs(id, account_id, target_id, target_name, text, run_at, status, created_at)"
      " VALUES('j' || ?1, ?1, 't', 'T', 'x', 1, 'pending', 1)");
  // Without a column list the values must match the table's columns in number and order, so adding
  // a column to batches breaks this insert.
  ins("INSERT INTO batches VALUES('b' || ?1, ?1, 'B', 1)");
  ins("INSERT INTO contacts(account_id, id, kind, name, updated_at) VALUES(?1, 'c', 'friend', 'C', "
      "1)");
  ins("INSERT INTO contact_tags VALUES(?1, 'c', 'vip')");
  ins("INSERT INTO templates(id, name, text, created_at, updated_at, account_id)"
      " VALUES('t' || ?1, 'T', 'x', 1, 1, ?1)");
  ins("INSERT INTO auto_replies(id, account_id, keywords, reply, created_at, updated_at)"
      " VALUES('r' || ?1, ?1, 'k', 'r', 1, 1)");
  ins("INSERT INTO auto_reply_log(account_id, target_id, target_name, rule_id, incoming, reply, at)"
      " VALUES(?1, 't', 'T', 'r', 'i', 'o', 1)");
  ins("INSERT INTO friend_requests(id, account_id, uid, name, group_id, group_name, created_at,"
      " updated_at) VALUES('f' || ?1, ?1, 'u', 'U', 'g', 'G', 1, 1)");
  ins("INSERT INTO thread_notes VALUES(?1, 't', 'note', 1)");
  ins("INSERT INTO thread_autoreply(account_id, target_id, mode, updated_at) VALUES(?1, 't', 'on', "
      "1)");
  for (const char* key : {"daily_cap:", "hidden_pin:", "fr_enabled:", "templates_seeded:",
                          "auto_replies_seeded:", "contacts_synced:"}) {
    auto st = Stmt::prepare(db, "INSERT INTO kv VALUES(?1 || ?2, '1')").value();
    st.bind_text(1, key).bind_text(2, id);
    ASSERT_TRUE(st.run());
  }
}

std::int64_t rows_of(sqlite3* db, const std::string& id) {
  std::int64_t n = 0;
  for (const char* table : kAccountTables) {
    auto st =
        Stmt::prepare(db, std::string("SELECT COUNT(*) FROM ") + table + " WHERE account_id = ?1")
            .value();
    st.bind_text(1, id);
    n += query_int(st).value();
  }
  // accounts names its key id instead of account_id and needs its own query. Its one row plus the
  // ten in the other tables make the 11 the tests expect.
  auto accounts = Stmt::prepare(db, "SELECT COUNT(*) FROM accounts WHERE id = ?1").value();
  accounts.bind_text(1, id);
  return n + query_int(accounts).value();
}

std::int64_t keys_of(sqlite3* db, const std::string& id) {
  // Compares the tail of the key literally instead of with LIKE, so % and _ in an id have no
  // special meaning. For b the last two characters must be ":b", which daily_cap:b2 does not
  // match. The app: keys are left out because app:notifications would otherwise count as a key of
  // the account notifications.
  auto st = Stmt::prepare(db,
                          "SELECT COUNT(*) FROM kv WHERE key NOT LIKE 'app:%'"
                          " AND substr(key, -length(?1) - 1) = ':' || ?1")
                .value();
  st.bind_text(1, id);
  return query_int(st).value();
}

TEST_F(AccountsStore, RemovalTakesEverythingOfTheAccountAndNothingElse) {
  // Ids holding pattern characters must remove only keys that end in exactly that id.
  const std::string ids[] = {"a1", "b2", "%", "_2", "b", "notifications"};
  for (const auto& id : ids) fill(db.get(), id);
  ASSERT_TRUE(exec(db.get(),
                   "INSERT INTO kv VALUES('app:notifications', '0'), ('app:close_to_tray', '1')"));
  ASSERT_EQ(rows_of(db.get(), "a1"), 11);

  for (const auto& removed :
       {std::string("%"), std::string("_2"), std::string("a1"), std::string("notifications")}) {
    SCOPED_TRACE(removed);
    ASSERT_TRUE(delete_account_cascade(db.get(), removed));
    EXPECT_EQ(rows_of(db.get(), removed), 0);
    EXPECT_EQ(keys_of(db.get(), removed), 0);
  }
  // Read as LIKE patterns, % would match either of these ids and _2 would match b2, so their full
  // counts show that removal compared literally.
  for (const auto& kept : {"b2", "b"}) {
    SCOPED_TRACE(kept);
    EXPECT_EQ(rows_of(db.get(), kept), 11);
    EXPECT_EQ(keys_of(db.get(), kept), 6);
  }
  EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM kv WHERE key LIKE 'app:%'"), 2);

  // An unknown id removes nothing and succeeds.
  const auto total = count(db.get(), "SELECT COUNT(*) FROM kv");
  EXPECT_TRUE(delete_account_cascade(db.get(), "nobody"));
  EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM kv"), total);
}

TEST_F(AccountsStore, AFailedRemovalLeavesEveryRow) {
  fill(db.get(), "a1");
  // The trigger refuses the delete on accounts itself. Per-account rows deleted earlier in the
  // same call must come back, which needs the whole removal to be one transaction.
  ASSERT_TRUE(exec(db.get(),
                   "CREATE TRIGGER no_delete BEFORE DELETE ON accounts"
                   " BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  auto removed = delete_account_cascade(db.get(), "a1");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text, "refused");
  EXPECT_EQ(rows_of(db.get(), "a1"), 11);
  EXPECT_EQ(keys_of(db.get(), "a1"), 6);
}

}  // namespace
}  // namespace torvane::db
