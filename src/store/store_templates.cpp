/*
 * Reads and writes message templates, keyword rules, log entries, conversation notes and
 * auto-reply overrides. A select splices a column constant into its SQL and passes the row to a
 * map function that reads by position, so the constant, the mapper and the parameters of the
 * matching upsert must keep the same order. Errors travel up as a Result. Seeding combines these
 * pieces: it looks for a marker in the settings, counts the account's rows, inserts the defaults
 * through the upserts and writes the marker last.
 */
#include "store/store_templates.h"

#include <fmt/format.h>

#include "base/ids.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "store/settings.h"

namespace torvane::db {

namespace {

// The marker is counted by presence, whatever its value.
Result<bool> is_marked(sqlite3* db, const std::string& key) {
  // A failed read goes up as an error and does not pass for an absent marker, which would let the
  // seeding go on.
  auto value = DB_TRY(settings::kv_get(db, key));
  return value.has_value();
}

// `sql` must take the account id as ?1 and yield one number. Both seeding functions pass a
// COUNT(*), which gives a row holding 0 even for an account that has none.
Result<std::int64_t> count_rows(sqlite3* db, const char* sql, const std::string& account_id) {
  auto st = DB_TRY(Stmt::prepare(db, sql));
  st.bind_text(1, account_id);
  return query_int(st);
}

}  // namespace

Result<records::Template> map_template_row(const Stmt& st) {
  records::Template t;
  t.id = DB_TRY(st.text(0));
  t.name = DB_TRY(st.text(1));
  t.text = DB_TRY(st.text(2));
  t.images = DB_TRY(st.text_list(3));
  t.split_images = DB_TRY(st.flag(4));
  t.created_at = DB_TRY(st.integer(5));
  t.updated_at = DB_TRY(st.integer(6));
  // A NULL account becomes an empty string. The selects below filter with account_id = ?1, which
  // NULL never satisfies, so this matters only to callers that map rows of their own queries.
  t.account_id = DB_TRY(st.opt_text(7)).value_or("");
  return t;
}

Result<records::AutoReplyRule> map_auto_reply_row(const Stmt& st) {
  records::AutoReplyRule r;
  r.id = DB_TRY(st.text(0));
  r.account_id = DB_TRY(st.text(1));
  r.keywords = DB_TRY(st.text(2));
  r.match_mode = DB_TRY(st.text(3));
  r.scope = DB_TRY(st.text(4));
  r.reply = DB_TRY(st.text(5));
  r.cooldown_secs = DB_TRY(st.integer(6));
  r.enabled = DB_TRY(st.flag(7));
  r.created_at = DB_TRY(st.integer(8));
  r.updated_at = DB_TRY(st.integer(9));
  return r;
}

Result<records::AutoReplyLogEntry> map_auto_reply_log_row(const Stmt& st) {
  records::AutoReplyLogEntry e;
  e.id = DB_TRY(st.integer(0));
  e.account_id = DB_TRY(st.text(1));
  e.target_id = DB_TRY(st.text(2));
  e.target_name = DB_TRY(st.text(3));
  e.rule_id = DB_TRY(st.text(4));
  e.incoming = DB_TRY(st.text(5));
  e.reply = DB_TRY(st.text(6));
  // The one column of this mapper read as optional: a NULL error stays absent and is not turned
  // into an empty text, as a NULL account is in map_template_row.
  e.error = DB_TRY(st.opt_text(7));
  e.at = DB_TRY(st.integer(8));
  return e;
}

Result<ThreadAutoReply> map_thread_autoreply_row(const Stmt& st) {
  ThreadAutoReply r;
  r.account_id = DB_TRY(st.text(0));
  r.target_id = DB_TRY(st.text(1));
  r.target_name = DB_TRY(st.text(2));
  r.mode = DB_TRY(st.text(3));
  r.source = DB_TRY(st.text(4));
  r.ref_id = DB_TRY(st.text(5));
  r.updated_at = DB_TRY(st.integer(6));
  return r;
}

Result<std::optional<records::Template>> select_template(sqlite3* db, const std::string& account_id,
                                                         const std::string& id) {
  auto st = DB_TRY(Stmt::prepare(
      db,
      fmt::format("SELECT {} FROM templates WHERE account_id = ?1 AND id = ?2", kTemplateCols)));
  st.bind_text(1, account_id).bind_text(2, id);
  bool row = DB_TRY(st.step());
  // No row is a success holding an empty optional, so a caller can tell "not found" from a failed
  // query.
  if (!row) return std::optional<records::Template>();
  return map_template_row(st);
}

Result<std::vector<records::Template>> select_templates(sqlite3* db,
                                                        const std::string& account_id) {
  auto st = DB_TRY(Stmt::prepare(
      db, fmt::format("SELECT {} FROM templates WHERE account_id = ?1 ORDER BY name COLLATE NOCASE",
                      kTemplateCols)));
  st.bind_text(1, account_id);
  return collect(st, map_template_row);
}

Result<void> upsert_template(sqlite3* db, const records::Template& t) {
  // `excluded` is the row that the insert would have written. A new column needs a place in
  // kTemplateCols, a parameter in VALUES, a bind call and a line in the mapper, and also an entry
  // in the SET list if later saves are to change it.
  auto st = DB_TRY(Stmt::prepare(
      db, fmt::format("INSERT INTO templates({}) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)"
                      " ON CONFLICT(id) DO UPDATE SET name = excluded.name, text = excluded.text,"
                      " images = excluded.images, split_images = excluded.split_images,"
                      " updated_at = excluded.updated_at",
                      kTemplateCols)));
  st.bind_text(1, t.id)
      .bind_text(2, t.name)
      .bind_text(3, t.text)
      .bind_text(4, write_text_list(t.images))
      .bind_bool(5, t.split_images)
      .bind_int(6, t.created_at)
      .bind_int(7, t.updated_at)
      .bind_text(8, t.account_id);
  DB_CHECK(st.run());
  return {};
}

// The marker outlives the rows: an account that was seeded and then deleted all its templates has
// a count of 0 again, yet the marker check answers 0 first and the defaults do not come back.
Result<std::int64_t> seed_default_templates(
    sqlite3* db, const std::string& account_id,
    std::span<const default_data::TemplateDefault> defaults) {
  const std::string marker = "templates_seeded:" + account_id;
  if (DB_TRY(is_marked(db, marker))) return 0;
  const std::int64_t existing =
      DB_TRY(count_rows(db, "SELECT COUNT(*) FROM templates WHERE account_id = ?1", account_id));
  std::int64_t stored = 0;
  if (existing == 0) {
    const std::int64_t now = timeutil::now_ts();
    for (const auto& d : defaults) {
      records::Template t;
      t.id = ids::new_hex_id();
      t.account_id = account_id;
      t.name = std::string(d.name);
      t.text = std::string(d.text);
      t.created_at = now;
      t.updated_at = now;
      // A failure returns before the marker is written. Run the seeding inside a caller's
      // transaction if the defaults must go in all or none: otherwise the rows already inserted
      // stay, and the next call counts them as existing templates and adds no more.
      DB_CHECK(upsert_template(db, t));
      ++stored;
    }
  }
  // Also reached when the account already had templates. Nothing was inserted then, but the
  // account still counts as seeded from now on.
  DB_CHECK(settings::kv_set(db, marker, "1"));
  return stored;
}

Result<std::optional<records::AutoReplyRule>> select_auto_reply(sqlite3* db,
                                                                const std::string& account_id,
                                                                const std::string& id) {
  auto st = DB_TRY(
      Stmt::prepare(db, fmt::format("SELECT {} FROM auto_replies WHERE account_id = ?1 AND id = ?2",
                                    kAutoReplyCols)));
  st.bind_text(1, account_id).bind_text(2, id);
  bool row = DB_TRY(st.step());
  if (!row) return std::optional<records::AutoReplyRule>();
  return map_auto_reply_row(st);
}

Result<std::vector<records::AutoReplyRule>> select_auto_replies(sqlite3* db,
                                                                const std::string& account_id) {
  // Rules with equal creation times would come in no fixed order, which is why
  // seed_default_auto_replies gives each rule its own second.
  auto st = DB_TRY(Stmt::prepare(
      db, fmt::format("SELECT {} FROM auto_replies WHERE account_id = ?1 ORDER BY created_at",
                      kAutoReplyCols)));
  st.bind_text(1, account_id);
  return collect(st, map_auto_reply_row);
}

Result<void> upsert_auto_reply(sqlite3* db, const records::AutoReplyRule& r) {
  // Because created_at is missing from the SET list, an edited rule keeps its place in the order
  // of select_auto_replies. Switching a rule on or off is also just a save through here.
  auto st = DB_TRY(Stmt::prepare(
      db, fmt::format("INSERT INTO auto_replies({}) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)"
                      " ON CONFLICT(id) DO UPDATE SET keywords = excluded.keywords,"
                      " match_mode = excluded.match_mode, scope = excluded.scope,"
                      " reply = excluded.reply, cooldown_secs = excluded.cooldown_secs,"
                      " enabled = excluded.enabled, updated_at = excluded.updated_at",
                      kAutoReplyCols)));
  st.bind_text(1, r.id)
      .bind_text(2, r.account_id)
      .bind_text(3, r.keywords)
      .bind_text(4, r.match_mode)
      .bind_text(5, r.scope)
      .bind_text(6, r.reply)
      .bind_int(7, r.cooldown_secs)
      .bind_bool(8, r.enabled)
      .bind_int(9, r.created_at)
      .bind_int(10, r.updated_at);
  DB_CHECK(st.run());
  return {};
}

Result<std::int64_t> seed_default_auto_replies(
    sqlite3* db, const std::string& account_id,
    std::span<const default_data::AutoReplyDefault> defaults) {
  // The key differs from the one for templates, so each kind of default is seeded independently of
  // the other.
  const std::string marker = "auto_replies_seeded:" + account_id;
  if (DB_TRY(is_marked(db, marker))) return 0;
  const std::int64_t existing =
      DB_TRY(count_rows(db, "SELECT COUNT(*) FROM auto_replies WHERE account_id = ?1", account_id));
  std::int64_t stored = 0;
  if (existing == 0) {
    const std::int64_t now = timeutil::now_ts();
    for (const auto& d : defaults) {
      records::AutoReplyRule r;
      r.id = ids::new_hex_id();
      r.account_id = account_id;
      r.keywords = std::string(d.keywords);
      r.match_mode = std::string(d.match_mode);
      r.scope = std::string(d.scope);
      r.reply = std::string(d.reply);
      r.cooldown_secs = d.cooldown_secs;
      r.enabled = true;
      // `stored` still holds the count before this rule: with now = 1000 the first three rules get
      // 1000, 1001 and 1002. Later rules therefore lie a little ahead of the clock and of their
      // own updated_at.
      r.created_at = now + stored;  // keeps the table's order, one second apart
      r.updated_at = now;
      DB_CHECK(upsert_auto_reply(db, r));
      ++stored;
    }
  }
  DB_CHECK(settings::kv_set(db, marker, "1"));
  return stored;
}

Result<std::vector<records::AutoReplyLogEntry>> select_auto_reply_log(sqlite3* db,
                                                                      const std::string& account_id,
                                                                      std::int64_t limit) {
  // `at` is the only sort key, so when the limit falls among entries of the same time, which of
  // them are kept is not fixed.
  auto st = DB_TRY(Stmt::prepare(
      db, fmt::format("SELECT {} FROM auto_reply_log WHERE account_id = ?1 ORDER BY at DESC"
                      " LIMIT ?2",
                      kAutoReplyLogCols)));
  st.bind_text(1, account_id).bind_int(2, limit);
  return collect(st, map_auto_reply_log_row);
}

Result<std::optional<std::string>> select_thread_note(sqlite3* db, const std::string& account_id,
                                                      const std::string& target_id) {
  auto st = DB_TRY(
      Stmt::prepare(db, "SELECT text FROM thread_notes WHERE account_id = ?1 AND target_id = ?2"));
  st.bind_text(1, account_id).bind_text(2, target_id);
  bool row = DB_TRY(st.step());
  if (!row) return std::optional<std::string>();
  return st.text(0);
}

Result<void> save_thread_note(sqlite3* db, const std::string& account_id,
                              const std::string& target_id, const std::string& text) {
  // The parameter does not hide the namespace `text` here, since a name before :: is looked up
  // only among namespaces and types. Blank input takes the delete path, so this function never
  // stores a blank note, and clearing a note that does not exist succeeds because the row count is
  // dropped.
  if (text::trim(text).empty()) {
    auto st = DB_TRY(
        Stmt::prepare(db, "DELETE FROM thread_notes WHERE account_id = ?1 AND target_id = ?2"));
    st.bind_text(1, account_id).bind_text(2, target_id);
    DB_CHECK(st.run());
    return {};
  }
  // One note per conversation. SQLite accepts this conflict target only if a primary key or unique
  // index covers exactly these two columns; without it the prepare fails.
  auto st = DB_TRY(Stmt::prepare(
      db,
      "INSERT INTO thread_notes(account_id, target_id, text, updated_at) VALUES(?1, ?2, ?3, ?4)"
      " ON CONFLICT(account_id, target_id) DO UPDATE SET text = excluded.text,"
      " updated_at = excluded.updated_at"));
  st.bind_text(1, account_id)
      .bind_text(2, target_id)
      .bind_text(3, text)
      .bind_int(4, timeutil::now_ts());
  DB_CHECK(st.run());
  return {};
}

Result<std::optional<ThreadAutoReply>> select_thread_autoreply(sqlite3* db,
                                                               const std::string& account_id,
                                                               const std::string& target_id) {
  auto st = DB_TRY(Stmt::prepare(
      db, fmt::format("SELECT {} FROM thread_autoreply WHERE account_id = ?1 AND target_id = ?2",
                      kThreadAutoReplyCols)));
  st.bind_text(1, account_id).bind_text(2, target_id);
  bool row = DB_TRY(st.step());
  if (!row) return std::optional<ThreadAutoReply>();
  return map_thread_autoreply_row(st);
}

Result<std::vector<ThreadAutoReply>> select_thread_autoreplies(sqlite3* db,
                                                               const std::string& account_id) {
  auto st =
      DB_TRY(Stmt::prepare(db, fmt::format("SELECT {} FROM thread_autoreply WHERE account_id = ?1"
                                           " ORDER BY updated_at DESC",
                                           kThreadAutoReplyCols)));
  st.bind_text(1, account_id);
  return collect(st, map_thread_autoreply_row);
}

// Unlike save_thread_note, this takes updated_at from the entry and not from the clock. The caller
// must set it, since the struct's default of 0 would put the override at the end of
// select_thread_autoreplies.
Result<void> upsert_thread_autoreply(sqlite3* db, const ThreadAutoReply& e) {
  auto st = DB_TRY(
      Stmt::prepare(db, fmt::format("INSERT INTO thread_autoreply({}) VALUES(?1,?2,?3,?4,?5,?6,?7)"
                                    " ON CONFLICT(account_id, target_id) DO UPDATE SET"
                                    " target_name = excluded.target_name, mode = excluded.mode,"
                                    " source = excluded.source, ref_id = excluded.ref_id,"
                                    " updated_at = excluded.updated_at",
                                    kThreadAutoReplyCols)));
  st.bind_text(1, e.account_id)
      .bind_text(2, e.target_id)
      .bind_text(3, e.target_name)
      .bind_text(4, e.mode)
      .bind_text(5, e.source)
      .bind_text(6, e.ref_id)
      .bind_int(7, e.updated_at);
  DB_CHECK(st.run());
  return {};
}

Result<std::int64_t> delete_thread_autoreply(sqlite3* db, const std::string& account_id,
                                             const std::string& target_id) {
  auto st = DB_TRY(
      Stmt::prepare(db, "DELETE FROM thread_autoreply WHERE account_id = ?1 AND target_id = ?2"));
  st.bind_text(1, account_id).bind_text(2, target_id);
  // Deleting an override that does not exist is a success with 0 rows, and the caller can use the
  // count to tell the two cases apart.
  return st.run();
}

// Takes the vector by value so that the strings can be moved into the JSON items; a caller that is
// done with its templates can pass them with std::move and avoid copying the texts.
std::vector<json::Value> quick_reply_items(std::vector<records::Template> templates) {
  std::vector<json::Value> items;
  items.reserve(templates.size());
  for (auto& t : templates) {
    json::Value item = json::Value::object();
    item["id"] = std::move(t.id);
    item["name"] = std::move(t.name);
    item["text"] = std::move(t.text);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace torvane::db
