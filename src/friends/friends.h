// Friend invitations: the per-account queue of invitations (`friend_requests`), the sender
// settings, the greeting, and the imports that fill the queue from member files and phone lists.
//
// Storage functions take the open connection (the caller holds the database lock) and plain
// values; they never lock, emit or talk to a page. A database failure is answered with the
// library's own message: the friend commands pass it on without the "db: " prefix. The command
// bodies take the lock themselves and hold it for their whole database work. Their bulk walks (mark
// accepted, requeue, delete, the imports) run one statement per row inside one commit
// (`db::in_one_commit`): a failure part-way stops the walk and keeps the earlier changes.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/records.h"
#include "base/result.h"
#include "base/timeutil.h"
#include "messaging/phones.h"
#include "messaging/template.h"
#include "page/app_state.h"

namespace torvane::friends {

// ---------------------------------------------------------------- the queue

inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kSent = "sent";
inline constexpr std::string_view kAccepted = "accepted";
inline constexpr std::string_view kRecalled = "recalled";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kSkipped = "skipped";

// true when the row was added; false when the account already has a row for that uid (whatever
// its status), which is left as it is.
Result<bool> insert_friend_request(sqlite3* db, const records::FriendRequest& request);
// std::nullopt when no row has that id.
Result<std::optional<records::FriendRequest>> get_friend_request(sqlite3* db,
                                                                 const std::string& id);
// Every row of the account, oldest import first and the rows of one import in insertion order.
// One unreadable row fails the whole list.
Result<std::vector<records::FriendRequest>> list_friend_requests(sqlite3* db,
                                                                 const std::string& account_id);
// The oldest queued row; with `allow_phone` false only rows without a phone qualify.
Result<std::optional<records::FriendRequest>> next_friend_to_send(sqlite3* db,
                                                                  const std::string& account_id,
                                                                  bool allow_phone);
// The `sent` row with the oldest `sent_at` strictly before `cutoff` (Unix seconds).
Result<std::optional<records::FriendRequest>> next_friend_to_recall(sqlite3* db,
                                                                    const std::string& account_id,
                                                                    std::int64_t cutoff);
// Rows whose `sent_at` is at or after `since`, whatever their status now (a requeued row has none).
Result<std::int64_t> count_friend_sent_since(sqlite3* db, const std::string& account_id,
                                             std::int64_t since);
// The same for phone rows only.
Result<std::int64_t> count_phone_friend_sent_since(sqlite3* db, const std::string& account_id,
                                                   std::int64_t since);
// The latest `sent_at` of the account; std::nullopt when no row was ever sent.
Result<std::optional<std::int64_t>> last_friend_sent_at(sqlite3* db, const std::string& account_id);

// Sets `status` and `error` (std::nullopt clears it) and stamps `updated_at` with `now`;
// `sent_at` is stamped only by "sent" and `recalled_at` only by "recalled", both otherwise kept.
// "sent" also adds one to the account's invitation counters of the day (`sent_counts`) in the
// same transaction. Answers the rows changed (0 for an unknown id, which is no error).
Result<std::int64_t> set_friend_status(sqlite3* db, const std::string& id, std::string_view status,
                                       const std::optional<std::string>& error,
                                       std::int64_t now = timeutil::now_ts());

// Marks `accepted` every `sent` or `queued` row of the account whose uid is in `friend_ids`
// (phone rows never match). A row that cannot be read is skipped; a failing update stops the walk
// and is answered, the rows marked before it stay marked. Answers the rows changed.
Result<std::int64_t> mark_friends_accepted(sqlite3* db, const std::string& account_id,
                                           const std::unordered_set<std::string>& friend_ids);

// Puts each `failed`, `recalled` or `skipped` row of `ids` back to `queued` (error, sent and
// recall times cleared; the last greeting kept). Other ids change nothing. One statement per id;
// the first failure stops the walk. Answers the rows changed.
Result<std::int64_t> requeue_friend_requests(sqlite3* db, const std::vector<std::string>& ids,
                                             std::int64_t now);
// Deletes the rows of `ids`, whatever their status; one statement per id. Answers the rows deleted.
Result<std::int64_t> delete_friend_requests(sqlite3* db, const std::vector<std::string>& ids);

// Broadcasts "friends-changed" (payload null). Never blocks.
void emit_friends_changed(App& app);

// Bodies of `friend_list`, `friend_requeue` and `friend_delete`. The last two emit
// "friends-changed" after their walk (also for a count of 0), never after a failure.
Result<std::vector<records::FriendRequest>> friend_list(AppState& state,
                                                        const std::string& account_id);
Result<std::int64_t> friend_requeue(App& app, AppState& state, const std::vector<std::string>& ids);
Result<std::int64_t> friend_delete(App& app, AppState& state, const std::vector<std::string>& ids);

// ---------------------------------------------------------------- sender settings

inline constexpr std::string_view kDefaultGroupGreeting =
    "Xin chào {name}, mình là {me}. Mình biết bạn qua nhóm {group}. Kết bạn với mình nhé!";

inline constexpr std::int64_t kMinPerDay = 1;
inline constexpr std::int64_t kMaxPerDay = 200;
inline constexpr std::int64_t kMinGapSecs = 20;
inline constexpr std::int64_t kMaxGapSecs = 3600;
inline constexpr std::int64_t kMinRecallDays = 0;
inline constexpr std::int64_t kMaxRecallDays = 365;

// Switches off, 20 per day, 90 s apart, recall after 7 days, the two built-in greetings.
records::FriendSettings default_friend_settings();
std::string default_phone_message();

// An optional "+" or "-" and one or more ASCII digits, nothing else, within the signed 64-bit
// range; std::nullopt otherwise.
std::optional<std::int64_t> parse_stored_int(std::string_view text);

// The settings of the account over the defaults, numbers clamped to their bounds, a blank greeting
// read as the built-in one. Never fails: a value that cannot be read counts as missing.
records::FriendSettings load_friend_settings(sqlite3* db, const std::string& account_id);

// Writes the key "fr_<name>:<account id>" (insert or replace).
Result<std::int64_t> kv_set_friend_setting(sqlite3* db, const std::string& account_id,
                                           std::string_view name, std::string_view value);

// The day's figure of the invitation cap at `now`: the larger of the day's counter and the rows
// sent since local midnight (UTC+7), so that requeued or deleted rows still count.
Result<std::int64_t> friend_sent_today(sqlite3* db, const std::string& account_id,
                                       std::int64_t now);

// Body of `friend_settings`: the settings and the figure the daily cap reads now; a figure that
// cannot be read is answered as the cap itself, since the loop then holds back.
records::FriendSettingsAnswer friend_settings(AppState& state, const std::string& account_id);
// Body of `friend_save_settings`: writes the seven keys (numbers clamped, greetings trimmed; the
// first failed write stops the save and is answered), emits "friends-changed" and answers what
// `load_friend_settings` reads back under the same hold of the lock.
Result<records::FriendSettings> friend_save_settings(App& app, AppState& state,
                                                     const std::string& account_id,
                                                     const records::FriendSettings& settings);

// ---------------------------------------------------------------- greeting

inline constexpr std::size_t kGreetingMaxChars = 150;

// The greeting of one invitation: "{me}" and then "{group}" replaced as plain text, the result
// rendered by the template language for `name` (so braces inside the inserted names are template
// syntax), white space collapsed to single spaces, and a text longer than 150 characters cut to
// its first 149 (trailing white space dropped) followed by "…". Never fails.
std::string render_friend_message(std::string_view tmpl, std::string_view name, std::string_view me,
                                  std::string_view group);
// The same at the Unix time `now` with spin choices drawn by `pick`.
std::string render_friend_message(std::string_view tmpl, std::string_view name, std::string_view me,
                                  std::string_view group, std::int64_t now, const tmpl::Pick& pick);

// Body of `friend_preview_message`: the template rendered for "Nguyễn Văn A" in the group
// "Tên nhóm", signed with the account's Zalo name when it has one (an empty one included), else
// "Tôi". Never fails.
std::string friend_preview_message(AppState& state, const std::string& account_id,
                                   std::string_view tmpl);

// ---------------------------------------------------------------- member files and phone lists

inline constexpr std::string_view kEmptyCsvText = "file csv trống";
inline constexpr std::string_view kNoUserIdColumnText = "file csv thiếu cột 'User ID'";
inline constexpr std::string_view kImportNoGroupText =
    "File này không ghi nhóm (xuất từ bản cũ). Chọn nhóm nguồn rồi nhập lại, hoặc xuất lại danh "
    "sách thành viên";
inline constexpr std::string_view kTargetsNoGroupText =
    "File này không ghi nhóm (xuất từ bản cũ). Xuất lại danh sách thành viên rồi nhập lại";
inline constexpr std::string_view kUnknownGroupNameText =
    "Không biết tên nhóm; đồng bộ danh bạ rồi chọn lại nhóm";
inline constexpr std::string_view kPhoneGroupName = "số điện thoại";

// One member line of a member file.
struct MemberRow {
  std::string uid;  // trimmed; may be empty
  std::string name;
  bool is_friend = false;  // the file marks the member as a friend of the account
  bool me = false;         // the line is the account itself
};

struct MemberFile {
  std::optional<std::string> group_id;  // the first non-empty group id cell
  std::string group_name;               // the first non-empty group name cell, else empty
  std::vector<MemberRow> rows;          // every data line, in file order
};

// The fields of one CSV line (always at least one): commas outside double quotes separate, a
// double quote anywhere toggles quoting and is dropped, "" inside quotes is one quote, an
// unclosed quote runs to the end; fields are not trimmed.
using phones::split_csv_line;

// Each cell trimmed of white space and lower-cased (Unicode rules).
std::vector<std::string> normalize_header_cells(const std::vector<std::string>& cells);

// Walks the lines of a text: a line ends at LF, CR LF or a lone CR.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : m_text(text) {}
  // The next line, blank or not.
  std::optional<std::string_view> next_line();
  // The next line that is not blank.
  std::optional<std::string_view> next_nonblank_line();
  // The next CSV record: the next non-blank line, or, when that line ends inside a field that
  // opened with a double quote at its start and a later line holds the field's closing quote
  // followed by a comma or the line's end, the text up to that line with its line breaks as
  // written. Any other quote stays within its line.
  std::optional<std::string> next_record();

 private:
  std::string_view m_text;
  std::size_t m_pos = 0;
};

// Reads a member file: columns found by header name (English or Vietnamese, with or without
// accents, in any order), a first "sep=" line skipped, byte-order marks dropped, the export's text
// mark taken off every cell (text::unmark_text). The file is read by files::read_text_file, whose
// refusals it answers; otherwise it fails with kEmptyCsvText or kNoUserIdColumnText. Each record
// (LineCursor::next_record) is one row.
Result<MemberFile> read_member_csv(const std::string& path);
// The same over the file's bytes.
Result<MemberFile> parse_member_csv(std::string_view bytes);

// At least 8 characters, all ASCII digits.
bool is_valid_member_id(std::string_view uid);

// How an import writes its rows once the file is read and checked without the database lock:
// in steps of at most `max_rows` rows or about `budget` of time, each step one transaction under
// one short hold of the lock, so that other commands and the senders wait for one step at most.
// `between` runs without the lock after the check and after every step but the last (a test's
// seam).
struct ImportSteps {
  std::size_t max_rows = 20'000;
  std::chrono::milliseconds budget{50};
  std::function<void()> between;
};

// Body of `friend_import`: queues one invitation per new member of the file. A group chosen in
// the interface (`group_id` / `group_name`, each when not empty) wins over the group the file
// records. Without a group name the account's synced groups are asked. No event.
Result<records::FriendImportResult> friend_import(AppState& state, const std::string& account_id,
                                                  const std::string& path,
                                                  const std::optional<std::string>& group_id,
                                                  const std::optional<std::string>& group_name,
                                                  const ImportSteps& steps = {});
// Body of `import_member_targets`: the members with a valid id other than the account itself,
// friends and repeats kept, for scheduled messages. Reads no database.
Result<std::vector<records::MemberTarget>> import_member_targets(const std::string& path);
// Body of `friend_import_phones`: queues one invitation per valid number of a phone list
// (uid "p:<number>", the number as name when the list gives none). No event.
Result<records::FriendImportResult> friend_import_phones(AppState& state,
                                                         const std::string& account_id,
                                                         const std::string& path,
                                                         const ImportSteps& steps = {});

}  // namespace torvane::friends
