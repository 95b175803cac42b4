// Keyword auto-reply: the rules of each account, how a message text is matched against them, the
// bodies of the auto-reply commands, and the background loop that answers new incoming messages.
//
// The loop visits every account every 5 s. It reads the conversation list the account's Zalo page
// shows (page method `inbox`), finds conversations whose last message is new and from the other
// side, picks a reply (the conversation's override in mode "on", else the first matching enabled
// rule), renders it and sends it through the page (`sendMessage`), then logs it and emits
// "auto-reply". It never opens a window and never waits for one: an account without a web view or
// with a busy window is passed over. A message is answered only when it came after the moment the
// account began to take part (its web view created, its switch turned on ...), to the millisecond:
// a conversation not seen yet is judged by that moment, one seen before by its own newest time
// already accounted for (Zalo renders only the rows near the list's viewport).
#pragma once

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/periodic.h"
#include "base/records.h"
#include "base/result.h"
#include "page/app_state.h"
#include "store/store_templates.h"

namespace torvane::autoreply {

inline constexpr std::string_view kNoKeywordText = "Nhập ít nhất một từ khoá";
inline constexpr std::string_view kNoReplyText = "Nhập nội dung trả lời";
inline constexpr std::string_view kBadModeOrScopeText = "Cách so khớp hoặc phạm vi không hợp lệ";
inline constexpr std::string_view kBusyNote = "Đang trả lời tự động";
// The sender the page reports for the account's own messages.
inline constexpr std::string_view kOwnSender = "Bạn";
inline constexpr std::string_view kTemplateReplyPrefix = "tpl:";
// Follows the error of a reply whose call a script dialog held past its deadline.
inline constexpr std::string_view kMayHaveGoneText =
    "Tin trả lời có thể đã được gửi trước khi hộp thoại mở, đừng gửi lại.";

inline constexpr std::int64_t kDefaultLogLimit = 50;
inline constexpr std::int64_t kMaxLogLimit = 500;
inline constexpr std::int64_t kLogRowsKept = 500;
inline constexpr std::size_t kIncomingChars = 300;
inline constexpr std::int64_t kOverrideMinCooldownSecs = 90;

inline constexpr std::chrono::seconds kPassInterval{5};
inline constexpr std::chrono::milliseconds kReplyPause{1500};
inline constexpr std::uint64_t kInboxTimeoutMs = 10'000;
inline constexpr std::uint64_t kSendTimeoutMs = 60'000;

// What Zalo's conversation list shows instead of a real message (a photo, a sticker, a call ...),
// normalised. A message whose whole normalised text is one of them is never answered.
// clang-format off
inline constexpr std::array<std::string_view, 26> kMediaPlaceholders = {
    "file", "link", "ảnh", "video", "tệp", "voice", "[gif]", "gif", "[file]", "[link]",
    "[tin nhắn thoại]", "tin nhắn thoại", "cuộc gọi thoại", "cuộc gọi video", "[danh thiếp]",
    "danh thiếp", "cuộc gọi", "nhắc hẹn", "bình chọn", "sticker", "[video]", "[sticker]", "vị trí",
    "hình ảnh", "[vị trí]", "[hình ảnh]"};
// clang-format on

// ---- matching (pure; any thread)

// Runs of Unicode white space become one space, both ends trimmed, then the full Unicode lower
// case.
std::string normalize_message_text(std::string_view text);

// The normalised, non-empty keywords of a rule's keyword text (separated by newline, "," or ";"),
// in written order.
std::vector<std::string> split_keywords(std::string_view keywords);

// A letter or digit of any script: Unicode Alphabetic, or general category Nd, Nl or No. Every
// other character is a word boundary.
bool is_alphanumeric(char32_t c);

// Whether the rule answers a message `text` in a conversation of `kind` ("friend" or "group"):
// enabled, in scope, and one keyword found by the rule's mode ("exact", "starts", anything else
// counts as "contains" of a whole word).
bool rule_matches(const records::AutoReplyRule& rule, std::string_view kind, std::string_view text);

bool is_media_placeholder(std::string_view text);

// ---- command bodies (command thread; each holds the database lock only for its statements)

struct SaveRuleArgs {
  std::string account_id;
  std::optional<std::string> id;
  std::string keywords;
  std::string match_mode;
  std::string scope;
  std::string reply;
  std::optional<std::int64_t> cooldown_secs;
  std::optional<bool> enabled;
};

// Validates (keywords, then reply, then mode and scope) and inserts or updates the rule; answers
// the row as stored. An id that is not a rule of this account gets a fresh id. `now` is the Unix
// time written as updatedAt (and createdAt of a new rule).
Result<records::AutoReplyRule> save_auto_reply(AppState& state, const SaveRuleArgs& args,
                                               std::int64_t now);
Result<records::AutoReplyRule> save_auto_reply(AppState& state, const SaveRuleArgs& args);

// Deletes the rule with that id, whatever its account; answers the rows deleted (0 or 1).
// Overrides naming the rule stay.
Result<std::int64_t> delete_auto_reply(AppState& state, const std::string& id);

// The account's rules by creation time, disabled ones included.
Result<std::vector<records::AutoReplyRule>> list_auto_replies(AppState& state,
                                                              const std::string& account_id);

// Absent: 50; otherwise clamped to 1..500.
std::int64_t log_limit(std::optional<std::int64_t> limit);
// The account's newest log rows, newest first.
Result<std::vector<records::AutoReplyLogEntry>> auto_reply_log(AppState& state,
                                                               const std::string& account_id,
                                                               std::optional<std::int64_t> limit);

// ---- the loop

// The reply chosen for one message. `reply_id` is a rule id, or "tpl:" and a template id.
struct ResolvedReply {
  std::string reply_id;
  std::string text;  // template language, not rendered
  std::int64_t cooldown_secs = 0;
};

std::vector<records::AutoReplyRule> keep_enabled_rules(std::vector<records::AutoReplyRule> rules);

// The reply of an override in mode "on": its template (cool-down 90 s) or its rule (cool-down at
// least 90 s, whether the rule is enabled or not). std::nullopt when the template or rule is gone
// or cannot be read. The caller holds the database lock.
std::optional<ResolvedReply> resolve_thread_reply(sqlite3* db, const db::ThreadAutoReply& entry);

// What the loop remembers during one run of the process; never stored.
struct Memory {
  // Accounts taking part, each with the moment (Unix ms) it began to, fixed by its first inbox
  // answer.
  std::map<std::string, std::int64_t> seen_accounts;
  // Account to the time (ms) of the last pass that found it not taking part.
  std::map<std::string, std::int64_t> left_at;
  // (account id, conversation id) to the newest last-message time (ms) already accounted for.
  std::map<std::pair<std::string, std::string>, std::int64_t> last_message_ms;
  // (reply id, conversation id) to the Unix time the loop last started that reply there.
  std::map<std::pair<std::string, std::string>, std::int64_t> last_reply_at;
};

// The current Unix time in milliseconds.
using Now = std::function<std::int64_t()>;

// One pass over every account. Sends and pauses run on the calling thread (never the main
// thread); the 1.5 s pause after each reply goes through `app.clock`.
void run_pass(App& app, AppState& state, Memory& memory, const Now& now);
void run_pass(App& app, AppState& state, Memory& memory);

// The task: a pass 5 s after start and 5 s after the end of each pass, until stopped.
class Loop {
 public:
  Loop(App& app, AppState& state);
  ~Loop();  // stops and joins
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

 private:
  App& m_app;
  AppState& m_state;
  Memory m_memory;
  periodic::Task m_task;  // last: starts after the rest is built
};

}  // namespace torvane::autoreply
