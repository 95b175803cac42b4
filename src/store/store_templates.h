// The templates and auto-reply store: message templates, keyword rules, the auto-reply log, the
// per-conversation overrides and notes, the seeding of each account's defaults and the quick-reply
// items. No operation here opens a transaction.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/records.h"
#include "store/db.h"
#include "store/default_data.h"

namespace torvane::db {

inline constexpr const char* kTemplateCols =
    "id, name, text, images, split_images, created_at, updated_at, account_id";
inline constexpr const char* kAutoReplyCols =
    "id, account_id, keywords, match_mode, scope, reply, cooldown_secs, enabled, created_at,"
    " updated_at";
inline constexpr const char* kAutoReplyLogCols =
    "id, account_id, target_id, target_name, rule_id, incoming, reply, error, at";
inline constexpr const char* kThreadAutoReplyCols =
    "account_id, target_id, target_name, mode, source, ref_id, updated_at";

// The auto-reply override of one conversation; without a row the account's rules apply.
struct ThreadAutoReply {
  std::string account_id;
  std::string target_id;
  std::string target_name;
  std::string mode;    // "on" or "off"
  std::string source;  // "template": ref_id is a template id; otherwise a rule id
  std::string ref_id;
  std::int64_t updated_at = 0;
};

Result<records::Template> map_template_row(const Stmt& st);
Result<records::AutoReplyRule> map_auto_reply_row(const Stmt& st);
Result<records::AutoReplyLogEntry> map_auto_reply_log_row(const Stmt& st);
Result<ThreadAutoReply> map_thread_autoreply_row(const Stmt& st);

// ---- templates

// The template `id` of this account (another account's is not found).
Result<std::optional<records::Template>> select_template(sqlite3* db, const std::string& account_id,
                                                         const std::string& id);
// By name, ASCII letters without case.
Result<std::vector<records::Template>> select_templates(sqlite3* db, const std::string& account_id);
// Inserts, or updates name, text, images, split flag and updated_at of the row with that id (its
// account and creation time stay).
Result<void> upsert_template(sqlite3* db, const records::Template& t);
// Once per account (marker "templates_seeded:<id>", counted by presence): the defaults, when the
// account has no template. Answers the number inserted.
Result<std::int64_t> seed_default_templates(
    sqlite3* db, const std::string& account_id,
    std::span<const default_data::TemplateDefault> defaults = default_data::templates());

// ---- keyword rules

Result<std::optional<records::AutoReplyRule>> select_auto_reply(sqlite3* db,
                                                                const std::string& account_id,
                                                                const std::string& id);
// By creation time, disabled rules included.
Result<std::vector<records::AutoReplyRule>> select_auto_replies(sqlite3* db,
                                                                const std::string& account_id);
// Inserts, or updates everything but the account and the creation time.
Result<void> upsert_auto_reply(sqlite3* db, const records::AutoReplyRule& rule);
// As seed_default_templates, marker "auto_replies_seeded:<id>"; the k-th rule is created at t + k.
Result<std::int64_t> seed_default_auto_replies(
    sqlite3* db, const std::string& account_id,
    std::span<const default_data::AutoReplyDefault> defaults = default_data::auto_replies());

// ---- log, notes and overrides

// Newest first; a negative limit gives every row.
Result<std::vector<records::AutoReplyLogEntry>> select_auto_reply_log(sqlite3* db,
                                                                      const std::string& account_id,
                                                                      std::int64_t limit);

Result<std::optional<std::string>> select_thread_note(sqlite3* db, const std::string& account_id,
                                                      const std::string& target_id);
// A text that is not blank is stored as given (untrimmed), at the current time; a blank one
// removes the note.
Result<void> save_thread_note(sqlite3* db, const std::string& account_id,
                              const std::string& target_id, const std::string& text);

Result<std::optional<ThreadAutoReply>> select_thread_autoreply(sqlite3* db,
                                                               const std::string& account_id,
                                                               const std::string& target_id);
// Newest first.
Result<std::vector<ThreadAutoReply>> select_thread_autoreplies(sqlite3* db,
                                                               const std::string& account_id);
Result<void> upsert_thread_autoreply(sqlite3* db, const ThreadAutoReply& entry);
// Answers the rows deleted, 0 or 1.
Result<std::int64_t> delete_thread_autoreply(sqlite3* db, const std::string& account_id,
                                             const std::string& target_id);

// ---- quick replies

// One object {"id","name","text"} per template, in order, the text raw.
std::vector<json::Value> quick_reply_items(std::vector<records::Template> templates);

}  // namespace torvane::db
