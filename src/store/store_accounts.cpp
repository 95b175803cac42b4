/*
 * Reads, writes and removes account rows through prepared statements. Columns are matched by
 * position: kAccountCols fixes the order, map_account_row decodes by index and insert_account
 * binds by number, so a change to that list must be made in all three. Values are bound, and only
 * constant column and table names are formatted into the SQL.
 */
#include "store/store_accounts.h"

#include <fmt/format.h>

#include "base/timeutil.h"

namespace torvane::db {

Result<records::Account> map_account_row(const Stmt& st) {
  records::Account a;
  a.id = DB_TRY(st.text(0));
  a.name = DB_TRY(st.text(1));
  a.zalo_name = DB_TRY(st.opt_text(2));
  a.status = DB_TRY(st.text(3));
  a.created_at = DB_TRY(st.integer(4));
  a.last_seen = DB_TRY(st.opt_integer(5));
  a.avatar = DB_TRY(st.opt_text(6));
  return a;
}

Result<std::optional<records::Account>> select_account(sqlite3* db, const std::string& id) {
  auto st =
      DB_TRY(Stmt::prepare(db, fmt::format("SELECT {} FROM accounts WHERE id = ?1", kAccountCols)));
  st.bind_text(1, id);
  bool row = DB_TRY(st.step());
  // No row is a success holding std::nullopt; a row that cannot be decoded is an error.
  if (!row) return std::optional<records::Account>();
  return map_account_row(st);
}

Result<std::vector<records::Account>> select_accounts(sqlite3* db) {
  auto st = DB_TRY(
      Stmt::prepare(db, fmt::format("SELECT {} FROM accounts ORDER BY created_at", kAccountCols)));
  return collect(st, map_account_row);
}

Result<std::int64_t> insert_account(sqlite3* db, const records::Account& a) {
  // The seven placeholders must match the number of columns in kAccountCols.
  auto st = DB_TRY(Stmt::prepare(
      db, fmt::format("INSERT INTO accounts({}) VALUES(?1,?2,?3,?4,?5,?6,?7)", kAccountCols)));
  st.bind_text(1, a.id)
      .bind_text(2, a.name)
      .bind_opt_text(3, a.zalo_name)
      .bind_text(4, a.status)
      .bind_int(5, a.created_at)
      .bind_opt_int(6, a.last_seen)
      .bind_opt_text(7, a.avatar);
  return st.run();
}

Result<std::int64_t> update_account_status(sqlite3* db, const std::string& id,
                                           const std::string& status,
                                           const std::optional<std::string>& zalo_name,
                                           const std::optional<std::string>& avatar) {
  // An absent name or avatar is bound as NULL, and COALESCE then picks the column's current value.
  auto st = DB_TRY(Stmt::prepare(
      db,
      "UPDATE accounts SET status = ?2, last_seen = ?3, zalo_name = COALESCE(?4, zalo_name),"
      " avatar = COALESCE(?5, avatar) WHERE id = ?1"));
  st.bind_text(1, id)
      .bind_text(2, status)
      .bind_int(3, timeutil::now_ts())
      .bind_opt_text(4, zalo_name)
      .bind_opt_text(5, avatar);
  return st.run();
}

Result<std::int64_t> rename_account(sqlite3* db, const std::string& id, const std::string& name) {
  auto st = DB_TRY(Stmt::prepare(db, "UPDATE accounts SET name = ?2 WHERE id = ?1"));
  st.bind_text(1, id).bind_text(2, name);
  return st.run();
}

Result<bool> delete_account_cascade(sqlite3* db, const std::string& id) {
  return in_transaction(db, [&]() -> Result<bool> {
    // SQL cannot bind a table name, so it is formatted in. A failing step returns its error from
    // the lambda to in_transaction.
    for (const char* table : kAccountTables) {
      auto st =
          DB_TRY(Stmt::prepare(db, fmt::format("DELETE FROM {} WHERE account_id = ?1", table)));
      st.bind_text(1, id);
      DB_CHECK(st.run());
    }
    // The account's keys end in exactly ":" + id, compared byte for byte: no character of the id
    // acts as a pattern. Application keys are never an account's.
    auto kv = DB_TRY(Stmt::prepare(
        db,
        "DELETE FROM kv WHERE substr(key, 1, 4) <> 'app:'"
        " AND length(CAST(key AS BLOB)) >= length(CAST(?1 AS BLOB))"
        " AND substr(CAST(key AS BLOB), -length(CAST(?1 AS BLOB))) = CAST(?1 AS BLOB)"));
    // The colon keeps similar ids apart: for id "12" the suffix ":12" matches "daily_cap:12" but
    // not "daily_cap:112". Without the 'app:' test, an id "notifications" would take
    // "app:notifications" with it.
    kv.bind_text(1, ":" + id);
    DB_CHECK(kv.run());
    auto row = DB_TRY(Stmt::prepare(db, "DELETE FROM accounts WHERE id = ?1"));
    row.bind_text(1, id);
    // Only this last delete decides the answer; leftover rows removed above for an id without an
    // account row still give false.
    return DB_TRY(row.run()) > 0;
  });
}

}  // namespace torvane::db
