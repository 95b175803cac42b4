/*
 * Answers incoming Zalo conversations from keyword rules and per-conversation overrides, and
 * serves the commands that save, list and delete rules and read the reply log. A pass visits the
 * stored accounts one after another: it reads the account's plan, claims its window without
 * waiting, fetches the inbox and sends at most one reply per listed conversation. `Memory` carries
 * over from pass to pass which messages are accounted for, when an account joined or left, and
 * when each reply was last used. Commands and loop meet in the database, whose lock is released
 * before a page call, an event or a pause.
 */
#include "messaging/autoreply.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "messaging/template.h"
#include "page/accounts.h"
#include "page/bridge.h"
#include "page/queue.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/store_accounts.h"
#include "store/store_contacts.h"

namespace torvane::autoreply {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("autoreply");
  return l;
}

// General category No (Unicode 14). Alphabetic, Nl and Nd come from the C library's alpha class,
// which follows Unicode's Alphabetic property and counts non-ASCII decimal digits as letters.
constexpr std::pair<char32_t, char32_t> kOtherNumbers[] = {
    {0x00B2, 0x00B3},   {0x00B9, 0x00B9},   {0x00BC, 0x00BE},   {0x09F4, 0x09F9},
    {0x0B72, 0x0B77},   {0x0BF0, 0x0BF2},   {0x0C78, 0x0C7E},   {0x0D58, 0x0D5E},
    {0x0D70, 0x0D78},   {0x0F2A, 0x0F33},   {0x1369, 0x137C},   {0x17F0, 0x17F9},
    {0x19DA, 0x19DA},   {0x2070, 0x2070},   {0x2074, 0x2079},   {0x2080, 0x2089},
    {0x2150, 0x215F},   {0x2189, 0x2189},   {0x2460, 0x249B},   {0x24EA, 0x24FF},
    {0x2776, 0x2793},   {0x2CFD, 0x2CFD},   {0x3192, 0x3195},   {0x3220, 0x3229},
    {0x3248, 0x324F},   {0x3251, 0x325F},   {0x3280, 0x3289},   {0x32B1, 0x32BF},
    {0xA830, 0xA835},   {0x10107, 0x10133}, {0x10175, 0x10178}, {0x1018A, 0x1018B},
    {0x102E1, 0x102FB}, {0x10320, 0x10323}, {0x10858, 0x1085F}, {0x10879, 0x1087F},
    {0x108A7, 0x108AF}, {0x108FB, 0x108FF}, {0x10916, 0x1091B}, {0x109BC, 0x109BD},
    {0x109C0, 0x109CF}, {0x109D2, 0x109FF}, {0x10A40, 0x10A48}, {0x10A7D, 0x10A7E},
    {0x10A9D, 0x10A9F}, {0x10AEB, 0x10AEF}, {0x10B58, 0x10B5F}, {0x10B78, 0x10B7F},
    {0x10BA9, 0x10BAF}, {0x10CFA, 0x10CFF}, {0x10E60, 0x10E7E}, {0x10F1D, 0x10F26},
    {0x10F51, 0x10F54}, {0x10FC5, 0x10FCB}, {0x11052, 0x11065}, {0x111E1, 0x111F4},
    {0x1173A, 0x1173B}, {0x118EA, 0x118F2}, {0x11C5A, 0x11C6C}, {0x11FC0, 0x11FD4},
    {0x16B5B, 0x16B61}, {0x16E80, 0x16E96}, {0x1D2E0, 0x1D2F3}, {0x1D360, 0x1D378},
    {0x1E8C7, 0x1E8CF}, {0x1EC71, 0x1ECAB}, {0x1ECAD, 0x1ECAF}, {0x1ECB1, 0x1ECB4},
    {0x1ED01, 0x1ED2D}, {0x1ED2F, 0x1ED3D}, {0x1F100, 0x1F10C},
};

// Needs the table sorted and free of overlaps: the last range starting at or before `c` is then
// the only candidate. For 0x00BA that is 0x00B9 to 0x00B9, which ends too early, so false; for
// 0x00BD it is 0x00BC to 0x00BE, so true.
bool is_other_number(char32_t c) {
  auto it = std::upper_bound(std::begin(kOtherNumbers), std::end(kOtherNumbers), c,
                             [](char32_t v, const auto& range) { return v < range.first; });
  // Below 0x00B2 no range starts early enough, and stepping back would leave the array.
  if (it == std::begin(kOtherNumbers)) return false;
  --it;
  return c <= it->second;
}

// The character that ends right before byte `pos` (a lone continuation byte reads as U+FFFD).
char32_t char_before(std::string_view text, std::size_t pos) {
  // `pos` must be at least 1; contains_word tests for the start of the text first.
  std::size_t begin = pos - 1;
  // Steps back over at most three continuation bytes, as a UTF-8 character has no more than four
  // bytes.
  while (begin > 0 && pos - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) {
    --begin;
  }
  std::size_t at = begin;
  const char32_t c = text::next_char(text, at);
  // A decode that stops anywhere but at `pos` did not read one whole character ending there.
  return at == pos ? c : 0xFFFD;
}

char32_t char_at(std::string_view text, std::size_t pos) { return text::next_char(text, pos); }

// A whole-word occurrence of `keyword` in `text`; overlapping occurrences are tried too.
bool contains_word(std::string_view text, std::string_view keyword) {
  // The keyword must not be empty, which split_keywords ensures by dropping empty pieces.
  std::size_t first_len = 0;
  text::next_char(keyword, first_len);
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(keyword, from);
    if (at == std::string_view::npos) return false;
    const std::size_t end = at + keyword.size();
    // Each end must touch the edge of the text or a character that is no letter or number. For
    // "an" in "ban an" the hit at byte 1 fails because of the "b", and the hit at byte 4 passes.
    const bool open = at == 0 || !is_alphanumeric(char_before(text, at));
    const bool close = end == text.size() || !is_alphanumeric(char_at(text, end));
    if (open && close) return true;
    // Moves on by one whole character, not by the keyword's length. For "a a" in "ba a a" the hit
    // at byte 1 fails and the overlapping one at byte 3 passes; a jump of three bytes would miss
    // it.
    from = at + first_len;
  }
}

// Expects both texts already normalized, so plain byte comparison ignores case and spacing. A mode
// other than `exact` or `starts` is handled as `contains`.
bool keyword_matches(std::string_view mode, std::string_view text, std::string_view keyword) {
  if (mode == "exact") return text == keyword;
  if (mode == "starts") {
    if (!text.starts_with(keyword)) return false;
    // The prefix must end at a word boundary: "gia" matches "gia bao nhieu" but not "giao hang".
    return text.size() == keyword.size() || !is_alphanumeric(char_at(text, keyword.size()));
  }
  return contains_word(text, keyword);
}

Error db_error(const Error& e) { return Error{db::db_error_text(e)}; }

bool valid_mode(std::string_view mode) {
  return mode == "exact" || mode == "starts" || mode == "contains";
}

// `friend` and `group` are compared literally with the inbox item's kind in rule_matches.
bool valid_scope(std::string_view scope) {
  return scope == "all" || scope == "friend" || scope == "group";
}

Result<std::int64_t> delete_rule_row(sqlite3* db, const std::string& id) {
  auto st = DB_TRY(db::Stmt::prepare(db, "DELETE FROM auto_replies WHERE id = ?1"));
  st.bind_text(1, id);
  return st.run();
}

// The log row of one attempted reply; the older rows beyond the account's newest 500 go after a
// successful insert. Both failures are dropped by the caller.
Result<void> write_log_row(sqlite3* db, const records::AutoReplyLogEntry& row) {
  {
    auto st = DB_TRY(db::Stmt::prepare(
        db,
        "INSERT INTO auto_reply_log(account_id, target_id, target_name, rule_id, incoming, reply,"
        " error, at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)"));
    st.bind_text(1, row.account_id)
        .bind_text(2, row.target_id)
        .bind_text(3, row.target_name)
        .bind_text(4, row.rule_id)
        .bind_text(5, row.incoming)
        .bind_text(6, row.reply)
        .bind_opt_text(7, row.error)
        .bind_int(8, row.at);
    DB_CHECK(st.run());
  }
  // The account is named in both the outer filter and the subquery: without the outer one,
  // trimming one account would delete the rows of all others. `at` counts whole seconds, so rows
  // of the same second have no fixed order at the cut.
  auto trim = DB_TRY(db::Stmt::prepare(
      db,
      "DELETE FROM auto_reply_log WHERE account_id = ?1 AND id NOT IN (SELECT id FROM "
      "auto_reply_log WHERE account_id = ?1 ORDER BY at DESC LIMIT ?2)"));
  trim.bind_text(1, row.account_id).bind_int(2, kLogRowsKept);
  DB_CHECK(trim.run());
  return {};
}

// What one account brings to a pass: its enabled rules (none while its switch is off) and all its
// overrides. Read failures give empty lists.
struct AccountPlan {
  std::vector<records::AutoReplyRule> rules;
  std::vector<db::ThreadAutoReply> overrides;

  // One override set to `on` is enough, even with the account's switch off and no rules loaded;
  // overrides set to `off` alone are not.
  bool takes_part() const {
    return !rules.empty() || std::any_of(overrides.begin(), overrides.end(),
                                         [](const auto& o) { return o.mode == "on"; });
  }
};

// Copies everything under one hold of the database lock so the visit can go on without it. A rule
// changed during the visit counts from the next plan, except where resolve_thread_reply reads it
// afresh.
AccountPlan read_plan(AppState& state, const std::string& account_id) {
  AccountPlan plan;
  auto conn = state.lock_db();
  if (settings::load_auto_reply_enabled(conn, account_id)) {
    if (auto rules = db::select_auto_replies(conn, account_id)) {
      plan.rules = keep_enabled_rules(std::move(*rules));
    }
  }
  if (auto overrides = db::select_thread_autoreplies(conn, account_id)) {
    plan.overrides = std::move(*overrides);
  }
  return plan;
}

// `since`: the newest time already accounted for in the conversation, or for a conversation not
// seen yet the moment the account began to take part.
bool is_new(const records::InboxItem& item, std::int64_t since) {
  // The time test is strict, so a message is not taken twice: with `since` at 5000, a row at 5000
  // is old and one at 5001 is new.
  return item.unread > 0 && item.sender.value_or("") != kOwnSender && !item.system &&
         item.last_msg_ms > since;
}

// The override or rule that answers `item`, or std::nullopt to pass it over.
std::optional<ResolvedReply> choose_reply(AppState& state, const AccountPlan& plan,
                                          const records::InboxItem& item) {
  // An override comes before the rules. `off` silences the conversation even if a rule would
  // match; `on` answers whatever the text says, and if its rule or template cannot be read the
  // rules are not tried instead.
  auto entry = std::find_if(plan.overrides.begin(), plan.overrides.end(),
                            [&](const auto& o) { return o.target_id == item.id; });
  if (entry != plan.overrides.end()) {
    if (entry->mode == "off") return std::nullopt;
    if (entry->mode == "on") {
      auto conn = state.lock_db();
      return resolve_thread_reply(conn, *entry);
    }
  }
  // The first match in list order wins. Cooldown is not looked at here, so a rule still cooling
  // down does not give way to a later one.
  for (const auto& rule : plan.rules) {
    if (rule_matches(rule, item.kind, item.text)) {
      return ResolvedReply{rule.id, rule.reply, rule.cooldown_secs};
    }
  }
  return std::nullopt;
}

// Steps 8.8 to 8.15 for one chosen reply; the account's window guard is held by the caller.
void answer(App& app, AppState& state, Memory& memory, const std::string& account_id,
            const records::InboxItem& item, const ResolvedReply& reply, const Now& now) {
  // The clock gives milliseconds, while cooldowns and log rows count whole seconds.
  const std::int64_t at = now() / 1000;
  // Cooldown belongs to the pair of reply and conversation, so answering one conversation does not
  // hold back the same rule in another.
  const auto key = std::make_pair(reply.reply_id, item.id);
  // Zero means no cooldown. With 60 seconds and a last reply at 1000, a message handled at 1059 is
  // dropped and one at 1060 is answered. A dropped message is not taken up later, since
  // visit_account has already accounted for it.
  if (reply.cooldown_secs >= 1) {
    auto last = memory.last_reply_at.find(key);
    if (last != memory.last_reply_at.end() && at - last->second < reply.cooldown_secs) return;
  }
  // Set before the send, so a failed or timed-out attempt starts the cooldown too and a reply that
  // may have gone out is not repeated at once.
  memory.last_reply_at[key] = at;

  const std::string text = tmpl::render_template(reply.text, item.name);
  const json::Value params = {{"query", item.name},   {"targetId", item.id},
                              {"text", text},         {"images", json::Value::array()},
                              {"splitImages", false}, {"hidden", false},
                              {"hiddenPin", nullptr}};
  auto sent = bridge::task_call(app, state, account_id, "sendMessage", params, kSendTimeoutMs);
  std::string error = sent ? std::string() : sent.error().text;
  // A dialog that opened once the page had the reply held the call past its deadline: the reply
  // may well have gone out, and the log must not read as a reply still to send.
  if (!sent && error == bridge::dialog_timeout_text(kSendTimeoutMs, "sendMessage")) {
    error += ' ';
    error += kMayHaveGoneText;
  }
  logger()->info("auto reply {} -> {} ({}): {}", account_id, item.name, reply.reply_id,
                 sent ? std::string("ok") : error);

  // Failed attempts are logged as well; `error` stays unset only when the send succeeded. The time
  // is that of the start of the attempt, the same as the cooldown's.
  records::AutoReplyLogEntry row;
  row.account_id = account_id;
  row.target_id = item.id;
  row.target_name = item.name;
  row.rule_id = reply.reply_id;
  row.incoming = std::string(text::first_chars(item.text, kIncomingChars));
  row.reply = text;
  if (!sent) row.error = error;
  row.at = at;
  {
    // This scope gives the database lock back before the event and the pause below.
    auto conn = state.lock_db();
    (void)write_log_row(conn, row);
  }
  // Emitted after a failed send too; the payload does not carry the outcome.
  app.shell().emit("auto-reply", json::Value{{"accountId", account_id}, {"target", item.name}});
  // The caller's window guard stays held during this pause, so replies on one account are spaced
  // out without another task taking the window in between.
  app.clock.sleep(kReplyPause);
}

// The account does not take part now: what the loop knew of its conversations goes, and it takes
// part again no earlier than now.
void forget_account(Memory& memory, const std::string& account_id, std::int64_t now_ms) {
  // Cooldowns in `last_reply_at` are left alone, so leaving and rejoining does not reset them.
  memory.seen_accounts.erase(account_id);
  auto& rows = memory.last_message_ms;
  // Keys sort by account first, and the id with a zero byte appended is the smallest text greater
  // than the id itself. For account "7" the range therefore covers all its conversations and stops
  // before those of "70".
  rows.erase(rows.lower_bound({account_id, std::string()}),
             rows.lower_bound({account_id + '\0', std::string()}));
  // Overwritten at each pass that finds the account out, so it ends up as the time of the last
  // such pass.
  memory.left_at[account_id] = now_ms;
}

// When the account began to take part: the latest of its marked start (its web view created, its
// switch turned on ...) and the last pass that found it not taking part; the pass's own time when
// neither is known.
std::int64_t start_moment(AppState& state, const Memory& memory, const std::string& account_id,
                          const Now& now) {
  // Taking the later time keeps messages that arrived while the account was out from being
  // answered: marked at 1000 and last found out at 4000, it starts at 4000. If only one time is
  // known, that one is used.
  std::optional<std::int64_t> at = state.reply_start(account_id);
  if (auto left = memory.left_at.find(account_id); left != memory.left_at.end()) {
    at = std::max(at.value_or(left->second), left->second);
  }
  return at ? *at : now();
}

void visit_account(App& app, AppState& state, Memory& memory, const std::string& account_id,
                   const Now& now) {
  const AccountPlan plan = read_plan(state, account_id);
  // Only this exit clears what is remembered. A busy window or a failed inbox call below leaves it
  // untouched, so an account already seen still gets its waiting messages judged on a later pass.
  if (!plan.takes_part() || !accounts::has_zalo_window(app, account_id)) {
    forget_account(memory, account_id, now());
    return;
  }
  // Held until the function returns, so the inbox reading and all replies based on it happen under
  // one claim of the window.
  auto guard = queue::try_window(state, account_id, std::string(kBusyNote));
  if (!guard) return;  // another task drives the page; try again next pass

  auto answered = bridge::call(app, state, account_id, "inbox", json::Value(), kInboxTimeoutMs);
  if (!answered) return;
  std::vector<records::InboxItem> items;
  if (auto list = codec::read_list<records::InboxItem>(*answered)) items = std::move(*list);

  // The start moment is fixed at the first inbox answer and kept until forget_account drops it;
  // marks set in the meantime do not move it.
  auto seen = memory.seen_accounts.find(account_id);
  if (seen == memory.seen_accounts.end()) {
    seen = memory.seen_accounts.emplace(account_id, start_moment(state, memory, account_id, now))
               .first;
  }
  const std::int64_t moment = seen->second;
  std::set<std::string> excluded;
  {
    // Read once per visit, with the lock released before the loop, because choose_reply and answer
    // take it again themselves.
    auto conn = state.lock_db();
    if (auto ids = db::select_excluded_ids(conn, account_id)) excluded = std::move(*ids);
  }

  for (const auto& item : items) {
    const auto key = std::make_pair(account_id, item.id);
    // With a start moment of 10000, an unknown row at 9000 is stored and skipped, while an unread
    // one at 11000 from someone else is stored and considered. On the next pass that row is old at
    // 11000 and new again at 12000.
    auto remembered = memory.last_message_ms.find(key);
    if (remembered != memory.last_message_ms.end()) {
      if (!is_new(item, remembered->second)) continue;
    } else if (item.last_msg_ms <= moment) {
      // Came before the account took part: accounted for, never answered. From now on the row's
      // own time decides, not this computer's clock.
      memory.last_message_ms[key] = item.last_msg_ms;
      continue;
    } else if (!is_new(item, moment)) {
      // Not stored: a row that is read, own or a system message stays measured against the start
      // moment.
      continue;
    }
    // Stored ahead of the exclusion, matching and cooldown tests, so a message is judged once: a
    // failed send is not retried, and a rule added later does not answer it.
    memory.last_message_ms[key] = item.last_msg_ms;  // accounted for, whatever follows
    // Comes before choose_reply, so an override set to `on` does not answer excluded conversations
    // or bare media either.
    if (excluded.contains(item.id) || is_media_placeholder(item.text)) continue;
    auto reply = choose_reply(state, plan, item);
    if (!reply) continue;
    answer(app, state, memory, account_id, item, *reply, now);
  }
}

}  // namespace

// ---------------------------------------------------------------- matching

std::string normalize_message_text(std::string_view text) {
  // A space is written only when a further visible character follows a gap, which collapses runs
  // and drops white space at both ends: "  Xin   CHÀO " becomes "xin chào".
  std::string joined;
  joined.reserve(text.size());
  std::size_t pos = 0;
  bool gap = false;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = text::next_char(text, pos);
    if (text::is_white_space(c)) {
      gap = true;
      continue;
    }
    if (gap && !joined.empty()) joined.push_back(' ');
    gap = false;
    joined.append(text.substr(start, pos - start));
  }
  return text::to_lower(joined);
}

// "Giá, ship;;  Còn Hàng" gives "giá", "ship" and "còn hàng". The separators are ASCII, so a cut
// cannot fall inside a UTF-8 character.
std::vector<std::string> split_keywords(std::string_view keywords) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t cut = keywords.find_first_of("\n,;", start);
    // Without a further separator `cut` is npos, and substr shortens the huge length to the rest
    // of the text.
    auto piece = normalize_message_text(keywords.substr(start, cut - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (cut == std::string_view::npos) return out;
    start = cut + 1;
  }
}

bool is_alphanumeric(char32_t c) {
  // ASCII is decided here without the C library; an underscore is thus a word boundary.
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return text::is_alphabetic(c) || is_other_number(c);
}

bool rule_matches(const records::AutoReplyRule& rule, std::string_view kind,
                  std::string_view text) {
  if (!rule.enabled) return false;
  if (rule.scope != "all" && rule.scope != kind) return false;
  const std::string normalized = normalize_message_text(text);
  if (normalized.empty()) return false;
  // Keywords are alternatives: one match is enough.
  for (const auto& keyword : split_keywords(rule.keywords)) {
    if (keyword_matches(rule.match_mode, normalized, keyword)) return true;
  }
  return false;
}

bool is_media_placeholder(std::string_view text) {
  const std::string normalized = normalize_message_text(text);
  // The whole normalized text must equal an entry, so entries have to be lower case with single
  // spaces.
  return std::find(kMediaPlaceholders.begin(), kMediaPlaceholders.end(), normalized) !=
         kMediaPlaceholders.end();
}

// ---------------------------------------------------------------- commands

Result<records::AutoReplyRule> save_auto_reply(AppState& state, const SaveRuleArgs& args,
                                               std::int64_t now) {
  // Checks what matching will really use: a field holding only separators, such as " ,; ", yields
  // no keyword and is refused. All checks run before the database lock is taken.
  if (split_keywords(args.keywords).empty()) return fail(std::string(kNoKeywordText));
  if (text::trim(args.reply).empty()) return fail(std::string(kNoReplyText));
  if (!valid_mode(args.match_mode) || !valid_scope(args.scope)) {
    return fail(std::string(kBadModeOrScopeText));
  }

  auto conn = state.lock_db();
  std::optional<records::AutoReplyRule> found;
  if (args.id) {
    auto looked = db::select_auto_reply(conn, args.account_id, *args.id);
    if (looked) found = std::move(*looked);  // a failed look-up counts as not found
  }
  records::AutoReplyRule rule;
  // An id that was not found is not reused; the rule is stored as a new one under a fresh id.
  rule.id = found ? found->id : ids::new_hex_id();
  rule.account_id = args.account_id;
  // Kept in the user's own spelling; normalizing happens at matching time.
  rule.keywords = std::string(text::trim(args.keywords));
  rule.match_mode = args.match_mode;
  rule.scope = args.scope;
  rule.reply = args.reply;
  // Missing and negative values become 0, which answer reads as no cooldown.
  rule.cooldown_secs = args.cooldown_secs.value_or(0) > 0 ? *args.cooldown_secs : 0;
  rule.enabled = args.enabled.value_or(true);
  rule.created_at = found ? found->created_at : now;
  rule.updated_at = now;
  if (auto stored = db::upsert_auto_reply(conn, rule); !stored) {
    return tl::unexpected(db_error(stored.error()));
  }
  return rule;
}

Result<records::AutoReplyRule> save_auto_reply(AppState& state, const SaveRuleArgs& args) {
  auto saved = save_auto_reply(state, args, timeutil::now_ts());
  // An enabled rule may be what makes the account take part from now on.
  if (saved && saved->enabled) state.mark_reply_start(args.account_id, timeutil::now_ms());
  return saved;
}

Result<std::int64_t> delete_auto_reply(AppState& state, const std::string& id) {
  auto conn = state.lock_db();
  auto deleted = delete_rule_row(conn, id);
  if (!deleted) return tl::unexpected(db_error(deleted.error()));
  return *deleted;
}

Result<std::vector<records::AutoReplyRule>> list_auto_replies(AppState& state,
                                                              const std::string& account_id) {
  auto conn = state.lock_db();
  auto rules = db::select_auto_replies(conn, account_id);
  if (!rules) return tl::unexpected(db_error(rules.error()));
  return std::move(*rules);
}

std::int64_t log_limit(std::optional<std::int64_t> limit) {
  if (!limit) return kDefaultLogLimit;
  // 0 and negative limits become 1.
  return std::clamp<std::int64_t>(*limit, 1, kMaxLogLimit);
}

Result<std::vector<records::AutoReplyLogEntry>> auto_reply_log(AppState& state,
                                                               const std::string& account_id,
                                                               std::optional<std::int64_t> limit) {
  auto conn = state.lock_db();
  auto rows = db::select_auto_reply_log(conn, account_id, log_limit(limit));
  if (!rows) return tl::unexpected(db_error(rows.error()));
  return std::move(*rows);
}

// ---------------------------------------------------------------- the loop

std::vector<records::AutoReplyRule> keep_enabled_rules(std::vector<records::AutoReplyRule> rules) {
  std::erase_if(rules, [](const auto& r) { return !r.enabled; });
  return rules;
}

std::optional<ResolvedReply> resolve_thread_reply(sqlite3* db, const db::ThreadAutoReply& entry) {
  // Any source other than `template` is looked up as a rule.
  if (entry.source == "template") {
    auto found = db::select_template(db, entry.account_id, entry.ref_id);
    if (!found || !*found) return std::nullopt;
    // The prefix sets template ids apart from rule ids in the cooldown keys and the log.
    return ResolvedReply{std::string(kTemplateReplyPrefix) + (*found)->id, (*found)->text,
                         kOverrideMinCooldownSecs};
  }
  // Keywords, scope and the enabled flag are not consulted: the override alone decides that the
  // rule's text is sent.
  auto found = db::select_auto_reply(db, entry.account_id, entry.ref_id);
  if (!found || !*found) return std::nullopt;
  // An override answers any text, so a rule's cooldown is raised to the minimum if it is lower; a
  // longer one is kept.
  return ResolvedReply{(*found)->id, (*found)->reply,
                       std::max((*found)->cooldown_secs, kOverrideMinCooldownSecs)};
}

void run_pass(App& app, AppState& state, Memory& memory, const Now& now) {
  std::vector<records::Account> list;
  {
    auto conn = state.lock_db();
    // A failed read leaves the list empty and the pass does nothing.
    if (auto read = db::select_accounts(conn)) list = std::move(*read);
  }
  // Accounts are visited in turn on this thread, so reply pauses on one delay the next.
  for (const auto& account : list) visit_account(app, state, memory, account.id, now);
}

void run_pass(App& app, AppState& state, Memory& memory) {
  run_pass(app, state, memory, [] { return timeutil::now_ms(); });
}

// The callback uses the other members, so `m_task` must be declared after them: members are built
// in declaration order and destroyed in reverse, whatever the order written here.
Loop::Loop(App& app, AppState& state)
    : m_app(app), m_state(state), m_task("auto-reply", kPassInterval, logger(), [this] {
        run_pass(m_app, m_state, m_memory);
      }) {}

Loop::~Loop() = default;

}  // namespace torvane::autoreply
