// The core side of the conversation bar inside each Zalo page: the per-conversation auto-reply
// overrides and how they are labelled, the bar's data for the open conversation, and small page
// calls that are not waited for.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/records.h"
#include "base/result.h"
#include "page/app_state.h"
#include "store/store_templates.h"

namespace torvane::thread_ui {

// How a keyword rule is named: up to three of its keywords (split at new lines and commas only,
// trimmed, as typed), " → " and the first 40 characters of its raw reply ("…" when cut).
std::string rule_label(const records::AutoReplyRule& rule);

// How an override is named: `mẫu "<name>"` or `luật "<rule label>"`; a template or rule that is
// gone (or cannot be read) gives "mẫu đã xoá" or "luật đã xoá". The caller holds the database lock.
std::string thread_autoreply_label(sqlite3* db, const db::ThreadAutoReply& entry);

// The conversation's own auto-reply choice as the bar shows it.
struct AutoReplyChoice {
  std::string mode;
  std::string source;
  std::string ref_id;
  std::string label;
};

struct RuleEntry {
  std::string id;
  std::string label;
};

struct TemplateEntry {
  std::string id;
  std::string name;
};

// What the bar shows for one conversation.
struct ThreadInfo {
  std::string id;
  std::string name;
  std::string note;                           // "" without a note
  std::optional<AutoReplyChoice> auto_reply;  // none: the account's rules apply ("default")
  std::vector<RuleEntry> rules;               // every rule, disabled ones too, by creation time
  std::vector<TemplateEntry> templates;       // by name, ASCII letters without case
  bool global_on = false;                     // the account's auto-reply switch
  bool excluded = false;
  std::vector<std::string> tags;
};

// Reads the bar's data; every failed read falls back to its empty value. The caller holds the
// database lock.
ThreadInfo read_thread_info(sqlite3* db, const std::string& account_id, const std::string& id,
                            const std::string& name);
// The payload of the page function `setThreadInfo`.
json::Value thread_info_json(const ThreadInfo& info);

// Builds the bar's data under the database lock and hands it to the account's page. Never fails.
// Takes the database lock: never call it while holding it.
void push_thread_info(App& app, AppState& state, const std::string& account_id,
                      const std::string& id, const std::string& name);

// Every override of the account, newest first; the label is given for mode "on" only.
Result<std::vector<records::ThreadAutoReplyEntry>> list_thread_autoreply(
    AppState& state, const std::string& account_id);

// Removes the conversation's override, then reports "thread-autoreply" {accountId} and asks the
// page to refresh its bar, also when there was no override. A database failure answers
// "db: ..." and does neither.
Result<void> clear_thread_autoreply(App& app, AppState& state, const std::string& account_id,
                                    const std::string& target_id);

// Runs `window.__qx.<method>(params)` in the account's page without waiting; a missing web view
// or a failed evaluation is silent. Takes no window lock.
void eval_page_method(App& app, const std::string& account_id, std::string_view method,
                      const json::Value& params);
// A short message in the account's page; ok false shows it as an error; clear_composer also
// empties Zalo's composer.
void page_toast(App& app, const std::string& account_id, const std::string& text, bool ok,
                bool clear_composer);

}  // namespace torvane::thread_ui
