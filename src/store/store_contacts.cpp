/*
 * Reads and writes an account's contacts in SQLite and turns friend-request rows into records.
 * Rows pass through mappers that take columns by position, so a column list and its mapper have to
 * change together. Of the two transactional writes, one swaps the stored list for a new one while
 * keeping exclusions, and the other lays conversation state over the rows already there. A failed
 * step reaches the caller as a failed Result.
 */
#include "store/store_contacts.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/timeutil.h"

namespace torvane::db {

namespace {

// Goes both into the SQL of contacts_statement and into split_tags; if the two differed, a
// contact's tags would come back as one string.
constexpr std::string_view kTagSeparator = "\x1F";

// Cuts at each separator, then sorts by bytes, as group_concat promises no order here: "b",
// separator, "a" gives {"a", "b"}. A contact without tags does not get this far, because
// group_concat over no rows is NULL.
std::vector<std::string> split_tags(std::string_view joined) {
  std::vector<std::string> tags;
  for (;;) {
    const auto at = joined.find(kTagSeparator);
    tags.emplace_back(joined.substr(0, at));
    if (at == std::string_view::npos) break;
    joined.remove_prefix(at + kTagSeparator.size());
  }
  std::sort(tags.begin(), tags.end());
  return tags;
}

// Expects SQL with the account as ?1, the contact as ?2 and the flag in the first column. A
// missing row answers false, so callers cannot tell an unknown contact from a cleared flag.
Result<bool> contact_flag(sqlite3* db, const char* sql, const std::string& account_id,
                          const std::string& contact_id) {
  auto st = DB_TRY(Stmt::prepare(db, sql));
  st.bind_text(1, account_id).bind_text(2, contact_id);
  bool row = DB_TRY(st.step());
  if (!row) return false;
  return st.flag(0);
}

}  // namespace

std::optional<json::Compact> parse_raw_json(std::string_view text) {
  // json::parse allows exactly JSON's own white space around the value.
  return json::compact(text);
}

// Indexes 0 to 11 follow kContactCols and 12 is the tag list added by contacts_statement. A column
// put into the middle of that list shifts the ones after it here.
Result<records::Contact> map_contact_row(const Stmt& st) {
  records::Contact c;
  c.account_id = DB_TRY(st.text(0));
  c.id = DB_TRY(st.text(1));
  c.kind = DB_TRY(st.text(2));
  c.name = DB_TRY(st.text(3));
  c.avatar = DB_TRY(st.opt_text(4));
  c.source = DB_TRY(st.opt_text(5));
  c.hidden = DB_TRY(st.flag(6));
  // Raw text that does not parse leaves c.raw empty; the contact is still returned.
  if (auto raw = DB_TRY(st.opt_text(7))) c.raw = parse_raw_json(*raw);
  c.pinned = DB_TRY(st.flag(8));
  c.unread = DB_TRY(st.integer(9));
  c.last_msg_at = DB_TRY(st.opt_integer(10));
  c.excluded = DB_TRY(st.flag(11));
  if (auto tags = DB_TRY(st.opt_text(12))) c.tags = split_tags(*tags);
  return c;
}

namespace {

Result<Stmt> contacts_statement(sqlite3* db, const std::string& account_id,
                                const std::optional<std::string>& kind) {
  // Built on the first call and reused, which holds because the columns and the separator are
  // constants. A kind bound as NULL makes the ?2 test true, so one text serves both cases.
  static const std::string sql = fmt::format(
      "SELECT {}, (SELECT group_concat(t.tag, '{}') FROM contact_tags t"
      " WHERE t.account_id = c.account_id AND t.contact_id = c.id)"
      " FROM contacts c WHERE c.account_id = ?1 AND (?2 IS NULL OR c.kind = ?2)"
      " ORDER BY c.name COLLATE NOCASE",
      kContactCols, kTagSeparator);
  auto st = DB_TRY(Stmt::prepare(db, sql));
  st.bind_text(1, account_id).bind_opt_text(2, kind);
  return st;
}

}  // namespace

Result<std::vector<records::Contact>> select_contacts(sqlite3* db, const std::string& account_id,
                                                      const std::optional<std::string>& kind) {
  auto st = DB_TRY(contacts_statement(db, account_id, kind));
  return collect(st, map_contact_row);
}

Result<void> for_each_contact(sqlite3* db, const std::string& account_id,
                              const std::optional<std::string>& kind,
                              const std::function<void(const records::Contact&)>& visit) {
  auto st = DB_TRY(contacts_statement(db, account_id, kind));
  for (;;) {
    bool row = DB_TRY(st.step());
    if (!row) return {};
    // The record lives just for this call, so a visitor has to copy what it wants to keep.
    visit(DB_TRY(map_contact_row(st)));
  }
}

Result<std::vector<std::string>> select_contact_tags(sqlite3* db, const std::string& account_id,
                                                     const std::string& contact_id) {
  auto st = DB_TRY(Stmt::prepare(
      db, "SELECT tag FROM contact_tags WHERE account_id = ?1 AND contact_id = ?2 ORDER BY tag"));
  st.bind_text(1, account_id).bind_text(2, contact_id);
  return collect(st, [](const Stmt& s) { return s.text(0); });
}

// Tests for exactly 1, as the wipe in replace_contacts does, so the rows listed here are ones that
// the wipe spares.
Result<std::set<std::string>> select_excluded_ids(sqlite3* db, const std::string& account_id) {
  auto st =
      DB_TRY(Stmt::prepare(db, "SELECT id FROM contacts WHERE account_id = ?1 AND excluded = 1"));
  st.bind_text(1, account_id);
  auto ids = DB_TRY(collect(st, [](const Stmt& s) { return s.text(0); }));
  return std::set<std::string>(std::make_move_iterator(ids.begin()),
                               std::make_move_iterator(ids.end()));
}

Result<bool> select_contact_excluded(sqlite3* db, const std::string& account_id,
                                     const std::string& contact_id) {
  return contact_flag(db, "SELECT excluded FROM contacts WHERE account_id = ?1 AND id = ?2",
                      account_id, contact_id);
}

Result<bool> select_contact_hidden(sqlite3* db, const std::string& account_id,
                                   const std::string& contact_id) {
  return contact_flag(db, "SELECT hidden FROM contacts WHERE account_id = ?1 AND id = ?2",
                      account_id, contact_id);
}

Result<std::int64_t> replace_contacts(sqlite3* db, const std::string& account_id,
                                      const std::vector<records::Contact>& contacts) {
  const std::int64_t now = timeutil::now_ts();
  return in_transaction(db, [&]() -> Result<std::int64_t> {
    // Read before the loop, which deletes and rewrites these rows and would otherwise lose the
    // exclusion.
    const auto excluded = DB_TRY(select_excluded_ids(db, account_id));
    // An excluded row stays when the answer misses it (a partial list), so that the contact is
    // still left alone when it comes back; a listed one is written afresh below.
    auto wipe =
        DB_TRY(Stmt::prepare(db, "DELETE FROM contacts WHERE account_id = ?1 AND excluded <> 1"));
    wipe.bind_text(1, account_id);
    DB_CHECK(wipe.run());
    auto drop = DB_TRY(Stmt::prepare(db, "DELETE FROM contacts WHERE account_id = ?1 AND id = ?2"));
    // kept shrinks as ids turn up, while excluded stays whole because the insert looks the id up
    // after it has left kept. With A and C excluded, B not, and a list of A and B: B is wiped, A
    // is dropped and written again as excluded, B is inserted, C stays, and the answer is 2.
    std::set<std::string> kept = excluded;
    auto insert = DB_TRY(Stmt::prepare(
        db,
        "INSERT INTO contacts(account_id, id, kind, name, avatar, source, hidden, raw, updated_at,"
        " pinned, unread, last_msg_at, excluded)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"));
    std::int64_t inserted = 0;
    for (const auto& c : contacts) {
      // The old excluded row has to go before the new one is inserted. A repeated id is no longer
      // in kept, so the row just written is not deleted.
      if (kept.erase(c.id) > 0) {
        drop.reset();
        drop.bind_text(1, account_id).bind_text(2, c.id);
        DB_CHECK(drop.run());
      }
      insert.reset();
      insert.bind_text(1, c.account_id)
          .bind_text(2, c.id)
          .bind_text(3, c.kind)
          .bind_text(4, c.name)
          .bind_opt_text(5, c.avatar)
          .bind_opt_text(6, c.source)
          .bind_bool(7, c.hidden)
          .bind_opt_text(8, c.raw ? std::optional(c.raw->text) : std::nullopt)
          .bind_int(9, now)
          .bind_bool(10, c.pinned)
          .bind_int(11, c.unread)
          .bind_opt_int(12, c.last_msg_at)
          .bind_bool(13, c.excluded || excluded.contains(c.id));
      inserted += DB_TRY(insert.run());
    }
    return inserted;
  });
}

Result<std::int64_t> upsert_threads(sqlite3* db, const std::string& account_id,
                                    const std::vector<records::RawThread>& threads) {
  const std::int64_t now = timeutil::now_ts();
  return in_transaction(db, [&]() -> Result<std::int64_t> {
    // Comes before the updates, so that a conversation missing from the list ends unpinned and
    // without unread messages; after them it would wipe the new values.
    auto clear = DB_TRY(
        Stmt::prepare(db, "UPDATE contacts SET pinned = 0, unread = 0 WHERE account_id = ?1"));
    clear.bind_text(1, account_id);
    DB_CHECK(clear.run());
    // SQLite's MAX of two values is NULL when either is, hence the COALESCE: stored 500 and new
    // 300 stay 500, stored NULL and new 300 give 300, and a new NULL keeps the stored time. Name,
    // kind and avatar of an existing row are left alone.
    auto update =
        DB_TRY(Stmt::prepare(db,
                             "UPDATE contacts SET pinned = ?3, unread = ?4, updated_at = ?6,"
                             " last_msg_at = CASE WHEN ?5 IS NULL THEN last_msg_at"
                             " ELSE MAX(?5, COALESCE(last_msg_at, 0)) END"
                             " WHERE account_id = ?1 AND id = ?2"));
    auto insert = DB_TRY(Stmt::prepare(
        db,
        "INSERT INTO contacts(account_id, id, kind, name, avatar, source, hidden, raw, updated_at,"
        " pinned, unread, last_msg_at) VALUES(?1, ?2, ?3, ?4, ?5, 'thread', 0, NULL, ?6, ?7, ?8, "
        "?9)"));
    for (const auto& t : threads) {
      update.reset();
      update.bind_text(1, account_id)
          .bind_text(2, t.id)
          .bind_bool(3, t.pinned)
          .bind_int(4, t.unread)
          .bind_opt_int(5, t.last_msg_at)
          .bind_int(6, now);
      // SQLite counts a matched row even when its values stay the same, so 0 means the contact is
      // not stored. A conversation listed twice is inserted first and then updated.
      if (DB_TRY(update.run()) > 0) continue;
      insert.reset();
      insert.bind_text(1, account_id)
          .bind_text(2, t.id)
          .bind_text(3, t.kind)
          .bind_text(4, t.name)
          .bind_opt_text(5, t.avatar)
          .bind_int(6, now)
          .bind_bool(7, t.pinned)
          .bind_int(8, t.unread)
          .bind_opt_int(9, t.last_msg_at);
      DB_CHECK(insert.run());
    }
    return static_cast<std::int64_t>(threads.size());
  });
}

// Reads by position in the order of kFriendRequestCols, so a statement for this mapper has to
// select those columns in that order.
Result<records::FriendRequest> map_friend_request_row(const Stmt& st) {
  records::FriendRequest r;
  r.id = DB_TRY(st.text(0));
  r.account_id = DB_TRY(st.text(1));
  r.uid = DB_TRY(st.text(2));
  r.name = DB_TRY(st.text(3));
  r.group_id = DB_TRY(st.text(4));
  r.group_name = DB_TRY(st.text(5));
  r.status = DB_TRY(st.text(6));
  r.message = DB_TRY(st.opt_text(7));
  r.error = DB_TRY(st.opt_text(8));
  r.created_at = DB_TRY(st.integer(9));
  r.sent_at = DB_TRY(st.opt_integer(10));
  r.recalled_at = DB_TRY(st.opt_integer(11));
  r.updated_at = DB_TRY(st.integer(12));
  r.phone = DB_TRY(st.opt_text(13));
  return r;
}

Result<std::optional<records::FriendRequest>> query_friend_request(
    sqlite3* db, std::string_view sql, const std::vector<Param>& params) {
  auto st = DB_TRY(Stmt::prepare(db, sql));
  // SQLite treats an unbound parameter as NULL, so a list that is too short would run and quietly
  // match the wrong rows; it is refused before the first step.
  if (st.parameter_count() != static_cast<int>(params.size())) {
    return fail(fmt::format("wrong number of parameters: the statement takes {}, {} given",
                            st.parameter_count(), params.size()));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
      st.bind_int(index, *n);
    } else if (const auto* s = std::get_if<std::string>(&params[i])) {
      st.bind_text(index, *s);
    } else {
      st.bind_null(index);
    }
  }
  bool row = DB_TRY(st.step());
  if (!row) return std::optional<records::FriendRequest>();
  return map_friend_request_row(st);
}

Result<std::vector<records::FriendRequest>> collect_friend_requests(Stmt& st) {
  return collect(st, map_friend_request_row);
}

Result<std::vector<std::pair<std::string, std::string>>> collect_id_uid_rows(Stmt& st) {
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    const bool row = DB_TRY(st.step());
    if (!row) break;
    // DB_TRY would end the list at an unreadable column, so both results are kept and tested by
    // hand.
    auto id = st.text(0);
    auto uid = st.text(1);
    if (id && uid) out.emplace_back(std::move(*id), std::move(*uid));
  }
  return out;
}

}  // namespace torvane::db
