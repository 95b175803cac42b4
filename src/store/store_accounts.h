// The accounts store: rows of `accounts`, and the removal of an account with everything it owns.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/records.h"
#include "store/db.h"

namespace torvane::db {

// The columns of `accounts` in the order of `records::Account`; every statement names them from it.
inline constexpr const char* kAccountCols =
    "id, name, zalo_name, status, created_at, last_seen, avatar";

// The tables that hold an account's rows in a column `account_id`, emptied in this order when the
// account is removed.
inline constexpr std::array<const char*, 10> kAccountTables = {
    "jobs",         "batches",        "contacts",        "contact_tags", "templates",
    "auto_replies", "auto_reply_log", "friend_requests", "thread_notes", "thread_autoreply"};

Result<records::Account> map_account_row(const Stmt& st);

// The account with `id`, std::nullopt when there is none.
Result<std::optional<records::Account>> select_account(sqlite3* db, const std::string& id);
// Every account, oldest first.
Result<std::vector<records::Account>> select_accounts(sqlite3* db);
// Inserts the row (an existing id fails and changes nothing); answers 1.
Result<std::int64_t> insert_account(sqlite3* db, const records::Account& account);
// Records a login report: status and last_seen (now) always; the Zalo name and the avatar only when
// given (an empty text replaces too). Answers the rows changed (0 for an unknown id).
Result<std::int64_t> update_account_status(sqlite3* db, const std::string& id,
                                           const std::string& status,
                                           const std::optional<std::string>& zalo_name,
                                           const std::optional<std::string>& avatar);
// Renames an account; answers the rows changed.
Result<std::int64_t> rename_account(sqlite3* db, const std::string& id, const std::string& name);
// In one transaction: the account's rows in every table of kAccountTables, every settings key that
// ends exactly in ":" + id (application keys excepted), then the account row. Answers whether an
// account row was deleted; an unknown id removes nothing and succeeds with false.
Result<bool> delete_account_cascade(sqlite3* db, const std::string& id);

}  // namespace torvane::db
