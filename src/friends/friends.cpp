#include "friends/friends.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/text.h"
#include "messaging/phones.h"
#include "platform/shell.h"
#include "store/db.h"
#include "store/sent_counts.h"
#include "store/settings.h"
#include "store/store_accounts.h"
#include "store/store_contacts.h"

namespace torvane::friends {

namespace {

using db::Param;
using db::Stmt;

std::string select_sql(std::string_view tail) {
  return fmt::format("SELECT {} FROM friend_requests {}", db::kFriendRequestCols, tail);
}

}  // namespace

// ---------------------------------------------------------------- the queue

Result<bool> insert_friend_request(sqlite3* db, const records::FriendRequest& r) {
  static const std::string sql = fmt::format(
      "INSERT OR IGNORE INTO friend_requests({}) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)",
      db::kFriendRequestCols);
  auto st = DB_TRY(Stmt::prepare(db, sql));
  st.bind_text(1, r.id)
      .bind_text(2, r.account_id)
      .bind_text(3, r.uid)
      .bind_text(4, r.name)
      .bind_text(5, r.group_id)
      .bind_text(6, r.group_name)
      .bind_text(7, r.status)
      .bind_opt_text(8, r.message)
      .bind_opt_text(9, r.error)
      .bind_int(10, r.created_at)
      .bind_opt_int(11, r.sent_at)
      .bind_opt_int(12, r.recalled_at)
      .bind_int(13, r.updated_at)
      .bind_opt_text(14, r.phone);
  auto changed = DB_TRY(st.run());
  return changed == 1;
}

Result<std::optional<records::FriendRequest>> get_friend_request(sqlite3* db,
                                                                 const std::string& id) {
  return db::query_friend_request(db, select_sql("WHERE id = ?1"), {Param(id)});
}

Result<std::vector<records::FriendRequest>> list_friend_requests(sqlite3* db,
                                                                 const std::string& account_id) {
  auto st =
      DB_TRY(Stmt::prepare(db, select_sql("WHERE account_id = ?1 ORDER BY created_at, rowid")));
  st.bind_text(1, account_id);
  return db::collect_friend_requests(st);
}

Result<std::optional<records::FriendRequest>> next_friend_to_send(sqlite3* db,
                                                                  const std::string& account_id,
                                                                  bool allow_phone) {
  return db::query_friend_request(
      db,
      select_sql("WHERE account_id = ?1 AND status = 'queued' AND (?2 OR phone IS NULL) "
                 "ORDER BY created_at, rowid LIMIT 1"),
      {Param(account_id), Param(std::int64_t{allow_phone ? 1 : 0})});
}

Result<std::optional<records::FriendRequest>> next_friend_to_recall(sqlite3* db,
                                                                    const std::string& account_id,
                                                                    std::int64_t cutoff) {
  return db::query_friend_request(
      db,
      select_sql("WHERE account_id = ?1 AND status = 'sent' AND sent_at < ?2 "
                 "ORDER BY sent_at LIMIT 1"),
      {Param(account_id), Param(cutoff)});
}

Result<std::int64_t> count_friend_sent_since(sqlite3* db, const std::string& account_id,
                                             std::int64_t since) {
  auto st = DB_TRY(Stmt::prepare(
      db, "SELECT COUNT(*) FROM friend_requests WHERE account_id = ?1 AND sent_at >= ?2"));
  st.bind_text(1, account_id).bind_int(2, since);
  return db::query_int(st);
}

Result<std::int64_t> count_phone_friend_sent_since(sqlite3* db, const std::string& account_id,
                                                   std::int64_t since) {
  auto st = DB_TRY(Stmt::prepare(db,
                                 "SELECT COUNT(*) FROM friend_requests WHERE account_id = ?1 AND "
                                 "phone IS NOT NULL AND sent_at >= ?2"));
  st.bind_text(1, account_id).bind_int(2, since);
  return db::query_int(st);
}

Result<std::optional<std::int64_t>> last_friend_sent_at(sqlite3* db,
                                                        const std::string& account_id) {
  auto st =
      DB_TRY(Stmt::prepare(db, "SELECT MAX(sent_at) FROM friend_requests WHERE account_id = ?1"));
  st.bind_text(1, account_id);
  bool row = DB_TRY(st.step());
  if (!row) return std::optional<std::int64_t>();
  return st.opt_integer(0);
}

namespace {

Result<std::int64_t> write_friend_status(sqlite3* db, const std::string& id,
                                         std::string_view status,
                                         const std::optional<std::string>& error,
                                         std::int64_t now) {
  auto st = DB_TRY(
      Stmt::prepare(db,
                    "UPDATE friend_requests SET status = ?2, error = ?3, updated_at = ?4,\n"
                    "sent_at = COALESCE(?5, sent_at), recalled_at = COALESCE(?6, recalled_at)\n"
                    "WHERE id = ?1"));
  st.bind_text(1, id).bind_text(2, status).bind_opt_text(3, error).bind_int(4, now);
  st.bind_opt_int(5, status == kSent ? std::optional<std::int64_t>(now) : std::nullopt);
  st.bind_opt_int(6, status == kRecalled ? std::optional<std::int64_t>(now) : std::nullopt);
  return st.run();
}

}  // namespace

Result<std::int64_t> set_friend_status(sqlite3* db, const std::string& id, std::string_view status,
                                       const std::optional<std::string>& error, std::int64_t now) {
  if (status != kSent) return write_friend_status(db, id, status, error, now);
  // The day's counters go up with the row, so that deleting the row later lifts no cap.
  return db::in_transaction(db, [&]() -> Result<std::int64_t> {
    const std::int64_t changed = DB_TRY(write_friend_status(db, id, status, error, now));
    auto st = DB_TRY(Stmt::prepare(
        db, "SELECT account_id, phone IS NOT NULL FROM friend_requests WHERE id = ?1"));
    st.bind_text(1, id);
    if (changed == 0 || !DB_TRY(st.step())) return changed;
    const std::string account_id = DB_TRY(st.text(0));
    const bool phone = DB_TRY(st.flag(1));
    DB_CHECK(sent_counts::add_one(db, sent_counts::kInvites, account_id, now));
    if (phone) DB_CHECK(sent_counts::add_one(db, sent_counts::kPhoneInvites, account_id, now));
    return changed;
  });
}

Result<std::int64_t> mark_friends_accepted(sqlite3* db, const std::string& account_id,
                                           const std::unordered_set<std::string>& friend_ids) {
  if (friend_ids.empty()) return std::int64_t{0};
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto st = DB_TRY(Stmt::prepare(db,
                                   "SELECT id, uid FROM friend_requests WHERE account_id = ?1 AND "
                                   "status IN ('sent', 'queued')"));
    st.bind_text(1, account_id);
    rows = DB_TRY(db::collect_id_uid_rows(st));
  }
  const std::int64_t now = timeutil::now_ts();
  return db::in_one_commit(db, [&]() -> Result<std::int64_t> {
    std::int64_t count = 0;
    for (const auto& [id, uid] : rows) {
      if (!friend_ids.contains(uid)) continue;
      count += DB_TRY(set_friend_status(db, id, kAccepted, std::nullopt, now));
    }
    return count;
  });
}

Result<std::int64_t> requeue_friend_requests(sqlite3* db, const std::vector<std::string>& ids,
                                             std::int64_t now) {
  auto st = DB_TRY(
      Stmt::prepare(db,
                    "UPDATE friend_requests SET status = 'queued', error = NULL, sent_at = NULL, "
                    "recalled_at = NULL, updated_at = ?2 WHERE id = ?1 AND status IN "
                    "('failed','recalled','skipped')"));
  return db::in_one_commit(db, [&]() -> Result<std::int64_t> {
    std::int64_t count = 0;
    for (const auto& id : ids) {
      st.reset();
      st.bind_text(1, id).bind_int(2, now);
      count += DB_TRY(st.run());
    }
    return count;
  });
}

Result<std::int64_t> delete_friend_requests(sqlite3* db, const std::vector<std::string>& ids) {
  auto st = DB_TRY(Stmt::prepare(db, "DELETE FROM friend_requests WHERE id = ?1"));
  return db::in_one_commit(db, [&]() -> Result<std::int64_t> {
    std::int64_t count = 0;
    for (const auto& id : ids) {
      st.reset();
      st.bind_text(1, id);
      count += DB_TRY(st.run());
    }
    return count;
  });
}

void emit_friends_changed(App& app) { app.shell().emit("friends-changed", json::Value()); }

Result<std::vector<records::FriendRequest>> friend_list(AppState& state,
                                                        const std::string& account_id) {
  auto conn = state.lock_db();
  return list_friend_requests(conn, account_id);
}

Result<std::int64_t> friend_requeue(App& app, AppState& state,
                                    const std::vector<std::string>& ids) {
  auto conn = state.lock_db();
  auto count = DB_TRY(requeue_friend_requests(conn, ids, timeutil::now_ts()));
  emit_friends_changed(app);
  return count;
}

Result<std::int64_t> friend_delete(App& app, AppState& state, const std::vector<std::string>& ids) {
  std::int64_t count = 0;
  {
    auto conn = state.lock_db();
    count = DB_TRY(delete_friend_requests(conn, ids));
  }
  emit_friends_changed(app);
  return count;
}

// ---------------------------------------------------------------- sender settings

records::FriendSettings default_friend_settings() {
  records::FriendSettings s;
  s.enabled = false;
  s.auto_recall = false;
  s.per_day = 20;
  s.gap_secs = 90;
  s.recall_days = 7;
  s.message = std::string(kDefaultGroupGreeting);
  s.phone_message = default_phone_message();
  return s;
}

std::string default_phone_message() { return std::string(records::kDefaultPhoneGreeting); }

std::optional<std::int64_t> parse_stored_int(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Read with the sign in place so that the lowest value, whose magnitude has no positive
  // counterpart, still reads.
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  const char* end = signed_text.data() + signed_text.size();
  auto [ptr, ec] = std::from_chars(signed_text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

namespace {

std::string friend_key(std::string_view name, const std::string& account_id) {
  return fmt::format("fr_{}:{}", name, account_id);
}

std::optional<std::string> read_friend_key(sqlite3* db, std::string_view name,
                                           const std::string& account_id) {
  auto value = settings::kv_get(db, friend_key(name, account_id));
  if (!value) return std::nullopt;  // a failed read counts as missing
  return *value;
}

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

}  // namespace

records::FriendSettings load_friend_settings(sqlite3* db, const std::string& account_id) {
  auto s = default_friend_settings();
  auto flag = [&](std::string_view name) { return read_friend_key(db, name, account_id) == "1"; };
  auto number = [&](std::string_view name, std::int64_t fallback, std::int64_t lo,
                    std::int64_t hi) {
    std::int64_t value = fallback;
    if (auto stored = read_friend_key(db, name, account_id)) {
      if (auto parsed = parse_stored_int(*stored)) value = *parsed;
    }
    return std::clamp(value, lo, hi);
  };
  auto greeting = [&](std::string_view name, std::string& field) {
    auto stored = read_friend_key(db, name, account_id);
    if (stored && !is_blank(*stored)) field = std::move(*stored);
  };
  s.enabled = flag("enabled");
  s.auto_recall = flag("auto_recall");
  s.per_day = number("per_day", s.per_day, kMinPerDay, kMaxPerDay);
  s.gap_secs = number("gap_secs", s.gap_secs, kMinGapSecs, kMaxGapSecs);
  s.recall_days = number("recall_days", s.recall_days, kMinRecallDays, kMaxRecallDays);
  greeting("message", s.message);
  greeting("phone_message", s.phone_message);
  return s;
}

Result<std::int64_t> kv_set_friend_setting(sqlite3* db, const std::string& account_id,
                                           std::string_view name, std::string_view value) {
  return settings::kv_set(db, friend_key(name, account_id), value);
}

Result<std::int64_t> friend_sent_today(sqlite3* db, const std::string& account_id,
                                       std::int64_t now) {
  const std::int64_t midnight = timeutil::local_day_start(now);
  return sent_counts::sent_today(db, sent_counts::kInvites, account_id, midnight,
                                 count_friend_sent_since(db, account_id, midnight));
}

records::FriendSettingsAnswer friend_settings(AppState& state, const std::string& account_id) {
  auto conn = state.lock_db();
  records::FriendSettingsAnswer answer;
  answer.settings = load_friend_settings(conn, account_id);
  auto sent = friend_sent_today(conn, account_id, timeutil::now_ts());
  if (sent) {
    answer.sent_today = *sent;
    return answer;
  }
  log::get("friends")->warn("invitations sent today by {}: {}", account_id, sent.error().text);
  answer.sent_today = answer.settings.per_day;
  return answer;
}

Result<records::FriendSettings> friend_save_settings(App& app, AppState& state,
                                                     const std::string& account_id,
                                                     const records::FriendSettings& settings) {
  auto conn = state.lock_db();
  const std::pair<std::string_view, std::string> writes[] = {
      {"enabled", settings.enabled ? "1" : "0"},
      {"auto_recall", settings.auto_recall ? "1" : "0"},
      {"per_day", std::to_string(std::clamp(settings.per_day, kMinPerDay, kMaxPerDay))},
      {"gap_secs", std::to_string(std::clamp(settings.gap_secs, kMinGapSecs, kMaxGapSecs))},
      {"recall_days",
       std::to_string(std::clamp(settings.recall_days, kMinRecallDays, kMaxRecallDays))},
      {"message", std::string(text::trim(settings.message))},
      {"phone_message", std::string(text::trim(settings.phone_message))},
  };
  for (const auto& [name, value] : writes) {
    DB_CHECK(kv_set_friend_setting(conn, account_id, name, value));
  }
  emit_friends_changed(app);
  return load_friend_settings(conn, account_id);
}

// ---------------------------------------------------------------- greeting

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Runs of white space become one space; none is left at either end.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = text::next_char(text, pos);
    if (text::is_white_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

}  // namespace

std::string render_friend_message(std::string_view tmpl, std::string_view name, std::string_view me,
                                  std::string_view group, std::int64_t now,
                                  const tmpl::Pick& pick) {
  std::string text(tmpl);
  replace_all(text, "{me}", me);
  replace_all(text, "{group}", group);
  std::string one_line = collapse_white_space(tmpl::render(text, name, now, pick));
  bool cut = false;
  text::first_chars(one_line, kGreetingMaxChars, &cut);
  if (!cut) return one_line;
  // The collapsed text starts with no white space, so trimming only drops the end of the cut.
  std::string out(text::trim(text::first_chars(one_line, kGreetingMaxChars - 1)));
  out.append("\u2026");
  return out;
}

std::string render_friend_message(std::string_view tmpl, std::string_view name, std::string_view me,
                                  std::string_view group) {
  return render_friend_message(tmpl, name, me, group, timeutil::now_ts(), [](std::size_t count) {
    return static_cast<std::size_t>(random::uniform_int(0, static_cast<std::int64_t>(count) - 1));
  });
}

std::string friend_preview_message(AppState& state, const std::string& account_id,
                                   std::string_view tmpl) {
  auto conn = state.lock_db();
  std::string me = "Tôi";
  if (auto account = db::select_account(conn, account_id); account && *account) {
    if ((*account)->zalo_name) me = *(*account)->zalo_name;
  }
  return render_friend_message(tmpl, "Nguyễn Văn A", me, "Tên nhóm");
}

// ---------------------------------------------------------------- member files and phone lists

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Header texts per column, compared with the normalised cells.
constexpr std::string_view kUserIdHeaders[] = {"id", "uid", "userid", "user id"};
constexpr std::string_view kNameHeaders[] = {"ten", "tên", "name"};
constexpr std::string_view kFriendHeaders[] = {"ban be", "friend", "isfriend", "bạn bè"};
constexpr std::string_view kNoteHeaders[] = {"note", "ghi chu", "ghi chú"};
constexpr std::string_view kGroupIdHeaders[] = {"nhom id", "groupid", "nhóm id", "group id"};
constexpr std::string_view kGroupNameHeaders[] = {"nhom", "nhóm", "group"};
constexpr std::string_view kFriendYes[] = {"1", "co", "có", "yes", "true"};

template <std::size_t N>
bool one_of(std::string_view text, const std::string_view (&options)[N]) {
  return std::find(std::begin(options), std::end(options), text) != std::end(options);
}

// The leftmost cell that is one of `aliases`.
template <std::size_t N>
std::optional<std::size_t> find_column(const std::vector<std::string>& cells,
                                       const std::string_view (&aliases)[N]) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (one_of(cells[i], aliases)) return i;
  }
  return std::nullopt;
}

// The trimmed cell at `column` without the text mark the member export adds; empty when the
// column is absent or the line is short.
std::string_view cell(const std::vector<std::string>& fields, std::optional<std::size_t> column) {
  if (!column || *column >= fields.size()) return {};
  return text::unmark_text(text::trim(fields[*column]));
}

// Leading white space removed and ASCII letters lower-cased.
bool is_separator_line(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t at = pos;
    if (!text::is_white_space(text::next_char(line, pos))) {
      pos = at;
      break;
    }
  }
  std::string rest(line.substr(pos));
  for (auto& c : rest) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return rest.starts_with("sep=");  // so more than three characters
}

}  // namespace

std::vector<std::string> normalize_header_cells(const std::vector<std::string>& cells) {
  std::vector<std::string> out;
  out.reserve(cells.size());
  for (const auto& c : cells) out.push_back(text::to_lower(text::trim(c)));
  return out;
}

std::optional<std::string_view> LineCursor::next_line() {
  return text::next_file_line(m_text, m_pos);
}

std::optional<std::string_view> LineCursor::next_nonblank_line() {
  while (auto line = next_line()) {
    if (!is_blank(*line)) return line;
  }
  return std::nullopt;
}

namespace {

// Whether `line`, read from a field start as split_csv_line reads it, ends inside a quoted part
// that opened at the first character of its field. A quote inside a field may quote to the end of
// its line, but never further.
bool ends_in_open_field(std::string_view line) {
  bool quoted = false;
  bool opened_at_start = false;
  bool field_start = true;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        ++i;
      } else if (quoted) {
        quoted = false;
      } else {
        quoted = true;
        opened_at_start = field_start;
      }
      field_start = false;
    } else {
      field_start = c == ',' && !quoted;
    }
  }
  return quoted && opened_at_start;
}

enum class Close { kRunsOn, kClosed, kBroken };

// Reads `line` inside a quoted field left open by an earlier line. The first quote that is not
// doubled closes the field; it counts only when a comma or the end of the line follows it
// (`after` is then its index + 1), else the field never spanned lines.
Close close_of_open_field(std::string_view line, std::size_t& after) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '"') continue;
    if (i + 1 < line.size() && line[i + 1] == '"') {
      ++i;
      continue;
    }
    if (i + 1 < line.size() && line[i + 1] != ',') return Close::kBroken;
    after = i + 1;
    return Close::kClosed;
  }
  return Close::kRunsOn;
}

}  // namespace

std::optional<std::string> LineCursor::next_record() {
  auto first = next_nonblank_line();
  if (!first) return std::nullopt;
  if (!ends_in_open_field(*first)) return std::string(*first);
  // The record runs on over whole lines while a field that opened with a quote closes properly
  // on a later line; it keeps its line breaks as written. Otherwise it ends with the last line it
  // could close, at least its first line, and the quote left open runs to that line's end.
  const char* begin = first->data();
  const char* end = first->data() + first->size();
  std::size_t resume = m_pos;
  while (auto line = next_line()) {
    std::size_t after = 0;
    const Close close = close_of_open_field(*line, after);
    if (close == Close::kRunsOn) continue;
    if (close == Close::kBroken) break;
    end = line->data() + line->size();
    resume = m_pos;
    if (!ends_in_open_field(line->substr(after))) break;
  }
  m_pos = resume;
  return std::string(begin, end);
}

Result<MemberFile> parse_member_csv(std::string_view bytes) {
  const std::string text = text::decode_utf8_lossy(bytes);
  std::string_view rest = text;
  while (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
  LineCursor lines(rest);
  auto header = lines.next_nonblank_line();
  if (!header) return fail(std::string(kEmptyCsvText));
  if (is_separator_line(*header)) {
    header = lines.next_nonblank_line();
    if (!header) return fail(std::string(kEmptyCsvText));
  }
  const auto cells = normalize_header_cells(split_csv_line(*header));
  const auto uid_col = find_column(cells, kUserIdHeaders);
  const auto name_col = find_column(cells, kNameHeaders);
  const auto friend_col = find_column(cells, kFriendHeaders);
  const auto note_col = find_column(cells, kNoteHeaders);
  const auto group_id_col = find_column(cells, kGroupIdHeaders);
  const auto group_name_col = find_column(cells, kGroupNameHeaders);
  if (!uid_col) return fail(std::string(kNoUserIdColumnText));

  MemberFile file;
  while (auto record = lines.next_record()) {
    const auto fields = split_csv_line(*record);
    MemberRow row;
    row.uid = std::string(cell(fields, uid_col));
    row.is_friend = one_of(text::to_lower(cell(fields, friend_col)), kFriendYes);
    row.name = std::string(cell(fields, name_col));
    row.me = cell(fields, note_col) == "Tôi";
    if (!file.group_id) {
      if (auto id = cell(fields, group_id_col); !id.empty()) file.group_id = std::string(id);
    }
    if (file.group_name.empty()) file.group_name = std::string(cell(fields, group_name_col));
    file.rows.push_back(std::move(row));
  }
  return file;
}

Result<MemberFile> read_member_csv(const std::string& path) {
  auto text = DB_TRY(files::read_text_file(path));
  return parse_member_csv(text);
}

bool is_valid_member_id(std::string_view uid) {
  return uid.size() > 7 &&
         std::all_of(uid.begin(), uid.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

// The ids of the account's synced contacts of kind "friend".
Result<std::unordered_set<std::string>> collect_friend_ids(sqlite3* db,
                                                           const std::string& account_id) {
  auto friends = DB_TRY(db::select_contacts(db, account_id, std::string("friend")));
  std::unordered_set<std::string> ids;
  for (auto& c : friends) ids.insert(std::move(c.id));
  return ids;
}

records::FriendRequest queued_row(const std::string& account_id, std::int64_t now) {
  records::FriendRequest r;
  r.id = ids::new_uuid();
  r.account_id = account_id;
  r.status = std::string(kQueued);
  r.created_at = now;
  r.updated_at = now;
  return r;
}

}  // namespace

namespace {

// Offers the rows `row(i)`, i from 0 to `count`, to the queue in the steps `steps` describes and
// counts each in `added` or, when the account already has a row for its uid, in `already_listed`.
// A failing step keeps the rows written before the failure and answers it.
Result<void> insert_in_steps(AppState& state, std::size_t count,
                             const std::function<records::FriendRequest(std::size_t)>& row,
                             const ImportSteps& steps, records::FriendImportResult& result) {
  using Clock = std::chrono::steady_clock;
  std::size_t next = 0;
  while (next < count) {
    {
      auto conn = state.lock_db();
      const auto started = Clock::now();
      const std::size_t first = next;
      DB_CHECK(db::in_one_commit(conn, [&]() -> Result<void> {
        for (; next < count; ++next) {
          if (next - first >= std::max<std::size_t>(steps.max_rows, 1) ||
              (next > first && Clock::now() - started >= steps.budget)) {
            break;
          }
          const bool added = DB_TRY(insert_friend_request(conn, row(next)));
          ++(added ? result.added : result.already_listed);
        }
        return {};
      }));
    }
    if (next < count) {
      if (steps.between) steps.between();
      // A moment without the lock, so that a command waiting for it gets it before the next step.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return {};
}

}  // namespace

Result<records::FriendImportResult> friend_import(AppState& state, const std::string& account_id,
                                                  const std::string& path,
                                                  const std::optional<std::string>& group_id,
                                                  const std::optional<std::string>& group_name,
                                                  const ImportSteps& steps) {
  auto file = DB_TRY(read_member_csv(path));

  // A group chosen in the interface wins over the one the file records.
  std::string gid;
  if (given(group_id)) {
    gid = *group_id;
  } else if (file.group_id) {
    gid = *file.group_id;
  } else {
    return fail(std::string(kImportNoGroupText));
  }
  std::string gname = given(group_name) ? *group_name : file.group_name;

  std::unordered_set<std::string> friend_ids;
  {
    // Reads only: on the read connection when there is one, so no writer waits for them.
    auto conn = state.read_db();
    if (gname.empty()) {
      auto groups = DB_TRY(db::select_contacts(conn, account_id, std::string("group")));
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&](const records::Contact& c) { return c.id == gid; });
      if (it == groups.end()) return fail(std::string(kUnknownGroupNameText));
      gname = it->name;
    }
    friend_ids = DB_TRY(collect_friend_ids(conn, account_id));
  }
  const std::int64_t now = timeutil::now_ts();

  // Every row is counted here but those to queue; a member the file names twice is offered once
  // and counted once more as already listed, as the queue would answer the second offer.
  records::FriendImportResult result;
  result.group_name = gname;
  std::vector<const MemberRow*> offered;
  std::unordered_set<std::string_view> seen;
  for (const auto& row : file.rows) {
    if (row.me) {
      ++result.me;
    } else if (!is_valid_member_id(row.uid)) {
      ++result.invalid;
    } else if (row.is_friend || friend_ids.contains(row.uid)) {
      ++result.already_friends;
    } else if (!seen.insert(row.uid).second) {
      ++result.already_listed;
    } else {
      offered.push_back(&row);
    }
  }
  if (steps.between) steps.between();

  auto queued = [&](std::size_t i) {
    auto r = queued_row(account_id, now);
    r.uid = offered[i]->uid;
    r.name = offered[i]->name;
    r.group_id = gid;
    r.group_name = gname;
    return r;
  };
  DB_CHECK(insert_in_steps(state, offered.size(), queued, steps, result));
  return result;
}

Result<std::vector<records::MemberTarget>> import_member_targets(const std::string& path) {
  auto file = DB_TRY(read_member_csv(path));
  if (!file.group_id) return fail(std::string(kTargetsNoGroupText));
  const std::string gname = file.group_name.empty() ? "nhóm" : file.group_name;
  std::vector<records::MemberTarget> targets;
  for (const auto& row : file.rows) {
    if (row.me || !is_valid_member_id(row.uid)) continue;
    targets.push_back({row.uid, row.name, *file.group_id, gname, row.is_friend});
  }
  return targets;
}

Result<records::FriendImportResult> friend_import_phones(AppState& state,
                                                         const std::string& account_id,
                                                         const std::string& path,
                                                         const ImportSteps& steps) {
  auto text = DB_TRY(files::read_text_file(path));
  auto list = DB_TRY(phones::parse_phone_list(text));
  if (steps.between) steps.between();

  const std::int64_t now = timeutil::now_ts();
  records::FriendImportResult result;
  result.invalid = list.invalid;
  result.group_name = std::string(kPhoneGroupName);
  auto queued = [&](std::size_t i) {
    const auto& target = list.targets[i];
    auto r = queued_row(account_id, now);
    r.uid = "p:" + target.phone;
    r.name = target.name.empty() ? target.phone : target.name;
    r.phone = target.phone;
    return r;
  };
  DB_CHECK(insert_in_steps(state, list.targets.size(), queued, steps, result));
  return result;
}

}  // namespace torvane::friends
