#include "friends/friends.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "contacts/export_cmd.h"
#include "platform/headless/test_app.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/store_accounts.h"
#include "store/store_contacts.h"

namespace torvane::friends {
namespace {

namespace fs = std::filesystem;
using platform::headless::err;
using platform::headless::HeadlessApp;
using platform::headless::ok;
using platform::headless::outcome;
using records::FriendRequest;
using Texts = std::vector<std::string>;

FriendRequest row(std::string id, std::string uid, std::int64_t created_at,
                  std::optional<std::string> phone = std::nullopt, std::string account = "a") {
  FriendRequest r;
  r.id = std::move(id);
  r.account_id = std::move(account);
  r.uid = std::move(uid);
  r.name = "Tên " + r.id;
  r.status = "queued";
  r.created_at = created_at;
  r.updated_at = created_at;
  r.phone = std::move(phone);
  return r;
}

// ---------------------------------------------------------------- storage

struct FriendsStore : ::testing::Test {
  db::Handle db = db::open_database(":memory:").value();
  void SetUp() override { ASSERT_TRUE(db::ensure_friend_requests_table(db.get())); }

  void add(const FriendRequest& r) { ASSERT_TRUE(insert_friend_request(db.get(), r).value()); }
  FriendRequest get(const std::string& id) {
    return get_friend_request(db.get(), id).value().value();
  }
  Texts ids() {
    Texts out;
    const auto rows = list_friend_requests(db.get(), "a").value();
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  }
};

TEST_F(FriendsStore, OneRowPerPersonInImportOrder) {
  add(row("r3", "30000000", 200));
  add(row("r1", "10000000", 100));
  add(row("r2", "20000000", 100));  // same import as r1: insertion order decides
  add(row("other", "10000000", 50, std::nullopt, "b"));
  ASSERT_TRUE(set_friend_status(db.get(), "r1", "recalled", std::nullopt, 150));

  EXPECT_FALSE(insert_friend_request(db.get(), row("new-id", "10000000", 300)).value());
  EXPECT_EQ(get("r1").status, "recalled");
  EXPECT_EQ(get_friend_request(db.get(), "new-id").value(), std::nullopt);
  EXPECT_EQ(ids(), (Texts{"r1", "r2", "r3"}));
}

TEST_F(FriendsStore, NextToSendHonoursThePhoneSwitch) {
  EXPECT_EQ(next_friend_to_send(db.get(), "a", true).value(), std::nullopt);
  add(row("phone", "p:0912345678", 100, "0912345678"));
  add(row("member-2", "20000000", 100));
  add(row("member-1", "10000000", 100));
  add(row("old-sent", "40000000", 50));
  ASSERT_TRUE(set_friend_status(db.get(), "old-sent", "sent", std::nullopt, 60));

  EXPECT_EQ(next_friend_to_send(db.get(), "a", true).value()->id, "phone");
  EXPECT_EQ(next_friend_to_send(db.get(), "a", false).value()->id, "member-2");
  EXPECT_EQ(next_friend_to_send(db.get(), "b", true).value(), std::nullopt);
}

TEST_F(FriendsStore, StatusChangesStampTheirOwnTimes) {
  add(row("r", "10000000", 100));
  struct Step {
    const char* status;
    std::optional<std::string> error;
    std::int64_t now;
    std::optional<std::int64_t> sent_at;
    std::optional<std::int64_t> recalled_at;
  };
  const Step steps[] = {
      {"sent", std::nullopt, 1000, 1000, std::nullopt},
      {"failed", "thu hồi: lỗi", 1100, 1000, std::nullopt},
      {"sent", "ghi chú", 1200, 1200, std::nullopt},  // a new send overwrites sent_at
      {"recalled", std::nullopt, 1300, 1200, 1300},
      {"accepted", std::nullopt, 1400, 1200, 1300},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.now);
    EXPECT_EQ(set_friend_status(db.get(), "r", s.status, s.error, s.now).value(), 1);
    auto r = get("r");
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(r.error, s.error);
    EXPECT_EQ(r.updated_at, s.now);
    EXPECT_EQ(r.sent_at, s.sent_at);
    EXPECT_EQ(r.recalled_at, s.recalled_at);
  }
  EXPECT_EQ(set_friend_status(db.get(), "nobody", "sent", std::nullopt).value(), 0);
}

TEST_F(FriendsStore, SentCountsLookAtSentAtOnly) {
  add(row("accepted-later", "10000000", 1));
  add(row("phone", "p:0912345678", 1, "0912345678"));
  add(row("requeued", "30000000", 1));
  add(row("yesterday", "40000000", 1));
  add(row("never", "50000000", 1));
  ASSERT_TRUE(set_friend_status(db.get(), "accepted-later", "sent", std::nullopt, 1000));
  ASSERT_TRUE(set_friend_status(db.get(), "accepted-later", "accepted", std::nullopt, 1100));
  ASSERT_TRUE(set_friend_status(db.get(), "phone", "sent", std::nullopt, 1050));
  ASSERT_TRUE(set_friend_status(db.get(), "requeued", "sent", std::nullopt, 1200));
  ASSERT_TRUE(set_friend_status(db.get(), "requeued", "failed", "x", 1201));
  ASSERT_EQ(requeue_friend_requests(db.get(), {"requeued"}, 1202).value(), 1);
  ASSERT_TRUE(set_friend_status(db.get(), "yesterday", "sent", std::nullopt, 999));

  EXPECT_EQ(count_friend_sent_since(db.get(), "a", 1000).value(), 2);
  EXPECT_EQ(count_phone_friend_sent_since(db.get(), "a", 1000).value(), 1);
  EXPECT_EQ(count_phone_friend_sent_since(db.get(), "a", 1051).value(), 0);
  EXPECT_EQ(last_friend_sent_at(db.get(), "a").value(), 1050);
  EXPECT_EQ(last_friend_sent_at(db.get(), "b").value(), std::nullopt);
}

TEST_F(FriendsStore, RecallCandidateIsTheOldestSentBeforeTheCutoff) {
  add(row("late", "10000000", 1));
  add(row("early", "20000000", 1));
  add(row("recalled", "30000000", 1));
  ASSERT_TRUE(set_friend_status(db.get(), "late", "sent", std::nullopt, 600));
  ASSERT_TRUE(set_friend_status(db.get(), "early", "sent", std::nullopt, 500));
  ASSERT_TRUE(set_friend_status(db.get(), "recalled", "sent", std::nullopt, 100));
  ASSERT_TRUE(set_friend_status(db.get(), "recalled", "recalled", std::nullopt, 200));

  EXPECT_EQ(next_friend_to_recall(db.get(), "a", 500).value(), std::nullopt);  // strictly before
  EXPECT_EQ(next_friend_to_recall(db.get(), "a", 501).value()->id, "early");
  EXPECT_EQ(next_friend_to_recall(db.get(), "a", 10'000).value()->id, "early");
}

TEST_F(FriendsStore, AcceptedMarksOnlySentAndQueuedRows) {
  const char* statuses[] = {"sent", "queued", "failed", "recalled"};
  int n = 0;
  for (const char* s : statuses) {
    add(row(s, std::to_string(10000000 + n++), 1));
    ASSERT_TRUE(set_friend_status(db.get(), s, s, "lỗi cũ", 5));
  }
  add(row("phone", "p:0912345678", 1, "0912345678"));
  add(row("stranger", "99999999", 1));
  add(row("other-account", "10000000", 1, std::nullopt, "b"));

  EXPECT_EQ(mark_friends_accepted(db.get(), "a", {}).value(), 0);
  const std::unordered_set<std::string> friends = {"10000000", "10000001", "10000002", "10000003",
                                                   "0912345678"};
  EXPECT_EQ(mark_friends_accepted(db.get(), "a", friends).value(), 2);
  EXPECT_EQ(get("sent").status, "accepted");
  EXPECT_EQ(get("sent").error, std::nullopt);
  EXPECT_EQ(get("queued").status, "accepted");
  EXPECT_EQ(get("failed").status, "failed");
  EXPECT_EQ(get("recalled").status, "recalled");
  EXPECT_EQ(get("stranger").status, "queued");
  EXPECT_EQ(get_friend_request(db.get(), "other-account").value()->status, "queued");
}

TEST_F(FriendsStore, AnUnreadableRowFailsTheListButNotTheAcceptedCheck) {
  add(row("good", "10000000", 1));
  ASSERT_TRUE(db::exec(db.get(),
                       "INSERT INTO friend_requests(id, account_id, uid, name, group_id, "
                       "group_name, status, created_at, updated_at) VALUES('bad', 'a', "
                       "'20000000', 'x', '', '', 'sent', 'hôm qua', 1)"));
  EXPECT_FALSE(list_friend_requests(db.get(), "a"));
  EXPECT_EQ(mark_friends_accepted(db.get(), "a", {"10000000", "20000000"}).value(), 2);
}

TEST_F(FriendsStore, AStepErrorFailsTheAcceptedCheck) {
  add(row("sent", "10000000", 1));
  ASSERT_TRUE(set_friend_status(db.get(), "sent", "sent", std::nullopt, 5));
  // Every statement is interrupted from its first step on.
  sqlite3_progress_handler(
      db.get(), 1, [](void*) { return 1; }, nullptr);
  auto marked = mark_friends_accepted(db.get(), "a", {"10000000"});
  sqlite3_progress_handler(db.get(), 0, nullptr, nullptr);
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().text, "interrupted");
  EXPECT_EQ(get("sent").status, "sent");
}

// ---------------------------------------------------------------- commands

// A whole application on an in-memory database, with a folder for the files it imports.
struct FriendsApp : ::testing::Test {
  fs::path dir =
      fs::temp_directory_path() / ("torvane-friends-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::unique_ptr<HeadlessApp> h;

  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto handle = db::open_database(":memory:").value();
    ASSERT_TRUE(db::ensure_friend_requests_table(handle.get()));
    h = std::make_unique<HeadlessApp>(platform::headless::Options{}, ConnPtr(handle.release()));
  }
  void TearDown() override {
    h.reset();
    fs::remove_all(dir);
  }

  sqlite3* conn() { return h->state->db_unlocked(); }
  std::string call(const std::string& cmd, json::Value args) {
    return outcome(h->call(cmd, std::move(args)));
  }
  json::Value value(const std::string& cmd, json::Value args) {
    auto answer = h->call_value(cmd, std::move(args));
    EXPECT_TRUE(answer) << cmd << ": " << answer.error().text;
    return answer ? *answer : json::Value();
  }
  std::size_t changed_events() { return h->shell.events_named("friends-changed").size(); }
  std::string file(const std::string& name, const std::string& bytes) {
    auto path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  FriendRequest get(const std::string& id) {
    return get_friend_request(conn(), id).value().value();
  }
  void sql(const char* text) { ASSERT_TRUE(db::exec(conn(), text)); }
};

TEST_F(FriendsApp, RequeueTakesBackFailedRecalledAndSkippedRows) {
  const std::string statuses[] = {"queued", "sent", "accepted", "recalled", "failed", "skipped"};
  for (const auto& s : statuses) {
    ASSERT_TRUE(insert_friend_request(conn(), row(s, "1000000" + s, 1)));
    ASSERT_TRUE(set_friend_status(conn(), s, s, "lỗi", 10));
  }
  sql("UPDATE friend_requests SET sent_at = 10, recalled_at = 10, message = 'Chào'");

  EXPECT_EQ(call("friend_requeue", {{"ids", {"queued", "sent", "accepted", "nobody"}}}), ok("0"));
  EXPECT_EQ(changed_events(), 1u);
  EXPECT_EQ(call("friend_requeue", {{"ids", {"recalled", "failed", "skipped", "failed"}}}),
            ok("3"));
  EXPECT_EQ(changed_events(), 2u);
  for (const auto& s : statuses) {
    SCOPED_TRACE(s);
    auto r = get(s);
    const bool back = s == "recalled" || s == "failed" || s == "skipped";
    EXPECT_EQ(r.status, back ? "queued" : s);
    EXPECT_EQ(r.error.has_value(), !back);
    EXPECT_EQ(r.sent_at.has_value(), !back);
    EXPECT_EQ(r.recalled_at.has_value(), !back);
    EXPECT_EQ(r.message, "Chào");  // the last greeting stays until the next send
  }
}

TEST_F(FriendsApp, ListAndDelete) {
  ASSERT_TRUE(insert_friend_request(conn(), row("r1", "10000000", 5, "0912345678")));
  ASSERT_TRUE(insert_friend_request(conn(), row("r2", "20000000", 6)));
  EXPECT_EQ(call("friend_list", {{"accountId", "a"}}),
            ok(R"([{"id":"r1","accountId":"a","uid":"10000000","name":"Tên r1","groupId":"",)"
               R"("groupName":"","status":"queued","message":null,"error":null,"createdAt":5,)"
               R"("sentAt":null,"recalledAt":null,"updatedAt":5,"phone":"0912345678"},)"
               R"({"id":"r2","accountId":"a","uid":"20000000","name":"Tên r2","groupId":"",)"
               R"("groupName":"","status":"queued","message":null,"error":null,"createdAt":6,)"
               R"("sentAt":null,"recalledAt":null,"updatedAt":6,"phone":null}])"));
  EXPECT_EQ(call("friend_list", {{"accountId", "b"}}), ok("[]"));
  EXPECT_EQ(call("friend_delete", {{"ids", json::Value::array()}}), ok("0"));
  EXPECT_EQ(changed_events(), 1u);
  EXPECT_EQ(call("friend_delete", {{"ids", {"r1", "r1", "nobody"}}}), ok("1"));
  EXPECT_EQ(changed_events(), 2u);
  EXPECT_EQ(list_friend_requests(conn(), "a").value().size(), 1u);
}

TEST_F(FriendsApp, DatabaseFailuresAnswerTheBareTextAndEmitNothing) {
  for (const char* id : {"r1", "r2"}) {
    ASSERT_TRUE(insert_friend_request(conn(), row(id, std::string("1000000") + id, 5)));
    ASSERT_TRUE(set_friend_status(conn(), id, "failed", "x", 6));
  }
  sql("CREATE TRIGGER stop BEFORE UPDATE ON friend_requests WHEN OLD.id = 'r2' "
      "BEGIN SELECT RAISE(ABORT, 'đĩa đầy'); END");
  EXPECT_EQ(call("friend_requeue", {{"ids", {"r1", "r2"}}}), err("đĩa đầy"));
  EXPECT_EQ(get("r1").status, "queued");  // the walk stops, the earlier row stays changed
  EXPECT_EQ(get("r2").status, "failed");
  EXPECT_TRUE(sqlite3_get_autocommit(conn()));  // and no transaction is left open
  EXPECT_EQ(changed_events(), 0u);

  sql("DROP TABLE friend_requests");
  EXPECT_EQ(call("friend_list", {{"accountId", "a"}}), err("no such table: friend_requests"));
  EXPECT_EQ(call("friend_delete", {{"ids", {"r1"}}}), err("no such table: friend_requests"));
  EXPECT_EQ(changed_events(), 0u);
}

// ---------------------------------------------------------------- settings

TEST_F(FriendsApp, SettingsDefaultsAndSavedValuesClamped) {
  const std::string defaults =
      R"({"enabled":false,"autoRecall":false,"perDay":20,"gapSecs":90,"recallDays":7,)"
      R"("message":"Xin chào {name}, mình là {me}. Mình biết bạn qua nhóm {group}. Kết bạn )"
      R"(với mình nhé!","phoneMessage":"Xin chào {name}, mình là {me}. Mình tìm thấy bạn qua )"
      R"(số điện thoại. Kết bạn với mình nhé!")";
  EXPECT_EQ(call("friend_settings", {{"accountId", "a"}}), ok(defaults + R"(,"sentToday":0})"));

  struct Case {
    std::int64_t per_day, gap, recall;
    std::int64_t want_per_day, want_gap, want_recall;
  };
  const Case cases[] = {{0, 5, -3, 1, 20, 0},
                        {500, 99999, 366, 200, 3600, 365},
                        {35, 120, 0, 35, 120, 0},
                        {INT64_MIN, INT64_MAX, INT64_MIN, 1, 3600, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.per_day);
    json::Value s = {{"enabled", true},         {"autoRecall", true},
                     {"perDay", c.per_day},     {"gapSecs", c.gap},
                     {"recallDays", c.recall},  {"message", "  {me} " + std::string(200, 'x')},
                     {"phoneMessage", " \n\t "}};
    auto saved = value("friend_save_settings", {{"accountId", "a"}, {"settings", s}});
    EXPECT_EQ(saved["perDay"], c.want_per_day);
    EXPECT_EQ(saved["gapSecs"], c.want_gap);
    EXPECT_EQ(saved["recallDays"], c.want_recall);
    EXPECT_EQ(saved["enabled"], true);
    EXPECT_EQ(saved["autoRecall"], true);
    EXPECT_EQ(saved["message"], "{me} " + std::string(200, 'x'));  // trimmed, never cut
    EXPECT_EQ(saved["phoneMessage"], default_phone_message());     // stored blank, read as built-in
    EXPECT_EQ(settings::kv_get(conn(), "fr_per_day:a").value(), std::to_string(c.want_per_day));
    EXPECT_EQ(settings::kv_get(conn(), "fr_phone_message:a").value(), "");
    auto read_back = value("friend_settings", {{"accountId", "a"}});
    EXPECT_EQ(read_back["sentToday"], 0);
    read_back.erase("sentToday");
    EXPECT_EQ(read_back, saved);
  }
  EXPECT_EQ(changed_events(), std::size(cases));
  EXPECT_EQ(call("friend_settings", {{"accountId", "b"}}),
            ok(defaults + R"(,"sentToday":0})"));  // per account

  // phoneMessage may be left out (the built-in greeting is saved); nothing else may.
  json::Value without = {{"enabled", false}, {"autoRecall", false}, {"perDay", 3},
                         {"gapSecs", 30},    {"recallDays", 2},     {"message", "Chào"}};
  ASSERT_TRUE(settings::kv_set(conn(), "fr_phone_message:a", "Số của bạn"));
  EXPECT_EQ(
      value("friend_save_settings", {{"accountId", "a"}, {"settings", without}})["phoneMessage"],
      default_phone_message());
  without.erase("gapSecs");
  EXPECT_EQ(call("friend_save_settings", {{"accountId", "a"}, {"settings", without}}),
            err("invalid args `settings` for command `friend_save_settings`: missing field "
                "`gapSecs`"));
}

// The screen shows the figure the daily cap reads: invitations sent today stay counted after their
// rows are requeued or deleted, and a figure that cannot be read shows the cap reached.
TEST_F(FriendsApp, SettingsAnswerTheFigureTheDailyCapReads) {
  auto sent_today = [&] {
    return value("friend_settings", {{"accountId", "a"}})["sentToday"].get<std::int64_t>();
  };
  const std::int64_t now = timeutil::now_ts();
  for (const char* id : {"r1", "r2", "r3"}) {
    ASSERT_TRUE(insert_friend_request(conn(), row(id, std::string("1000000") + id, 5)));
  }
  ASSERT_TRUE(set_friend_status(conn(), "r1", "sent", std::nullopt, now));
  ASSERT_TRUE(set_friend_status(conn(), "r2", "sent", std::nullopt, now));
  EXPECT_EQ(sent_today(), 2);
  ASSERT_TRUE(set_friend_status(conn(), "r1", "recalled", std::nullopt, now));
  EXPECT_EQ(call("friend_requeue", {{"ids", {"r1"}}}), ok("1"));
  EXPECT_EQ(call("friend_delete", {{"ids", {"r2"}}}), ok("1"));
  EXPECT_EQ(count_friend_sent_since(conn(), "a", timeutil::local_day_start(now)).value(), 0);
  EXPECT_EQ(sent_today(), 2);
  EXPECT_EQ(value("friend_settings", {{"accountId", "b"}})["sentToday"], 0);

  // Yesterday's counter counts nothing; rows sent today without a counter still count.
  const std::int64_t yesterday = timeutil::local_day_start(now) - timeutil::kDaySecs;
  ASSERT_TRUE(settings::kv_set(conn(), "friend_sent_count:a", fmt::format("{} 9", yesterday)));
  EXPECT_EQ(sent_today(), 0);
  sql(fmt::format("UPDATE friend_requests SET sent_at = {} WHERE id = 'r3'", now).c_str());
  EXPECT_EQ(sent_today(), 1);

  ASSERT_TRUE(settings::kv_set(conn(), "fr_per_day:a", "7"));
  sql("DROP TABLE friend_requests");
  EXPECT_EQ(sent_today(), 7);
}

TEST_F(FriendsApp, StoredSettingsReadStrictly) {
  struct Case {
    const char* name;
    const char* stored;
    bool enabled;
    std::int64_t per_day;
    std::int64_t recall_days;
  };
  const Case cases[] = {
      {"letters", "abc", false, 20, 7},
      {"empty", "", false, 20, 7},
      {"space after", "15 ", false, 20, 7},
      {"space before", " 1", false, 20, 7},
      {"plus", "+15", false, 15, 15},
      {"minus", "-4", false, 1, 0},
      {"true", "true", false, 20, 7},
      {"one", "1", true, 1, 1},
      {"sign only", "+", false, 20, 7},
      {"beyond 64 bits", "9223372036854775808", false, 20, 7},
      {"lowest", "-9223372036854775808", false, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* key : {"fr_enabled:a", "fr_per_day:a", "fr_recall_days:a"}) {
      ASSERT_TRUE(settings::kv_set(conn(), key, c.stored));
    }
    auto s = load_friend_settings(conn(), "a");
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(s.per_day, c.per_day);
    EXPECT_EQ(s.recall_days, c.recall_days);
  }
  // A value that is not text counts as missing.
  sql("UPDATE kv SET value = x'31' WHERE key = 'fr_enabled:a'");
  EXPECT_FALSE(load_friend_settings(conn(), "a").enabled);
}

TEST_F(FriendsApp, AFailedSaveKeepsEarlierKeysAndEmitsNothing) {
  sql("CREATE TRIGGER stop BEFORE INSERT ON kv WHEN NEW.key = 'fr_gap_secs:a' "
      "BEGIN SELECT RAISE(ABORT, 'ổ đĩa đầy'); END");
  json::Value s = {{"enabled", true}, {"autoRecall", true}, {"perDay", 50},
                   {"gapSecs", 60},   {"recallDays", 3},    {"message", "m"}};
  EXPECT_EQ(call("friend_save_settings", {{"accountId", "a"}, {"settings", s}}), err("ổ đĩa đầy"));
  auto now = load_friend_settings(conn(), "a");
  EXPECT_TRUE(now.enabled);
  EXPECT_TRUE(now.auto_recall);
  EXPECT_EQ(now.per_day, 50);
  EXPECT_EQ(now.gap_secs, 90);
  EXPECT_EQ(changed_events(), 0u);
}

// ---------------------------------------------------------------- greeting

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(FriendGreeting, RendersCollapsesAndCuts) {
  const tmpl::Pick last = [](std::size_t count) { return count - 1; };
  struct Case {
    const char* name;
    std::string tmpl;
    std::string group;
    std::string want;
  };
  const Case cases[] = {
      {"placeholders", "Chào {name}, mình là {me} ({ten}) ở {group}", "Hội A",
       "Chào Lan, mình là Minh (Lan) ở Hội A"},
      {"white space", "  Chào\n\n{name}\t\u00a0 nhé \r\n", "", "Chào Lan nhé"},
      {"empty group closes up", "qua nhóm {group} nhé", "", "qua nhóm nhé"},
      {"inserted names are template text", "{group}", "{x|y}", "y"},
      {"spin without a name", "{me}: {Chào|Xin chào}", "", "Minh: Xin chào"},
      {"exactly 150", std::string(150, 'a'), "", std::string(150, 'a')},
      {"151", std::string(151, 'a'), "", std::string(149, 'a') + "\u2026"},
      {"space at 149", std::string(148, 'a') + " bcd", "", std::string(148, 'a') + "\u2026"},
      {"characters, not bytes", repeat("ệ", 151), "", repeat("ệ", 149) + "\u2026"},
      {"cut after collapsing", "a\n\n\n" + std::string(148, 'b'), "", "a " + std::string(148, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_friend_message(c.tmpl, "Lan", "Minh", c.group, 0, last), c.want);
  }
}

TEST_F(FriendsApp, PreviewSignsWithTheZaloNameOrTôi) {
  const std::string tmpl = "{name} · {me} · {group}";
  auto preview = [&](const char* account) {
    return call("friend_preview_message", {{"accountId", account}, {"template", tmpl}});
  };
  EXPECT_EQ(preview("nobody"), ok(R"("Nguyễn Văn A · Tôi · Tên nhóm")"));
  records::Account account;
  account.id = "a";
  account.name = "Tài khoản bán hàng";
  account.status = "new";
  ASSERT_TRUE(db::insert_account(conn(), account));
  EXPECT_EQ(preview("a"), ok(R"("Nguyễn Văn A · Tôi · Tên nhóm")"));  // never the account's name
  sql("UPDATE accounts SET zalo_name = 'Minh Shop'");
  EXPECT_EQ(preview("a"), ok(R"("Nguyễn Văn A · Minh Shop · Tên nhóm")"));
}

// ---------------------------------------------------------------- member files

TEST(MemberCsv, SplitsLinesAndNormalisesHeaderCells) {
  EXPECT_EQ(split_csv_line(R"("Lan, ""Bé""",ab"c,d"e,"mở)"),
            (Texts{"Lan, \"Bé\"", "abc,de", "mở"}));
  EXPECT_EQ(normalize_header_cells({" User ID ", "TÊN", "\u00a0Bạn Bè", ""}),
            (Texts{"user id", "tên", "bạn bè", ""}));
  LineCursor lines("\r\n a \r\n\t\n\u3000\nb\r\rc\nlast");
  EXPECT_EQ(lines.next_nonblank_line(), " a ");
  EXPECT_EQ(lines.next_nonblank_line(), "b");  // a lone CR ends a line too
  EXPECT_EQ(lines.next_nonblank_line(), "c");
  EXPECT_EQ(lines.next_nonblank_line(), "last");
  EXPECT_EQ(lines.next_nonblank_line(), std::nullopt);
}

using Member = std::tuple<std::string, std::string, bool, bool>;  // uid, name, friend, me

std::vector<Member> members(const MemberFile& f) {
  std::vector<Member> out;
  for (const auto& r : f.rows) out.emplace_back(r.uid, r.name, r.is_friend, r.me);
  return out;
}

const std::string kHeader = "STT,Tên,User ID,Vai trò,Bạn bè,Ghi chú,Nhóm,Nhóm ID,Avatar\r\n";

TEST(MemberCsv, ReadsTheExportedFile) {
  const std::string exported = "\xEF\xBB\xBF\xEF\xBB\xBF" + kHeader +
                               "1,Minh,1000000001,Trưởng nhóm,,Tôi,\"Hội, \"\"A\"\"\",,\r\n"
                               "2,\"Lan, Hà\",1000000002,Thành viên,Có,,,,\r\n"
                               "\r\n"
                               "3, Tú ,  1000000003 ,Thành viên,không,,Hội B,g-77,https://a\r\n"
                               "4,Ngắn\r\n"
                               "5,Tôi thật,1000000005,,,tôi,,g-99,\r\n";
  auto f = parse_member_csv(exported).value();
  EXPECT_EQ(f.group_id, "g-77");          // the first row that has one
  EXPECT_EQ(f.group_name, "Hội, \"A\"");  // likewise
  EXPECT_EQ(members(f), (std::vector<Member>{{"1000000001", "Minh", false, true},
                                             {"1000000002", "Lan, Hà", true, false},
                                             {"1000000003", "Tú", false, false},
                                             {"", "Ngắn", false, false},
                                             {"1000000005", "Tôi thật", false, false}}));
}

TEST(MemberCsv, ReadsBackQuotedFieldsAcrossLines) {
  auto member = [](std::string uid, std::string name, bool is_friend) {
    records::GroupMember m;
    m.uid = std::move(uid);
    m.name = std::move(name);
    m.is_friend = is_friend;
    return m;
  };
  const std::string written = export_cmd::members_csv(
      "Hội\nA", "g1",
      {member("1000000001", "Lan\nHà", true), member("1000000002", "say \"hi\"\n\nagain", false),
       member("1000000003", "Tú\r\nAn", false)});
  auto f = parse_member_csv(written).value();
  EXPECT_EQ(f.group_id, "g1");
  EXPECT_EQ(f.group_name, "Hội\nA");
  EXPECT_EQ(members(f), (std::vector<Member>{{"1000000001", "Lan\nHà", true, false},
                                             {"1000000002", "say \"hi\"\n\nagain", false, false},
                                             {"1000000003", "Tú\r\nAn", false, false}}));
}

TEST(MemberCsv, AQuoteSpansLinesOnlyFromAFieldStartToAProperClose) {
  const std::string header = "Tên,User ID,Bạn bè,Nhóm,Nhóm ID\r\n";
  auto line = [](std::string name, int uid) {
    return fmt::format("{},{},Không,Hội A,g1\r\n", name, uid);
  };
  auto run_on = [](std::string name, int uid) {  // a stray quote quotes the rest of its line
    return Member{"", fmt::format("{},{},Không,Hội A,g1", name, uid), false, false};
  };
  auto member = [](std::string name, int uid) {
    return Member{std::to_string(uid), std::move(name), false, false};
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<Member> want;
  };
  const Case cases[] = {
      {"two stray quotes inside fields, three lines apart",
       header + line("Lan", 30000001) + line("Anh \"Tí", 30000002) + line("Hà", 30000003) +
           line("Bảo", 30000004) + line("Chị \"Na", 30000005) + line("Tú", 30000006),
       {member("Lan", 30000001), run_on("Anh Tí", 30000002), member("Hà", 30000003),
        member("Bảo", 30000004), run_on("Chị Na", 30000005), member("Tú", 30000006)}},
      {"a start quote never closed",
       header + line("\"Bảo", 30000001) + line("Hà", 30000002) + line("Tú", 30000003),
       {run_on("Bảo", 30000001), member("Hà", 30000002), member("Tú", 30000003)}},
      {"a start quote whose next quote does not end the field",
       header + line("\"Bảo", 30000001) + line("Hà", 30000002) + line("Chị \"Na", 30000003) +
           line("Tú", 30000004),
       {run_on("Bảo", 30000001), member("Hà", 30000002), run_on("Chị Na", 30000003),
        member("Tú", 30000004)}},
      {"doubled quotes stay in their field",
       header + line("\"Bảo \"\"Bin\"\"\"", 30000001) + line("Tú", 30000002),
       {member("Bảo \"Bin\"", 30000001), member("Tú", 30000002)}},
      {"a quoted field closed on a later line spans, one open on the last line ends with it",
       "id,name\n12345678,\"Lan\nHà\"\n87654321,\"Tú",
       {{"12345678", "Lan\nHà", false, false}, {"87654321", "Tú", false, false}}},
      {"old Mac line ends, inside a quoted field as written",
       "id,name\r12345678,\"Lan\rHà\"\r\r87654321,Tú\r",
       {{"12345678", "Lan\rHà", false, false}, {"87654321", "Tú", false, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = parse_member_csv(c.text);
    ASSERT_TRUE(f) << f.error().text;
    EXPECT_EQ(members(*f), c.want);
  }
}

TEST(MemberCsv, FormulaCellsAreMarkedAsTextAndReadBackExactly) {
  const struct {
    std::string name;
    std::string written;  // the name cell as it stands in the file
  } cases[] = {
      {"=HYPERLINK(\"http://x.vn\";\"Bấm vào\")",
       "\"'=HYPERLINK(\"\"http://x.vn\"\";\"\"Bấm vào\"\")\""},
      {"=1+1", "'=1+1"},
      {"+84 912", "'+84 912"},
      {"-Lan-", "'-Lan-"},
      {"@Lan", "'@Lan"},
      {"\tLan", "'\tLan"},
      {"\rLan", "\"'\rLan\""},
      {"'=1+1", "''=1+1"},  // an apostrophe of the name's own stays
      {"''-x", "'''-x"},
      {"'Lan", "'Lan"},
      {"Lan = Hà", "Lan = Hà"},
      {"'", "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    records::GroupMember m;
    m.uid = "10000001";
    m.name = c.name;
    const std::string text = export_cmd::members_csv(c.name, "g1", {m});
    EXPECT_NE(text.find("\r\n1," + c.written + ",10000001,"), std::string::npos) << text;
    auto f = parse_member_csv(text).value();
    ASSERT_EQ(f.rows.size(), 1u);
    EXPECT_EQ(f.rows[0].name, c.name);
    EXPECT_EQ(f.group_name, c.name);
  }
}

TEST(MemberCsv, HeaderRules) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // "uid|name|friend" of the first row, or the error
  };
  const Case cases[] = {
      {"english", "ID,Name,Friend\n12345678,Lan,yes\n", "12345678|Lan|1"},
      {"capitals, no space", "USERID,TEN,ISFRIEND\n12345678,Lan,TRUE\n", "12345678|Lan|1"},
      {"leftmost alias wins", "Name,UID,ID,tên\nLan,1,2,Hà\n", "1|Lan|0"},
      {"unaccented", "ban be,user id,ten\nCO,12345678,Lan\n", "12345678|Lan|1"},
      {"underscore", "User_ID,Tên\n12345678,Lan\n", std::string(kNoUserIdColumnText)},
      {"sep line", "  SEP=,\nid,name\n12345678,Lan\n", "12345678|Lan|0"},
      {"semicolons", "sep=;\nid;name\n12345678;Lan\n", std::string(kNoUserIdColumnText)},
      {"empty", "", std::string(kEmptyCsvText)},
      {"blank lines only", "\xEF\xBB\xBF \r\n\t\r\n", std::string(kEmptyCsvText)},
      {"only a sep line", "sep=,\r\n\r\n", std::string(kEmptyCsvText)},
      {"header without rows", "id\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = parse_member_csv(c.text);
    std::string got;
    if (!f) {
      got = f.error().text;
    } else if (!f->rows.empty()) {
      const auto& r = f->rows.front();
      got = r.uid + "|" + r.name + "|" + (r.is_friend ? "1" : "0");
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(MemberCsv, ValidMemberIds) {
  const std::pair<const char*, bool> cases[] = {{"12345678", true},   {"1234567", false},
                                                {"", false},          {"1234a678", false},
                                                {"1234 5678", false}, {"１２３４５６７８", false}};
  for (const auto& [uid, want] : cases) {
    SCOPED_TRACE(uid);
    EXPECT_EQ(is_valid_member_id(uid), want);
  }
}

records::Contact contact(std::string id, std::string kind, std::string name) {
  records::Contact c;
  c.account_id = "a";
  c.id = std::move(id);
  c.kind = std::move(kind);
  c.name = std::move(name);
  return c;
}

TEST_F(FriendsApp, MemberImportCountsEveryLine) {
  ASSERT_TRUE(db::replace_contacts(conn(), "a", {contact("1000000005", "friend", "Bạn cũ")}));
  auto path = file("members.csv", "\xEF\xBB\xBF" + kHeader +
                                      "1,Minh,1000000001,Trưởng nhóm,,Tôi,Hội A,g1,\r\n"
                                      "2,Lan,1000000002,,,,,,\r\n"
                                      "3,Bảy số,1234567,,,,,,\r\n"
                                      "4,Có chữ,10000a0003,,,,,,\r\n"
                                      "5,Khoảng trắng,1000 00004,,,,,,\r\n"
                                      "6,Đã là bạn,1000000006,,Có,,,,\r\n"
                                      "7,Bạn cũ,1000000005,,,,,,\r\n"
                                      "8,Tú, 1000000007 ,,,,,,\r\n"
                                      "9,Lan lần hai,1000000002,,,,,,\r\n"
                                      "10,Không ID,,,,,,,\r\n");
  const json::Value args = {{"accountId", "a"}, {"path", path}};
  EXPECT_EQ(call("friend_import", args),
            ok(R"({"added":2,"alreadyListed":1,"alreadyFriends":2,"me":1,"invalid":4,)"
               R"("groupName":"Hội A"})"));
  auto rows = list_friend_requests(conn(), "a").value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].uid, "1000000002");
  EXPECT_EQ(rows[0].name, "Lan");
  EXPECT_EQ(rows[1].uid, "1000000007");
  for (const auto& r : rows) {
    EXPECT_EQ(r.status, "queued");
    EXPECT_EQ(r.group_id, "g1");
    EXPECT_EQ(r.group_name, "Hội A");
    EXPECT_EQ(r.phone, std::nullopt);
    EXPECT_EQ(r.id.size(), 36u);
    EXPECT_EQ(r.created_at, rows[0].created_at);
    EXPECT_EQ(r.updated_at, r.created_at);
  }
  // Again, after one row was sent: nothing new, every member already queued counts as listed.
  ASSERT_TRUE(set_friend_status(conn(), rows[0].id, "sent", std::nullopt));
  EXPECT_EQ(call("friend_import", args),
            ok(R"({"added":0,"alreadyListed":3,"alreadyFriends":2,"me":1,"invalid":4,)"
               R"("groupName":"Hội A"})"));
  EXPECT_EQ(get(rows[0].id).status, "sent");
  EXPECT_EQ(changed_events(), 0u);
}

TEST_F(FriendsApp, MemberImportGroupResolution) {
  ASSERT_TRUE(db::replace_contacts(conn(), "a", {contact("g-synced", "group", "Nhóm đã đồng bộ")}));
  int n = 0;
  auto member_file = [&](const char* group_name, const char* group_id) {
    ++n;
    return file(
        fmt::format("f{}.csv", n),
        kHeader + fmt::format("1,Lan,{},,,,{},{},\r\n", 10000000 + n, group_name, group_id));
  };
  using Opt = std::optional<std::string>;
  struct Case {
    const char* name;
    std::string path;
    Opt group_id, group_name;
    std::string want;  // "group id|group name" of the new row, or the error
  };
  const Case cases[] = {
      {"recorded", member_file("Hội A", "g1"), {}, {}, "g1|Hội A"},
      {"chosen group beats the recorded one", member_file("Hội A", "g1"), "g-synced",
       "Nhóm đã đồng bộ", "g-synced|Nhóm đã đồng bộ"},
      {"recorded id, name from the synced groups",
       member_file("", "g-synced"),
       {},
       {},
       "g-synced|Nhóm đã đồng bộ"},
      {"chosen group over a recorded id", member_file("", "g-synced"), "g1", "Hội A", "g1|Hội A"},
      {"recorded id, name of the same chosen group", member_file("", "g1"), "g1", "Hội A",
       "g1|Hội A"},
      {"chosen group for a file without one", member_file("", ""), "g9", "Nhóm chín",
       "g9|Nhóm chín"},
      {"chosen id, name from the synced groups", member_file("", ""), "g-synced", "",
       "g-synced|Nhóm đã đồng bộ"},
      {"chosen id, the file's group name", member_file("Hội B", ""), "g9", {}, "g9|Hội B"},
      {"no group at all", member_file("Hội A", ""), "", {}, std::string(kImportNoGroupText)},
      {"unknown name", member_file("", "g-unknown"), {}, {}, std::string(kUnknownGroupNameText)},
      {"unreadable", (dir / "missing.csv").string(), "g1", "x",
       "đọc file: No such file or directory"},
      {"a folder", dir.string(), "g1", "x", "đọc file: Is a directory"},
      {"not text", file("photo.csv", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10)), "g1", "x",
       std::string(files::kBinaryText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = friend_import(*h->state, "a", c.path, c.group_id, c.group_name);
    std::string got;
    if (!r) {
      got = r.error().text;
    } else {
      ASSERT_EQ(r->added, 1u);
      auto last = list_friend_requests(conn(), "a").value().back();
      got = last.group_id + "|" + last.group_name;
      EXPECT_EQ(r->group_name, last.group_name);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(FriendsApp, MemberTargetsKeepFriendsAndRepeats) {
  auto path = file("t.csv", "\xEF\xBB\xBF" + kHeader +
                                "1,Minh,1000000001,,,Tôi,,g1,\r\n"
                                "2,Lan,1000000002,,Có,,,,\r\n"
                                "3,Lan,1000000002,,,,,,\r\n"
                                "4,Ngắn,123,,,,,,\r\n");
  EXPECT_EQ(call("import_member_targets", {{"path", path}}),
            ok(R"([{"uid":"1000000002","name":"Lan","groupId":"g1","groupName":"nhóm",)"
               R"("isFriend":true},{"uid":"1000000002","name":"Lan","groupId":"g1",)"
               R"("groupName":"nhóm","isFriend":false}])"));
  auto named = file("named.csv", kHeader + "1,Lan,1000000002,,,,Hội A,g1,\r\n");
  EXPECT_EQ(value("import_member_targets", {{"path", named}})[0]["groupName"], "Hội A");
  auto no_group = file("n.csv", kHeader + "1,Lan,1000000002,,,,Hội A,,\r\n");
  EXPECT_EQ(call("import_member_targets", {{"path", no_group}}), err(kTargetsNoGroupText));
  EXPECT_EQ(call("import_member_targets", {{"path", file("e.csv", "sep=,")}}), err(kEmptyCsvText));
}

TEST_F(FriendsApp, ImportsWriteInStepsAndLeaveTheLockFreeBetweenThem) {
  ASSERT_TRUE(db::replace_contacts(conn(), "a", {contact("1000000005", "friend", "Bạn cũ")}));
  std::string members = kHeader + "1,Minh,1000000001,,,Tôi,Hội A,g1,\r\n";
  for (int i = 0; i < 5; ++i) members += fmt::format("2,Lan {},{},,,,,,\r\n", i, 1000000010 + i);
  members +=
      "3,Lan lần hai,1000000010,,,,,,\r\n"
      "4,Đã là bạn,1000000006,,Có,,,,\r\n"
      "5,Bạn cũ,1000000005,,,,,,\r\n"
      "6,Bảy số,1234567,,,,,,\r\n";
  // Whenever the import is between its check and its steps, or between two steps, a command
  // takes the lock and sees the rows written so far.
  std::vector<std::size_t> listed;
  auto listing = [&](const std::string& account_id) {
    return [&, account_id] {
      ASSERT_TRUE(h->state->db_mutex().try_lock());
      h->state->db_mutex().unlock();
      listed.push_back(value("friend_list", {{"accountId", account_id}}).size());
    };
  };
  auto imported = friend_import(*h->state, "a", file("m.csv", members), {}, {},
                                {.max_rows = 2, .between = listing("a")});
  ASSERT_TRUE(imported) << imported.error().text;
  const auto& r = *imported;
  EXPECT_EQ(std::tie(r.added, r.already_listed, r.already_friends, r.me, r.invalid),
            std::tuple(5u, 1u, 2u, 1u, 1u));
  EXPECT_EQ(listed, (std::vector<std::size_t>{0, 2, 4}));
  EXPECT_EQ(list_friend_requests(conn(), "a").value().size(), 5u);

  listed.clear();
  const std::string phones = file("p.csv", "0912345678\n0912345679\nabc\n0912345680\n");
  auto queued =
      friend_import_phones(*h->state, "b", phones, {.max_rows = 1, .between = listing("b")});
  ASSERT_TRUE(queued) << queued.error().text;
  EXPECT_EQ(queued->added, 3u);
  EXPECT_EQ(queued->invalid, 1u);
  EXPECT_EQ(listed, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(friend_import_phones(*h->state, "b", phones, {.max_rows = 1})->already_listed, 3u);
}

// ---------------------------------------------------------------- phone lists

TEST_F(FriendsApp, PhoneImportQueuesEachNumberOnce) {
  auto path = file("phones.csv",
                   "\xEF\xBB\xBFphone,name\r\n"
                   "0912345678,Lan\r\n"
                   "+84 912 345 679,\r\n"
                   "12,Sai\r\n"
                   "0912.345.678,Lan lần hai\r\n");
  json::Value args = {{"accountId", "a"}, {"path", path}};
  EXPECT_EQ(call("friend_import_phones", args),
            ok(R"({"added":2,"alreadyListed":0,"alreadyFriends":0,"me":0,"invalid":1,)"
               R"("groupName":"số điện thoại"})"));
  auto rows = list_friend_requests(conn(), "a").value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].uid, "p:0912345678");
  EXPECT_EQ(rows[0].name, "Lan");
  EXPECT_EQ(rows[0].phone, "0912345678");
  EXPECT_EQ(rows[1].name, "0912345679");  // no name: the number
  EXPECT_EQ(rows[1].group_id, "");
  EXPECT_EQ(rows[1].group_name, "");
  EXPECT_EQ(rows[1].status, "queued");
  EXPECT_EQ(rows[1].created_at, rows[0].created_at);
  EXPECT_EQ(next_friend_to_send(conn(), "a", true).value()->id, rows[0].id);

  ASSERT_TRUE(set_friend_status(conn(), rows[0].id, "accepted", std::nullopt));
  EXPECT_EQ(call("friend_import_phones", args),
            ok(R"({"added":0,"alreadyListed":2,"alreadyFriends":0,"me":0,"invalid":1,)"
               R"("groupName":"số điện thoại"})"));
  args["accountId"] = "b";  // another account has a queue of its own
  EXPECT_EQ(value("friend_import_phones", args)["added"], 2);
  EXPECT_EQ(changed_events(), 0u);

  const std::pair<std::string, std::string> failures[] = {
      {file("empty.csv", ""), std::string(kEmptyCsvText)},
      {(dir / "missing.csv").string(), "đọc file: No such file or directory"}};
  for (const auto& [p, text] : failures) {
    EXPECT_EQ(call("friend_import_phones", {{"accountId", "a"}, {"path", p}}), err(text));
  }
  // A list without a single valid number is no error.
  auto bad = file("bad.csv", "12\n34\n");
  EXPECT_EQ(value("friend_import_phones", {{"accountId", "a"}, {"path", bad}})["invalid"], 2);
}

}  // namespace
}  // namespace torvane::friends
