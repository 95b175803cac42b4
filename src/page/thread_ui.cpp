/*
 * Gathers what the conversation bar shows from the database, turns it into JSON and sends it to
 * the account's page as a script call. The readers that take a raw sqlite3 handle run under the
 * caller's database lock, while the functions that take AppState lock it themselves. Where a page
 * call follows a database step, the lock is let go first. All page calls end in
 * eval_page_method(), which drops the call when the account has no web view.
 */
#include "page/thread_ui.h"

#include <fmt/format.h>

#include "base/text.h"
#include "page/bridge.h"
#include "platform/shell.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/store_contacts.h"

namespace torvane::thread_ui {

namespace {

constexpr std::size_t kLabelKeywords = 3;
constexpr std::size_t kLabelReplyChars = 40;

}  // namespace

std::string rule_label(const records::AutoReplyRule& rule) {
  std::vector<std::string_view> pieces;
  std::string_view rest = rule.keywords;
  while (pieces.size() < kLabelKeywords) {
    // Without a further separator `cut` is npos: substr then takes the whole rest and the loop
    // ends after this piece.
    const auto cut = rest.find_first_of("\n,");
    const auto piece = text::trim(rest.substr(0, cut));
    // Blank pieces do not count towards the limit: "a, ,b\nc,d" gives "a, b, c", and "d" is left
    // out.
    if (!piece.empty()) pieces.push_back(piece);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  std::string label;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) label += ", ";
    label += pieces[i];
  }
  label += " → ";
  bool cut = false;
  label += text::first_chars(rule.reply, kLabelReplyChars, &cut);
  if (cut) label += "…";
  return label;
}

std::string thread_autoreply_label(sqlite3* db, const db::ThreadAutoReply& entry) {
  // Any other source is looked up as a keyword rule.
  if (entry.source == "template") {
    auto found = db::select_template(db, entry.account_id, entry.ref_id);
    // The outer check is a failed read, the inner one a row that does not exist; both give the
    // same text.
    if (!found || !*found) return "mẫu đã xoá";
    return fmt::format("mẫu \"{}\"", (*found)->name);
  }
  auto found = db::select_auto_reply(db, entry.account_id, entry.ref_id);
  if (!found || !*found) return "luật đã xoá";
  return fmt::format("luật \"{}\"", rule_label(**found));
}

ThreadInfo read_thread_info(sqlite3* db, const std::string& account_id, const std::string& id,
                            const std::string& name) {
  ThreadInfo info;
  info.id = id;
  info.name = name;
  // A failed read and a missing row both leave the field at its default, so the bar still opens
  // with whatever could be read.
  if (auto note = db::select_thread_note(db, account_id, id); note && *note) info.note = **note;
  if (auto row = db::select_thread_autoreply(db, account_id, id); row && *row) {
    const auto& entry = **row;
    info.auto_reply =
        AutoReplyChoice{entry.mode, entry.source, entry.ref_id, thread_autoreply_label(db, entry)};
  }
  if (auto rules = db::select_auto_replies(db, account_id)) {
    for (const auto& rule : *rules) info.rules.push_back(RuleEntry{rule.id, rule_label(rule)});
  }
  if (auto list = db::select_templates(db, account_id)) {
    for (const auto& t : *list) info.templates.push_back(TemplateEntry{t.id, t.name});
  }
  if (auto excluded = db::select_contact_excluded(db, account_id, id)) info.excluded = *excluded;
  if (auto tags = db::select_contact_tags(db, account_id, id)) info.tags = std::move(*tags);
  info.global_on = settings::load_account_settings(db, account_id).auto_reply_enabled;
  return info;
}

json::Value thread_info_json(const ThreadInfo& info) {
  // Without an override the page gets {"mode": "default"} alone, with no source, refId or label.
  json::Value auto_reply{{"mode", "default"}};
  if (info.auto_reply) {
    const auto& a = *info.auto_reply;
    auto_reply = {{"mode", a.mode}, {"source", a.source}, {"refId", a.ref_id}, {"label", a.label}};
  }
  // Made as an array from the start, so that an account without rules sends an empty list.
  json::Value rules = json::Value::array();
  for (const auto& r : info.rules) rules.push_back({{"id", r.id}, {"label", r.label}});
  json::Value templates = json::Value::array();
  for (const auto& t : info.templates) templates.push_back({{"id", t.id}, {"name", t.name}});
  json::Value tags = json::Value::array();
  for (const auto& tag : info.tags) tags.push_back(tag);
  return json::Value{{"id", info.id},
                     {"name", info.name},
                     {"note", info.note},
                     {"autoReply", std::move(auto_reply)},
                     {"rules", std::move(rules)},
                     {"templates", std::move(templates)},
                     {"globalOn", info.global_on},
                     {"excluded", info.excluded},
                     {"tags", std::move(tags)}};
}

void push_thread_info(App& app, AppState& state, const std::string& account_id,
                      const std::string& id, const std::string& name) {
  ThreadInfo info;
  {
    // The lock ends with this block. eval_page_method() may wait for the main thread, which could
    // itself be waiting for the database.
    auto db = state.lock_db();
    info = read_thread_info(db, account_id, id, name);
  }
  eval_page_method(app, account_id, "setThreadInfo", thread_info_json(info));
}

Result<std::vector<records::ThreadAutoReplyEntry>> list_thread_autoreply(
    AppState& state, const std::string& account_id) {
  // Held until the return, because thread_autoreply_label() queries the database again for each
  // row in mode "on".
  auto db = state.lock_db();
  auto rows = db::select_thread_autoreplies(db, account_id);
  if (!rows) return fail(db::db_error_text(rows.error()));
  std::vector<records::ThreadAutoReplyEntry> entries;
  entries.reserve(rows->size());
  for (const auto& row : *rows) {
    records::ThreadAutoReplyEntry e;
    e.target_id = row.target_id;
    e.target_name = row.target_name;
    e.mode = row.mode;
    if (row.mode == "on") e.label = thread_autoreply_label(db, row);
    e.updated_at = row.updated_at;
    entries.push_back(std::move(e));
  }
  return entries;
}

Result<void> clear_thread_autoreply(App& app, AppState& state, const std::string& account_id,
                                    const std::string& target_id) {
  {
    // Scoped so that the event and the page refresh below run without the database lock.
    auto db = state.lock_db();
    auto gone = db::delete_thread_autoreply(db, account_id, target_id);
    if (!gone) return fail(db::db_error_text(gone.error()));
  }
  app.shell().emit("thread-autoreply", json::Value{{"accountId", account_id}});
  eval_page_method(app, account_id, "refreshThread", nullptr);
  return {};
}

void eval_page_method(App& app, const std::string& account_id, std::string_view method,
                      const json::Value& params) {
  auto& shell = app.shell();
  const std::string label = bridge::zalo_label(account_id);
  // Saves building a script nobody would run. The view can still close before eval(), which is why
  // that result is ignored. `method` goes into the script as it stands, so it must be a plain
  // function name; `params` is serialised as JSON. A page without `__qx` skips the call.
  if (!shell.has_webview(label)) return;
  (void)shell.eval(label,
                   fmt::format("window.__qx && window.__qx.{}({});", method, json::dump(params)));
}

void page_toast(App& app, const std::string& account_id, const std::string& text, bool ok,
                bool clear_composer) {
  eval_page_method(app, account_id, "toast",
                   json::Value{{"text", text}, {"ok", ok}, {"clearComposer", clear_composer}});
}

}  // namespace torvane::thread_ui
