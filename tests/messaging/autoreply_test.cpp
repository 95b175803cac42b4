#include "messaging/autoreply.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/timeutil.h"
#include "page/bridge.h"
#include "page/queue.h"
#include "platform/headless/test_app.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/store_accounts.h"
#include "store/store_templates.h"

namespace torvane::autoreply {
namespace {

using platform::headless::HeadlessApp;
using platform::headless::PageCall;
using platform::headless::Respond;

records::AutoReplyRule rule(std::string keywords, std::string mode, std::string scope = "all") {
  records::AutoReplyRule r;
  r.id = "r";
  r.keywords = std::move(keywords);
  r.match_mode = std::move(mode);
  r.scope = std::move(scope);
  r.reply = "x";
  r.enabled = true;
  return r;
}

// ---------------------------------------------------------------- pure rules

TEST(AutoReplyText, NormalisationAndKeywords) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Xin \t\n Chào  ", "xin chào"},
      {"GIÁ BAO NHIÊU", "giá bao nhiêu"},
      {"a\u00A0\u3000b\u2028c", "a b c"},  // Unicode white space, not only ASCII
      {"İ", "i\u0307"},                    // full lower-case mapping
      {" \t ", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normalize_message_text(in), out);
  }
  EXPECT_EQ(split_keywords("Xin  Chào;\nHI,,"), (std::vector<std::string>{"xin chào", "hi"}));
  EXPECT_EQ(split_keywords(" a b ;c\r\nd"), (std::vector<std::string>{"a b", "c", "d"}));
  EXPECT_TRUE(split_keywords(" ; , \n").empty());
}

TEST(AutoReplyText, RuleMatchingByModeAndBoundary) {
  struct Case {
    const char* keywords;
    const char* mode;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"giá", "exact", "Giá", true},
      {"giá", "exact", "giá?", false},
      {"chào", "starts", "Chào shop", true},
      {"chào", "starts", "chàoo", false},
      {"hi", "starts", "hi", true},
      {"hi", "starts", "hi!", true},
      {"hi", "starts", "hi5", false},
      {"hi", "starts", "ok hi", false},
      {"giá", "contains", "cho hỏi giá, bao nhiêu", true},
      {"giá", "contains", "giáo viên", false},
      {"ck", "contains", "ck nhé", true},
      {"ck", "contains", "đã ck.", true},
      {"ck", "contains", "check", false},
      {"hi", "contains", "this", false},
      {"hi", "contains", "ok hi", true},
      {"hi", "contains", "hi😀", true},           // an emoji is a boundary
      {"x", "contains", "x² y", false},          // so is not a superscript digit (No)
      {"x", "contains", "x٣", false},            // nor an Arabic-Indic digit (Nd)
      {"ab ab", "contains", "xab ab ab", true},  // overlapping occurrences are seen
      {"ừ ừ", "contains", "cừ ừ ừ", true},       // ... also after a multi-byte first character
      {"bao nhiêu tiền", "contains", "Bao\u00A0nhiêu   TIỀN?", true},
      {"ship; phí, giá", "contains", "phí ship bao nhiêu", true},  // any keyword
      {"hi", "whatever", "ok hi", true},                           // unknown mode: contains
      {"hi", "Exact", "hi there", true},
      {"hi", "contains", "   ", false},
      {" ; ,", "contains", ";", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {} / {}", c.keywords, c.mode, c.text));
    EXPECT_EQ(rule_matches(rule(c.keywords, c.mode), "friend", c.text), c.match);
  }
}

TEST(AutoReplyText, ScopeAndEnabled) {
  EXPECT_TRUE(rule_matches(rule("giá", "contains", "friend"), "friend", "giá"));
  EXPECT_FALSE(rule_matches(rule("giá", "contains", "friend"), "group", "giá"));
  EXPECT_TRUE(rule_matches(rule("giá", "contains", "group"), "group", "giá"));
  EXPECT_TRUE(rule_matches(rule("giá", "contains", "all"), "group", "giá"));
  EXPECT_TRUE(rule_matches(rule("giá", "contains", "all"), "friend", "giá"));
  EXPECT_FALSE(rule_matches(rule("giá", "contains", "Group"), "group", "giá"));
  auto off = rule("giá", "contains");
  off.enabled = false;
  EXPECT_FALSE(rule_matches(off, "friend", "giá"));
}

TEST(AutoReplyText, MediaPlaceholders) {
  for (auto p : kMediaPlaceholders) {
    SCOPED_TRACE(p);
    EXPECT_EQ(normalize_message_text(p), p);  // stored already normalised (NFC, lower case)
  }
  for (const char* yes : {"Sticker", " Sticker ", "[Hình ảnh]", "cuộc  gọi   video", "ẢNH"}) {
    SCOPED_TRACE(yes);
    EXPECT_TRUE(is_media_placeholder(yes));
  }
  for (const char* no : {"hình ảnh đẹp", "ảnh đẹp", "", "[sticker"}) {
    SCOPED_TRACE(no);
    EXPECT_FALSE(is_media_placeholder(no));
  }
}

// ---------------------------------------------------------------- commands

ConnPtr memory_db() { return ConnPtr(db::open_database(":memory:").value().release()); }

struct Commands : ::testing::Test {
  HeadlessApp h{{}, memory_db()};

  json::Value save(json::Value args) {
    auto r = h.call_value("save_auto_reply", std::move(args));
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : json::Value();
  }
  std::string save_error(json::Value args) {
    auto r = h.call("save_auto_reply", std::move(args));
    return r ? "ok " + *r : r.error().text;
  }
};

TEST_F(Commands, SaveRefusesInOrderKeywordsReplyModeScope) {
  const json::Value good = {{"accountId", "A"},
                            {"keywords", "giá"},
                            {"matchMode", "contains"},
                            {"scope", "all"},
                            {"reply", "Dạ"}};
  struct Case {
    const char* name;
    json::Value changes;
    std::string_view error;
  };
  const Case cases[] = {
      {"separators only", {{"keywords", " ; , \n"}}, kNoKeywordText},
      {"blank reply", {{"reply", " \u00A0 "}}, kNoReplyText},
      {"mode case", {{"matchMode", "Exact"}}, kBadModeOrScopeText},
      {"scope", {{"scope", "groups"}}, kBadModeOrScopeText},
      {"keywords first", {{"keywords", ","}, {"reply", ""}, {"scope", "x"}}, kNoKeywordText},
      {"reply before mode", {{"reply", ""}, {"matchMode", "x"}}, kNoReplyText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = good;
    args.update(c.changes);
    EXPECT_EQ(save_error(args), c.error);
  }
  auto listed = h.call("list_auto_replies", {{"accountId", "A"}});
  EXPECT_EQ(listed.value(), "[]");
}

TEST_F(Commands, SaveCreatesUpdatesAndNeverTakesAnotherAccountsRule) {
  auto first = save({{"accountId", "A"},
                     {"keywords", "  Giá ; Phí \n"},
                     {"matchMode", "contains"},
                     {"scope", "friend"},
                     {"reply", " Dạ {name} "},
                     {"cooldownSecs", -5}});
  const std::string id = first["id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first["keywords"], "Giá ; Phí");  // trimmed, as typed
  EXPECT_EQ(first["reply"], " Dạ {name} ");   // untouched
  EXPECT_EQ(first["cooldownSecs"], 0);
  EXPECT_EQ(first["enabled"], true);
  EXPECT_EQ(first["createdAt"], first["updatedAt"]);

  // Backdate so the update visibly moves updatedAt and keeps createdAt.
  {
    auto conn = h.state->lock_db();
    ASSERT_TRUE(db::exec(conn, "UPDATE auto_replies SET created_at = 100, updated_at = 100"));
  }
  auto updated = save({{"accountId", "A"},
                       {"id", id},
                       {"keywords", "giá"},
                       {"matchMode", "exact"},
                       {"scope", "all"},
                       {"reply", "Ok"},
                       {"cooldownSecs", 30},
                       {"enabled", false}});
  EXPECT_EQ(updated["id"], id);
  EXPECT_EQ(updated["createdAt"], 100);
  EXPECT_GT(updated["updatedAt"].get<std::int64_t>(), 100);
  EXPECT_EQ(updated["cooldownSecs"], 30);
  EXPECT_EQ(updated["enabled"], false);
  auto listed = h.call_value("list_auto_replies", {{"accountId", "A"}}).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], updated);

  // Another account naming A's rule, or a made-up id: a new rule; A's row stays as it was.
  for (const char* given : {id.c_str(), "nope"}) {
    SCOPED_TRACE(given);
    auto other = save({{"accountId", "B"},
                       {"id", given},
                       {"keywords", "x"},
                       {"matchMode", "starts"},
                       {"scope", "group"},
                       {"reply", "y"}});
    EXPECT_NE(other["id"], id);
    EXPECT_NE(other["id"], given);
  }
  EXPECT_EQ(h.call_value("list_auto_replies", {{"accountId", "A"}}).value(), listed);
  EXPECT_EQ(h.call_value("list_auto_replies", {{"accountId", "B"}})->size(), 2u);

  // Deleting ignores the account; a second delete finds nothing.
  EXPECT_EQ(h.call("delete_auto_reply", {{"id", id}}).value(), "1");
  EXPECT_EQ(h.call("delete_auto_reply", {{"id", id}}).value(), "0");
  EXPECT_EQ(h.call("list_auto_replies", {{"accountId", "A"}}).value(), "[]");
}

TEST_F(Commands, LogLimitIsClamped) {
  {
    auto conn = h.state->lock_db();
    ASSERT_TRUE(db::exec(conn,
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                         "i < 600) INSERT INTO auto_reply_log(account_id, target_id, target_name,"
                         " rule_id, incoming, reply, error, at) SELECT 'A', 't', 'T', 'r', 'in',"
                         " 'out', NULL, i FROM n"));
  }
  const std::pair<json::Value, std::size_t> cases[] = {{nullptr, 50}, {0, 1},     {-7, 1},
                                                       {1, 1},        {499, 499}, {10000, 500}};
  for (const auto& [limit, count] : cases) {
    SCOPED_TRACE(limit.dump());
    json::Value args = {{"accountId", "A"}};
    if (!limit.is_null()) args["limit"] = limit;
    auto rows = h.call_value("auto_reply_log", args).value();
    ASSERT_EQ(rows.size(), count);
    EXPECT_EQ(rows[0]["at"], 600);  // newest first
  }
  EXPECT_EQ(h.call("auto_reply_log", {{"accountId", "B"}}).value(), "[]");
}

// ---------------------------------------------------------------- the loop against a page

// Message times of the items below count from here, well after any baseline moment the tests
// reach (their clock starts at 1'000'000 s, that is 1e9 ms).
constexpr std::int64_t kLaterMs = 2'000'000'000;

json::Value item(std::string id, std::int64_t ms, std::string text, json::Value extra = {}) {
  json::Value v = {{"id", id},       {"name", "Tên " + id},        {"kind", "friend"},
                   {"unread", 1},    {"lastMsgMs", kLaterMs + ms}, {"text", text},
                   {"system", false}};
  if (extra.is_object()) v.update(extra);
  return v;
}
// An item whose message came at `ms` (Unix ms).
json::Value item_at(std::string id, std::int64_t ms, std::string text) {
  return item(std::move(id), ms - kLaterMs, std::move(text));
}

struct LoopPass : ::testing::Test {
  HeadlessApp h{{}, memory_db()};
  AppState& state = *h.state;
  Memory memory;
  std::int64_t now = 1'000'000;
  std::mutex mu;
  json::Value inbox = json::Value::array();
  bool inbox_fails = false;
  std::string send_error;  // what the page answers sendMessage with, when set
  int inbox_calls = 0;
  std::vector<json::Value> sends;
  std::vector<bool> busy_during_pause;

  void SetUp() override {
    h.app.clock.sleep = [this](std::chrono::milliseconds d) {
      EXPECT_EQ(d.count(), 1500);
      busy_during_pause.push_back(queue::is_window_busy(state, "A"));
    };
    {
      auto conn = state.lock_db();
      records::Account a;
      a.id = "A";
      a.name = "A";
      a.status = "logged_in";
      a.created_at = 1;
      ASSERT_TRUE(db::insert_account(conn, a));
    }
    set_switch(true);
    platform::WebViewSpec spec;
    spec.label = "zalo-A";
    ASSERT_TRUE(h.shell.add_webview(spec));
    h.shell.attach_page("zalo-A", [this](const PageCall& c, Respond r) {
      std::lock_guard lock(mu);
      if (c.method == "inbox") {
        ++inbox_calls;
        if (inbox_fails) return r(false, "Error: hết giờ");
        return r(true, inbox);
      }
      if (c.method == "sendMessage") {
        sends.push_back(c.params);
        if (!send_error.empty()) return r(false, send_error);
        return r(true, json::Value{{"sent", true}});
      }
      r(false, "unknown method " + c.method);
    });
  }

  void set_switch(bool on) {
    auto conn = state.lock_db();
    auto s = settings::load_account_settings(conn, "A");
    s.auto_reply_enabled = on;
    ASSERT_TRUE(settings::save_account_settings_kv(conn, "A", s));
  }
  std::string add_rule(const std::string& keywords, std::int64_t cooldown = 0,
                       const std::string& reply = "Dạ {name}") {
    SaveRuleArgs a;
    a.account_id = "A";
    a.keywords = keywords;
    a.match_mode = "contains";
    a.scope = "all";
    a.reply = reply;
    a.cooldown_secs = cooldown;
    auto saved = save_auto_reply(state, a, ++now);
    EXPECT_TRUE(saved);
    return saved->id;
  }
  void set_override(const std::string& target, const std::string& mode, const std::string& source,
                    const std::string& ref) {
    auto conn = state.lock_db();
    ASSERT_TRUE(db::upsert_thread_autoreply(conn, {"A", target, "T", mode, source, ref, 1}));
  }
  void sql(const std::string& text) {
    auto conn = state.lock_db();
    ASSERT_TRUE(db::exec(conn, text.c_str())) << text;
  }
  void pass(json::Value items) {
    {
      std::lock_guard lock(mu);
      inbox = std::move(items);
    }
    run_pass(h.app, state, memory, [this] { return now * 1000; });
    h.shell.flush();
  }
  // The texts sent, in order, then forgotten.
  std::vector<std::string> sent() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& s : sends)
      out.push_back(s["targetId"].get<std::string>() + ": " + s["text"].get<std::string>());
    sends.clear();
    return out;
  }
  std::vector<records::AutoReplyLogEntry> log_rows() {
    auto conn = state.lock_db();
    return db::select_auto_reply_log(conn, "A", -1).value();
  }
};

using Texts = std::vector<std::string>;

TEST_F(LoopPass, WhatCameBeforeTheMomentIsNeverAnsweredWhatCameAfterIsOnce) {
  add_rule("giá");
  pass({item_at("u1", now * 1000 - 5000, "giá?")});  // already there at start: never answered
  EXPECT_EQ(sent(), Texts{});
  EXPECT_TRUE(memory.seen_accounts.contains("A"));

  h.shell.clear_records();
  pass({item("u1", 200, "Giá bao nhiêu"), item("u2", 50, "cho hỏi giá")});
  // u2 was not seen before, and its message came after the moment: new.
  EXPECT_EQ(sent(), (Texts{"u1: Dạ Tên u1", "u2: Dạ Tên u2"}));
  EXPECT_EQ(busy_during_pause, (std::vector<bool>{true, true}));
  EXPECT_FALSE(queue::is_window_busy(state, "A"));

  auto rows = log_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].target_id, "u1");
  EXPECT_EQ(rows[1].target_name, "Tên u1");
  EXPECT_EQ(rows[1].incoming, "Giá bao nhiêu");
  EXPECT_EQ(rows[1].reply, "Dạ Tên u1");
  EXPECT_FALSE(rows[1].error);
  EXPECT_EQ(rows[1].at, now);
  auto events = h.shell.events_named("auto-reply");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload_json, R"({"accountId":"A","target":"Tên u1"})");

  // The same message seen again is not answered twice.
  pass({item("u1", 200, "Giá bao nhiêu")});
  EXPECT_EQ(sent(), Texts{});
}

// The moment is when the account began to take part, to the millisecond, not its first pass: what
// came after it is answered at that first pass already. Zalo renders only the rows near the list's
// viewport, so a row may be seen first long after: it is judged by the moment. A row seen before
// is judged by its own time only, so Zalo's clock running behind this computer's loses no reply.
TEST_F(LoopPass, TheMomentTheAccountBeginsToTakePartDecides) {
  add_rule("giá");
  set_switch(false);
  pass(json::Value::array());
  now += 10;
  const std::int64_t on_ms = now * 1000 + 250;  // switched on within the second
  set_switch(true);
  state.mark_reply_start("A", on_ms);
  now += 3;  // the first pass comes later
  pass({item_at("before", on_ms - 300, "giá?"), item_at("same", on_ms, "giá?"),
        item_at("after", on_ms + 1000, "giá?")});
  EXPECT_EQ(sent(), Texts{"after: Dạ Tên after"});
  EXPECT_EQ(memory.seen_accounts.at("A"), on_ms);
  pass({item_at("before", on_ms - 300, "giá?"), item_at("after", on_ms + 1000, "giá?")});
  EXPECT_EQ(sent(), Texts{});

  now += 60;
  pass({item_at("before", on_ms - 100, "giá nữa"), item_at("unseen", on_ms - 100, "giá"),
        item_at("late", on_ms + 2000, "giá")});
  EXPECT_EQ(sent(), (Texts{"before: Dạ Tên before", "late: Dạ Tên late"}));

  // Switched off and on again: what the rows had is forgotten, and what came while it was off
  // is held back by the new moment.
  set_switch(false);
  pass(json::Value::array());
  now += 60;
  const std::int64_t again_ms = now * 1000 + 700;
  set_switch(true);
  state.mark_reply_start("A", again_ms);
  now += 1;
  pass({item_at("before", again_ms - 300, "giá"), item_at("after", again_ms + 10, "giá")});
  EXPECT_EQ(sent(), Texts{"after: Dạ Tên after"});

  // Switched on again with no newer mark: the last pass that found it not taking part bounds the
  // moment.
  set_switch(false);
  pass(json::Value::array());
  const std::int64_t left_ms = now * 1000;
  set_switch(true);
  now += 5;
  pass({item_at("u1", left_ms - 1, "giá"), item_at("u2", left_ms + 1, "giá")});
  EXPECT_EQ(sent(), Texts{"u2: Dạ Tên u2"});
}

// The settings save marks the moment when it turns the switch on, never when it was on already.
TEST_F(LoopPass, SwitchingOnMarksTheMoment) {
  set_switch(false);
  auto settings = h.call_value("account_settings", {{"accountId", "A"}}).value();
  settings["autoReplyEnabled"] = true;
  const std::int64_t before_ms = timeutil::now_ms();
  ASSERT_TRUE(h.call("save_account_settings", {{"accountId", "A"}, {"settings", settings}}));
  const auto marked = state.reply_start("A");
  ASSERT_TRUE(marked);
  EXPECT_GE(*marked, before_ms);
  EXPECT_LE(*marked, timeutil::now_ms());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(h.call("save_account_settings", {{"accountId", "A"}, {"settings", settings}}));
  EXPECT_EQ(state.reply_start("A"), marked);
}

TEST_F(LoopPass, SendParametersAndTheLongIncomingText) {
  add_rule("giá");
  pass(json::Value::array());
  const std::string long_text = "giá " + std::string(400, 'a') + "ạ";
  pass({item("u1", 1, long_text)});
  std::lock_guard lock(mu);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0], (json::Value{{"query", "Tên u1"},
                                   {"targetId", "u1"},
                                   {"text", "Dạ Tên u1"},
                                   {"images", json::Value::array()},
                                   {"splitImages", false},
                                   {"hidden", false},
                                   {"hiddenPin", nullptr}}));
  auto conn = state.lock_db();
  auto rows = db::select_auto_reply_log(conn, "A", -1).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].incoming, "giá " + std::string(296, 'a'));  // 300 characters, 301 bytes
}

TEST_F(LoopPass, MessagesThatAreNotNewLeaveTheirTimeAlone) {
  add_rule("giá");
  pass(json::Value::array());
  const std::pair<const char*, json::Value> cases[] = {
      {"own message", {{"sender", "Bạn"}}},
      {"system message", {{"system", true}}},
      {"read already", {{"unread", 0}}},
  };
  for (const auto& [name, extra] : cases) {
    SCOPED_TRACE(name);
    pass({item("u1", 500, "giá", extra)});
    EXPECT_EQ(sent(), Texts{});
  }
  // Nothing above moved the remembered time, so the same time from the other side is new.
  pass({item("u1", 500, "giá", {{"sender", "Lan"}})});
  EXPECT_EQ(sent(), Texts{"u1: Dạ Tên u1"});
  pass({item("u1", 400, "giá")});  // older than what was accounted for
  EXPECT_EQ(sent(), Texts{});
}

TEST_F(LoopPass, ExcludedContactsAndMediaAreAccountedForButNeverAnswered) {
  add_rule("giá, sticker, hình ảnh");
  sql("INSERT INTO contacts(account_id, id, kind, name, excluded, updated_at) "
      "VALUES('A', 'u9', 'friend', 'Lan', 1, 0)");
  set_override("u9", "on", "rule", add_rule("zzz"));
  pass(json::Value::array());
  pass({item("u9", 10, "giá"), item("u1", 10, "[Hình ảnh]"), item("u2", 10, " Sticker ")});
  EXPECT_EQ(sent(), Texts{});
  // Accounted for: lifting the exclusion does not answer the old message.
  sql("UPDATE contacts SET excluded = 0");
  pass({item("u9", 10, "giá")});
  EXPECT_EQ(sent(), Texts{});
  EXPECT_TRUE(log_rows().empty());
}

TEST_F(LoopPass, CoolDownPerRuleAndConversation) {
  add_rule("giá", 60);
  add_rule("phí", 0, "Phí {name}");
  pass(json::Value::array());
  pass({item("u1", 1, "giá"), item("u2", 1, "phí")});
  EXPECT_EQ(sent(), (Texts{"u1: Dạ Tên u1", "u2: Phí Tên u2"}));
  now += 59;
  pass({item("u1", 2, "giá nữa"), item("u2", 2, "phí nữa")});
  EXPECT_EQ(sent(), Texts{"u2: Phí Tên u2"});  // cool-down 0 never holds back
  now += 1;
  pass({item("u1", 3, "giá?"), item("u3", 3, "giá")});  // another conversation has its own
  EXPECT_EQ(sent(), (Texts{"u1: Dạ Tên u1", "u3: Dạ Tên u3"}));
}

TEST_F(LoopPass, OverridesChooseOrSilenceTheReply) {
  const std::string rule_id = add_rule("giá");
  {
    auto conn = state.lock_db();
    records::Template t;
    t.id = "t1";
    t.account_id = "A";
    t.name = "Chào";
    t.text = "Mẫu cho {name}";
    t.images = {"/tmp/a.png"};
    ASSERT_TRUE(db::upsert_template(conn, t));
  }
  set_override("off", "off", "rule", rule_id);
  set_override("tpl", "on", "template", "t1");
  set_override("gone", "on", "template", "deleted");
  set_override("odd", "default", "rule", "deleted");  // any other mode: the rules apply
  pass(json::Value::array());
  pass({item("off", 1, "giá"), item("tpl", 1, "xin chào"), item("gone", 1, "giá"),
        item("odd", 1, "giá")});
  // A deleted target passes the message over without trying the keyword rules.
  EXPECT_EQ(sent(), (Texts{"tpl: Mẫu cho Tên tpl", "odd: Dạ Tên odd"}));
  for (const auto& row : log_rows()) {
    EXPECT_EQ(row.rule_id, row.target_id == "tpl" ? "tpl:t1" : rule_id);
  }

  // With the switch off only the "on" overrides answer, and the account still takes part.
  set_switch(false);
  now += 90;
  pass({item("tpl", 2, "lần nữa"), item("odd", 2, "giá")});
  EXPECT_EQ(sent(), Texts{"tpl: Mẫu cho Tên tpl"});
  EXPECT_TRUE(memory.seen_accounts.contains("A"));
}

TEST_F(LoopPass, AnOverrideRuleGetsAtLeast90SecondsSharedWithItsKeywords) {
  const std::string rule_id = add_rule("giá", 0);
  pass(json::Value::array());
  pass({item("u1", 1, "giá")});  // answered by the keywords
  EXPECT_EQ(sent(), Texts{"u1: Dạ Tên u1"});

  // Through an override the same rule waits 90 s, counted from the keyword reply; whether it is
  // enabled or would match is not looked at.
  set_override("u1", "on", "rule", rule_id);
  sql("UPDATE auto_replies SET enabled = 0");
  set_switch(false);
  now += 89;
  pass({item("u1", 2, "bất kỳ")});
  EXPECT_EQ(sent(), Texts{});
  now += 1;
  pass({item("u1", 3, "bất kỳ")});
  EXPECT_EQ(sent(), Texts{"u1: Dạ Tên u1"});
}

TEST_F(LoopPass, AFailedSendIsLoggedAndNotRetried) {
  add_rule("giá", 300);
  pass(json::Value::array());
  send_error = "Error: không gửi được";
  pass({item("u1", 1, "giá")});
  EXPECT_EQ(sent().size(), 1u);
  auto rows = log_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].error, "Error: không gửi được");
  EXPECT_EQ(h.shell.events_named("auto-reply").size(), 1u);
  send_error.clear();
  pass({item("u1", 1, "giá")});  // not retried
  pass({item("u1", 2, "giá")});  // and the cool-down started
  EXPECT_EQ(sent(), Texts{});

  // A call that a script dialog held past its deadline may have delivered the reply: the log
  // says so.
  send_error = bridge::dialog_timeout_text(kSendTimeoutMs, "sendMessage");
  pass({item("u2", 3, "giá")});
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(
      log_rows().front().error,
      "Bridge không trả lời sau 60s (method sendMessage): trang Zalo đang mở một hộp thoại "
      "chờ bạn trả lời. Tin trả lời có thể đã được gửi trước khi hộp thoại mở, đừng gửi lại.");
}

TEST_F(LoopPass, TheLogKeepsTheNewest500Rows) {
  add_rule("giá");
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 520) "
      "INSERT INTO auto_reply_log(account_id, target_id, target_name, rule_id, incoming, reply, "
      "error, at) SELECT 'A', 't', 'T', 'r', 'in', 'out', NULL, i FROM n");
  sql("INSERT INTO auto_reply_log(account_id, target_id, target_name, rule_id, incoming, reply, "
      "error, at) VALUES('B', 't', 'T', 'r', 'in', 'out', NULL, 1)");
  pass(json::Value::array());
  pass({item("u1", 1, "giá")});
  auto rows = log_rows();
  ASSERT_EQ(rows.size(), 500u);
  EXPECT_EQ(rows.front().target_id, "u1");
  EXPECT_EQ(rows.back().at, 22);
  auto conn = state.lock_db();
  EXPECT_EQ(db::select_auto_reply_log(conn, "B", -1)->size(), 1u);
}

TEST_F(LoopPass, WhoTakesPartAndWhenTheBaselineIsTakenAgain) {
  add_rule("giá");
  pass(json::Value::array());
  ASSERT_TRUE(memory.seen_accounts.contains("A"));

  // A busy window or a failing inbox: skipped, the baseline kept.
  {
    auto held = queue::try_window(state, "A", "Đang gửi");
    ASSERT_TRUE(held);
    pass({item("u1", 1, "giá")});
    EXPECT_EQ(inbox_calls, 1);
  }
  inbox_fails = true;
  pass({item("u1", 1, "giá")});
  EXPECT_EQ(inbox_calls, 2);
  inbox_fails = false;
  EXPECT_TRUE(memory.seen_accounts.contains("A"));
  pass({item("u1", 1, "giá")});
  EXPECT_EQ(sent(), Texts{"u1: Dạ Tên u1"});

  // Switched off without an "on" override: forgotten, and what came while it was off is never
  // answered.
  set_switch(false);
  pass({item("u1", 2, "giá")});
  EXPECT_FALSE(memory.seen_accounts.contains("A"));
  now += 30;
  set_switch(true);
  state.mark_reply_start("A", now * 1000);
  pass({item_at("u1", now * 1000 - 10, "giá")});
  EXPECT_EQ(sent(), Texts{});
  pass({item("u1", 4, "giá")});
  EXPECT_EQ(sent(), Texts{"u1: Dạ Tên u1"});

  // Without a web view: forgotten too, and no page is called.
  ASSERT_TRUE(h.shell.close_webview("zalo-A"));
  const int calls = inbox_calls;
  pass({item("u1", 5, "giá")});
  EXPECT_FALSE(memory.seen_accounts.contains("A"));
  EXPECT_EQ(inbox_calls, calls);
}

TEST_F(LoopPass, AnAnswerThatIsNotAListIsAnEmptyBaseline) {
  add_rule("giá");
  pass(json::Value{{"items", 1}});
  EXPECT_TRUE(memory.seen_accounts.contains("A"));
  pass({item("u1", 1, "giá")});
  EXPECT_EQ(sent(), Texts{"u1: Dạ Tên u1"});
}

}  // namespace
}  // namespace torvane::autoreply
