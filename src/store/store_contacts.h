// The contacts store: what an account's Zalo page reports about its friends, groups and
// conversations (`contacts`), with the tags of `contact_tags`; and the row readers that the
// friend-request statements run through.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/records.h"
#include "store/db.h"

namespace torvane::db {

// The twelve stored columns of a contact, in the order of `records::Contact`; the tags follow as a
// thirteenth column.
inline constexpr const char* kContactCols =
    "account_id, id, kind, name, avatar, source, hidden, raw, pinned, unread, last_msg_at, "
    "excluded";
// The fourteen columns of `friend_requests` in table order.
inline constexpr const char* kFriendRequestCols =
    "id, account_id, uid, name, group_id, group_name, status, message, error, created_at, sent_at,"
    " recalled_at, updated_at, phone";

// The stored `raw` text as one JSON value (space, tab, LF and CR allowed around it) in compact
// form; std::nullopt when it does not parse. Text the store wrote is taken without parsing.
std::optional<json::Compact> parse_raw_json(std::string_view text);
Result<records::Contact> map_contact_row(const Stmt& st);

// The account's contacts by name (ASCII letters without case), each with its tags in byte order;
// an absent kind lists every kind.
Result<std::vector<records::Contact>> select_contacts(sqlite3* db, const std::string& account_id,
                                                      const std::optional<std::string>& kind);
// The rows of `select_contacts` handed to `visit` one by one, in the same order, without keeping
// the list; the first failing row ends the walk with its error.
Result<void> for_each_contact(sqlite3* db, const std::string& account_id,
                              const std::optional<std::string>& kind,
                              const std::function<void(const records::Contact&)>& visit);
Result<std::vector<std::string>> select_contact_tags(sqlite3* db, const std::string& account_id,
                                                     const std::string& contact_id);
// Ids whose `excluded` is exactly 1.
Result<std::set<std::string>> select_excluded_ids(sqlite3* db, const std::string& account_id);
// The flag of one stored contact (non-zero is true); false when it is not stored.
Result<bool> select_contact_excluded(sqlite3* db, const std::string& account_id,
                                     const std::string& contact_id);
Result<bool> select_contact_hidden(sqlite3* db, const std::string& account_id,
                                   const std::string& contact_id);

// In one transaction: the account's contacts become `contacts` (each row written under the
// record's own account id). An exclusion survives for the ids still listed, and an excluded row
// that `contacts` misses stays as it was; tags are untouched. Answers the rows inserted.
Result<std::int64_t> replace_contacts(sqlite3* db, const std::string& account_id,
                                      const std::vector<records::Contact>& contacts);
// In one transaction: every contact of the account loses its pinned flag and unread count, then
// each listed conversation updates its row (a last-message time never moves back) or is inserted
// with source "thread". Answers the length of the list.
Result<std::int64_t> upsert_threads(sqlite3* db, const std::string& account_id,
                                    const std::vector<records::RawThread>& threads);

// ---- friend-request rows

// A positional parameter: NULL, an integer (booleans as 1 or 0) or a text.
using Param = std::variant<std::monostate, std::int64_t, std::string>;

Result<records::FriendRequest> map_friend_request_row(const Stmt& st);
// Runs `sql` with `params` as ?1..?n (their number must match) and maps its first row;
// std::nullopt when it yields none.
Result<std::optional<records::FriendRequest>> query_friend_request(
    sqlite3* db, std::string_view sql, const std::vector<Param>& params);
Result<std::vector<records::FriendRequest>> collect_friend_requests(Stmt& st);
// (id, uid) of every row; a row that does not read as two texts is skipped. A failing step fails
// the whole list.
Result<std::vector<std::pair<std::string, std::string>>> collect_id_uid_rows(Stmt& st);

}  // namespace torvane::db
