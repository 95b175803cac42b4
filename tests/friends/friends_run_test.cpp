/*
 * Exercises the friend-invitation code end to end: single sends and recalls, the accepted check,
 * the commands over them, the periodic loop pass and the bulk recalls. A typical test seeds rows
 * and settings in an in-memory database, scripts the page's answers by method name, runs an
 * operation, then reads back the row, the recorded page calls and the emitted events. Time and
 * randomness are replaced: pauses are only noted down, and the loop gets its clock and its random
 * draws from the test. Work that goes on after a command has answered must be waited for before
 * its results are checked, and events are flushed before they are counted.
 */
#include "friends/friends_run.h"

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/timeutil.h"
#include "friends/friends.h"
#include "page/accounts.h"
#include "page/queue.h"
#include "platform/headless/test_app.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/store_accounts.h"
#include "store/store_contacts.h"
#include "store/store_jobs.h"

namespace torvane::friends {
namespace {

using platform::headless::err;
using platform::headless::HeadlessApp;
using platform::headless::ok;
using platform::headless::outcome;
using platform::headless::PageCall;
using platform::headless::Respond;

// Creates the friend_requests table on top of what open_database sets up, so rows can be inserted
// at once. release() makes the returned ConnPtr the sole owner of the connection; an in-memory
// database lives only as long as that connection does.
ConnPtr memory_db() {
  auto handle = db::open_database(":memory:").value();
  EXPECT_TRUE(db::ensure_friend_requests_table(handle.get()));
  return ConnPtr(handle.release());
}

// A page answer: ok with a value, or a failure text.
struct Answer {
  bool ok = true;
  // On failure this holds the error text as a JSON string, so the page handler can pass both kinds
  // of answer on in the same way.
  json::Value data;
};
Answer page_ok(json::Value v) { return {true, std::move(v)}; }
Answer page_error(std::string text) { return {false, std::move(text)}; }

// What a row says after an operation.
struct RowView {
  std::string status;
  std::optional<std::string> error;
  std::optional<std::string> message;
  // The two times are reduced to set or not set, because operations stamp rows with the real clock
  // and the exact value cannot be known beforehand.
  bool sent_at_set = false;
  bool recalled_at_set = false;
};

// One application with account "A" (Zalo name unknown) whose Zalo web view is open and signed in.
// The page answers each method from `answers`; every call except "status" is recorded.
struct FriendsPage : ::testing::Test {
  // Must stay the first member: state is bound to an object it owns, and members are initialised
  // in the order they are declared.
  HeadlessApp h{{}, memory_db()};
  AppState& state = *h.state;
  // Guards calls, pauses_ms and answers, which can be touched outside the test's own thread, for
  // example by a bulk recall running in the background. Helpers lock it themselves, so a test must
  // not hold it while calling one.
  std::mutex mu;
  std::vector<PageCall> calls;
  std::vector<std::int64_t> pauses_ms;
  std::map<std::string, std::function<Answer(const PageCall&)>> answers;
  json::Value status_reply = json::Value{{"loggedIn", true}};
  // Shared by accounts and requests and raised on each insert, so creation times follow insertion
  // order and no two rows of a test tie.
  std::int64_t next_created = 100;

  void SetUp() override {
    // The flag belongs to no application object, so it outlives a fixture. Without this reset, a
    // test that ended with a claim still held would make the next bulk recall answer that one is
    // running.
    bulk_running() = false;
    // Notes the length asked for and returns at once. Bulk recalls then run without real waiting,
    // and the pauses can be checked as numbers.
    h.app.clock.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu);
      pauses_ms.push_back(d.count());
    };
    add_account("A", "Tài khoản A", std::nullopt);
    open_page("A");
  }
  // Members declared after h are destroyed before it, while background work may still use the
  // mutex and the call list through captured pointers. Waiting here ends that work first.
  void TearDown() override { h.app.wait_idle(); }

  void add_account(const std::string& id, const std::string& name,
                   std::optional<std::string> zalo_name) {
    auto db = state.lock_db();
    records::Account a;
    a.id = id;
    a.name = name;
    a.zalo_name = std::move(zalo_name);
    a.status = "logged_in";
    a.created_at = next_created++;
    ASSERT_TRUE(db::insert_account(db, a));
  }
  // Needs the label to be "zalo-" plus the account id, for example "zalo-A". An account for which
  // this is not called has no web view, which one loop test relies on.
  void open_page(const std::string& account) {
    platform::WebViewSpec spec;
    spec.label = "zalo-" + account;
    ASSERT_TRUE(h.shell.add_webview(spec));
    h.shell.attach_page(spec.label, [this](const PageCall& c, Respond r) {
      // The answer is copied out under the lock and run after the lock is released. A scripted
      // answer may therefore call fixture helpers that lock mu themselves, and may be replaced by
      // the test while it is running.
      std::function<Answer(const PageCall&)> answer;
      {
        std::lock_guard lock(mu);
        // Sign-in questions are answered before the recording step, so a test can expect an exact
        // number of page calls without knowing how often readiness was checked.
        if (c.method == "status") return r(true, status_reply);
        calls.push_back(c);
        auto it = answers.find(c.method);
        if (it != answers.end()) answer = it->second;
      }
      // A method without a scripted answer fails instead of hanging, so an unexpected call shows
      // up as an error text and still appears in the recorded calls.
      if (!answer) return r(false, "unknown method " + c.method);
      auto a = answer(c);
      r(a.ok, a.data);
    });
  }
  void answer(const std::string& method, Answer a) {
    answer_with(method, [a](const PageCall&) { return a; });
  }
  // Replaces an earlier answer for the same method; calls made from then on get the new one. Use
  // this form when the answer depends on the call's parameters or must do something while the
  // operation is in flight.
  void answer_with(const std::string& method, std::function<Answer(const PageCall&)> fn) {
    std::lock_guard lock(mu);
    answers[method] = std::move(fn);
  }
  // Returns a copy, in call order, so the caller can read it without the lock. An empty method
  // name selects every recorded call.
  std::vector<PageCall> page_calls(const std::string& method = "") {
    std::lock_guard lock(mu);
    std::vector<PageCall> out;
    for (const auto& c : calls) {
      if (method.empty() || c.method == method) out.push_back(c);
    }
    return out;
  }
  // Starts a new observation period. Waiting and flushing come before clearing, since an event or
  // call still under way would otherwise land in the next period and spoil its counts. Rows,
  // settings and scripted answers are kept.
  void forget() {
    h.app.wait_idle();
    h.shell.flush();
    h.shell.clear_records();
    std::lock_guard lock(mu);
    calls.clear();
    pauses_ms.clear();
  }

  void sql(const std::string& text) {
    auto db = state.lock_db();
    ASSERT_TRUE(db::exec(db, text.c_str())) << text;
  }
  // Friend settings are stored under "fr_<name>:<account>", so setting("enabled", "1") writes the
  // key "fr_enabled:A".
  void setting(const std::string& name, const std::string& value,
               const std::string& account = "A") {
    auto db = state.lock_db();
    ASSERT_TRUE(settings::kv_set(db, fmt::format("fr_{}:{}", name, account), value));
  }
  // Inserts and then reads the row back, so the caller hands the operation a record as the
  // database returns it. The row belongs to account A unless told otherwise.
  records::FriendRequest add_request(const std::string& id, const std::string& uid,
                                     const std::string& status,
                                     std::optional<std::int64_t> sent_at = std::nullopt,
                                     std::optional<std::string> phone = std::nullopt,
                                     const std::string& account = "A") {
    insert_row(id, uid, status, sent_at, phone, account);
    return row(id).value();
  }
  // The value list follows the column order of kFriendRequestCols, including the literals: NULL is
  // the recall time and 5 is updated_at. A change in that order must be matched here. The fixed 5
  // lets a test tell a written row from an untouched one.
  void insert_row(const std::string& id, const std::string& uid, const std::string& status,
                  std::optional<std::int64_t> sent_at, std::optional<std::string> phone,
                  const std::string& account) {
    auto db = state.lock_db();
    auto st =
        db::Stmt::prepare(db, fmt::format("INSERT INTO friend_requests({}) VALUES(?1, ?2, "
                                          "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, NULL, 5, ?12)",
                                          db::kFriendRequestCols))
            .value();
    st.bind_text(1, id)
        .bind_text(2, account)
        .bind_text(3, uid)
        .bind_text(4, "Người " + id)
        .bind_text(5, phone ? "" : "g1")
        .bind_text(6, phone ? "" : "Nhóm Một")
        .bind_text(7, status)
        .bind_text(8, "lời chào cũ")
        .bind_text(9, "lỗi cũ")
        .bind_int(10, next_created++)
        .bind_opt_int(11, sent_at)
        .bind_opt_text(12, phone);
    EXPECT_TRUE(st.run());
  }
  // Gives nullopt when no row has this id. Callers that take .value() rely on the row being there.
  std::optional<records::FriendRequest> row(const std::string& id) {
    auto db = state.lock_db();
    return db::query_friend_request(
               db,
               fmt::format("SELECT {} FROM friend_requests WHERE id = ?1", db::kFriendRequestCols),
               {id})
        .value();
  }
  RowView view(const std::string& id) {
    auto r = row(id).value();
    return {r.status, r.error, r.message, r.sent_at.has_value(), r.recalled_at.has_value()};
  }
  records::Account account(const std::string& id) {
    auto db = state.lock_db();
    return db::select_account(db, id).value().value();
  }
  // Counts events since the records were last cleared, not since the last call. A test that does
  // not call forget() in between sees the number add up, as in 1 and then 2.
  std::size_t count_events(const std::string& name) {
    h.shell.flush();
    return h.shell.events_named(name).size();
  }
  std::vector<json::Value> bulk_payloads() {
    h.shell.flush();
    std::vector<json::Value> out;
    for (const auto& e : h.shell.events_named("friends-bulk")) {
      out.push_back(json::parse(e.payload_json).value());
    }
    return out;
  }
  // Waits (up to 5 s) until `n` callers wait in line for the account's window.
  void wait_for_waiters(const std::string& account, std::size_t n) {
    auto lock = queue::window_lock_for(state, account);
    // The waiter joins the line on another thread, so its arrival can only be observed by polling.
    // Continuing before it has arrived would let the test release the window too early and prove
    // nothing about waiting.
    for (int i = 0; i < 500 && lock->waiting() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A fatal assertion in a helper leaves only the helper; the calling test goes on.
    ASSERT_EQ(lock->waiting(), n);
  }
};

// (done, total, running, note) of one payload.
std::tuple<std::int64_t, std::int64_t, bool, json::Value> progress(const json::Value& p) {
  // The note stays a JSON value because a run with nothing to say sends null, which must be told
  // apart from a text.
  return {p["done"].get<std::int64_t>(), p["total"].get<std::int64_t>(), p["running"].get<bool>(),
          p["note"]};
}

// ---------------------------------------------------------------- one invitation

TEST_F(FriendsPage, ASendChoosesMethodAndGreetingByPhoneAndNamesTheSender) {
  setting("message", "Chào {name}, mình là {me} ở nhóm {group}");
  // The repeated spaces and the line break are deliberate. A phone row's {group} is empty, and the
  // expected greeting has single spaces throughout, so the whitespace must be closed up after the
  // placeholders are filled in, not before.
  setting("phone_message", "Chào   {name},\nmình là {me} {group} qua số");
  answer("addFriend", page_ok({{"sent", true}}));
  answer("addFriendByPhone", page_ok({{"sent", true}}));
  struct Case {
    const char* name;
    std::optional<std::string> zalo_name;
    std::optional<std::string> phone;
    const char* method;
    const char* greeting;
  };
  const Case cases[] = {
      {"member row, no Zalo name: the account's name", std::nullopt, std::nullopt, "addFriend",
       "Chào Người r, mình là Tài khoản A ở nhóm Nhóm Một"},
      {"Zalo name wins", "Minh", std::nullopt, "addFriend",
       "Chào Người r, mình là Minh ở nhóm Nhóm Một"},
      {"an empty Zalo name counts as present", "", std::nullopt, "addFriend",
       "Chào Người r, mình là ở nhóm Nhóm Một"},
      {"phone row: phone greeting, spaces closed up", "Minh", "0912345678", "addFriendByPhone",
       "Chào Người r, mình là Minh qua số"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM friend_requests");
    forget();
    auto request =
        add_request("r", c.phone ? "p:" + *c.phone : "1234567890", "queued", std::nullopt, c.phone);
    // Only this copy gets the Zalo name; the stored account keeps none. The greeting follows the
    // copy, so the sender's name is taken from the record passed in and not read again from the
    // database.
    auto sender = account("A");
    sender.zalo_name = c.zalo_name;
    ASSERT_TRUE(send_friend_request(h.app, state, sender, request));
    auto sent = page_calls();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, c.method);
    // The whole parameter object is compared, so a missing or additional key fails too. The group
    // name travels as groupQuery, and a member row carries phone as null instead of leaving the
    // key out.
    json::Value expected{{"groupQuery", request.group_name},
                         {"groupId", request.group_id},
                         {"name", "Người r"},
                         {"uid", request.uid},
                         {"phone", c.phone ? json::Value(*c.phone) : json::Value(nullptr)},
                         {"message", c.greeting}};
    EXPECT_EQ(sent[0].params, expected);
    // The row must keep the greeting as it was sent, with placeholders filled in and spaces closed
    // up, not the template.
    EXPECT_EQ(view("r").message, c.greeting);
  }
}

TEST_F(FriendsPage, SendOutcomesAreWrittenIntoTheRow) {
  setting("message", "Xin chào {name}");
  struct Case {
    const char* name;
    Answer answer;
    std::string result;  // outcome() of the operation
    RowView row;
  };
  // A success result means the page answered and the outcome was recorded, not that an invitation
  // went out: a missing add button gives ok while the row becomes failed. Only {"sent": true}
  // replaces the stored greeting. Both sent and accepted clear the old error, and a sent flag that
  // is the string "true" does not count as sent.
  const Case cases[] = {
      {"page call fails",
       page_error("Error: lỗi mạng"),
       err("Error: lỗi mạng"),
       {"failed", "Error: lỗi mạng", "lời chào cũ", false, false}},
      {"sent",
       page_ok({{"sent", true}}),
       ok(""),
       {"sent", std::nullopt, "Xin chào Người r", true, false}},
      {"already pending: counts as sent, greeting kept",
       page_ok({{"sent", false}, {"already", "pending"}}),
       ok(""),
       {"sent", std::nullopt, "lời chào cũ", true, false}},
      {"already a friend",
       page_ok({{"already", "friend"}}),
       ok(""),
       {"accepted", std::nullopt, "lời chào cũ", false, false}},
      {"no add button",
       page_ok({{"sent", false}, {"already", "none"}}),
       ok(""),
       {"failed", std::string(kNoAddButtonText), "lời chào cũ", false, false}},
      {"null answer",
       page_ok(nullptr),
       ok(""),
       {"failed", std::string(kNoAddButtonText), "lời chào cũ", false, false}},
      {"sent of the wrong type",
       page_ok({{"sent", "true"}}),
       ok(""),
       {"failed", std::string(kNoAddButtonText), "lời chào cũ", false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM friend_requests");
    answer("addFriend", c.answer);
    auto request = add_request("r", "1234567890", "queued");
    auto done = send_friend_request(h.app, state, account("A"), request);
    // Puts the operation's result into the same text form as the table, so one string comparison
    // covers both success and the exact error text.
    EXPECT_EQ(done ? ok("") : err(done.error().text), c.result);
    auto v = view("r");
    EXPECT_EQ(v.status, c.row.status);
    EXPECT_EQ(v.error, c.row.error);
    EXPECT_EQ(v.message, c.row.message);
    EXPECT_EQ(v.sent_at_set, c.row.sent_at_set);
    EXPECT_FALSE(v.recalled_at_set);
  }
}

TEST_F(FriendsPage, RecallOutcomesAreWrittenIntoTheRow) {
  struct Case {
    const char* name;
    Answer answer;
    std::string result;
    // Of this expected row the test compares status, error and the recall mark; the send time is
    // checked separately against its seeded value.
    RowView row;
    bool untouched;  // updated_at too
  };
  // The answers are judged in order: a true recalled flag settles it whatever the state says, then
  // not_pending and friend are told apart. Anything else is an error that leaves the row as it
  // was. When the page call itself fails, the row gets the text with a prefix while the caller
  // gets it bare, and the status stays sent so the recall can be tried again.
  const Case cases[] = {
      {"page call fails: status kept, prefixed error",
       page_error("hết giờ"),
       err("hết giờ"),
       {"sent", "thu hồi: hết giờ", std::nullopt, true, false},
       false},
      {"recalled wins over state",
       page_ok({{"recalled", true}, {"state", "friend"}}),
       ok(""),
       {"recalled", std::nullopt, std::nullopt, true, true},
       false},
      {"no longer pending",
       page_ok({{"recalled", false}, {"state", "not_pending"}}),
       ok(""),
       {"recalled", std::string(kNoLongerPendingText), std::nullopt, true, true},
       false},
      {"already a friend",
       page_ok({{"state", "friend"}}),
       ok(""),
       {"accepted", std::nullopt, std::nullopt, true, false},
       false},
      {"still pending: nothing written",
       page_ok({{"recalled", false}, {"state", "pending"}}),
       err(std::string(kNoRecallButtonText)),
       {"sent", "lỗi cũ", std::nullopt, true, false},
       true},
      {"not an object",
       page_ok("unknown"),
       err(std::string(kNoRecallButtonText)),
       {"sent", "lỗi cũ", std::nullopt, true, false},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM friend_requests");
    forget();
    answer("recallFriendRequest", c.answer);
    auto request = add_request("r", "1234567890", "sent", 50);
    auto done = recall_friend_request(h.app, state, request);
    EXPECT_EQ(done ? ok("") : err(done.error().text), c.result);
    auto r = row("r").value();
    EXPECT_EQ(r.status, c.row.status);
    EXPECT_EQ(r.error, c.row.error);
    EXPECT_EQ(r.recalled_at.has_value(), c.row.recalled_at_set);
    EXPECT_EQ(r.sent_at, 50);
    // Rows are seeded with updated_at 5, so the value is still 5 exactly when the operation wrote
    // nothing.
    EXPECT_EQ(r.updated_at == 5, c.untouched);
    auto sent = page_calls();
    ASSERT_EQ(sent.size(), 1u);
    // A recall passes no greeting to the page, unlike a send.
    EXPECT_FALSE(sent[0].params.contains("message"));
  }
  // A phone row goes through the phone form.
  answer("recallFriendRequestByPhone", page_ok({{"recalled", true}}));
  auto phone = add_request("p", "p:0912345678", "sent", 50, "0912345678");
  ASSERT_TRUE(recall_friend_request(h.app, state, phone));
  EXPECT_EQ(page_calls("recallFriendRequestByPhone").size(), 1u);
  EXPECT_EQ(view("p").status, "recalled");
}

// Three of the seven rows change. 111 and 222 are sent and 333 is queued, and all are in the
// friend list. 444 and 555 are in the list too, but recalled and failed rows are not considered.
// 999 is not a friend, 777 has no row, and the phone row's uid is a "p:" number that matches no
// listed id.
TEST_F(FriendsPage, AcceptedCheckMarksQueuedAndSentRowsOfFriends) {
  add_request("s1", "111", "sent", 50);
  add_request("s2", "222", "sent", 50);
  add_request("q1", "333", "queued");
  add_request("r1", "444", "recalled", 50);
  add_request("f1", "555", "failed");
  add_request("s3", "999", "sent", 50);
  add_request("ph", "p:0912345678", "queued", std::nullopt, "0912345678");
  answer("friendIds", page_ok({"111", "222", "333", "444", "555", "777"}));
  EXPECT_EQ(check_accepted(h.app, state, "A").value(), 3);
  const std::pair<const char*, const char*> expected[] = {
      {"s1", "accepted"}, {"s2", "accepted"}, {"q1", "accepted"}, {"r1", "recalled"},
      {"f1", "failed"},   {"s3", "sent"},     {"ph", "queued"}};
  for (const auto& [id, status] : expected) {
    SCOPED_TRACE(id);
    EXPECT_EQ(view(id).status, status);
  }
  // The seeded error must be gone: a row marked accepted does not keep the reason of an earlier
  // failure.
  EXPECT_FALSE(view("s1").error);
  ASSERT_EQ(page_calls("friendIds").size(), 1u);
  EXPECT_TRUE(page_calls("friendIds")[0].params.is_null());

  // Answers that name nobody never touch the database: it stays locked meanwhile.
  for (const auto& reply : {json::Value::array(), json::Value::object(), json::Value{"1", 2}}) {
    SCOPED_TRACE(json::dump(reply));
    answer("friendIds", page_ok(reply));
    // The check runs on another thread while this one holds the database lock. If it touched the
    // database it would block, and the wait would run out. The list mixing a string and a number
    // is included: one member that is not a string voids the whole answer.
    std::optional<DbLock> held(state.lock_db());
    auto checked =
        std::async(std::launch::async, [&] { return check_accepted(h.app, state, "A"); });
    const bool quick = checked.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Released before the result is fetched, so a check that did block can finish and the test
    // fails instead of hanging.
    held.reset();
    EXPECT_TRUE(quick);
    EXPECT_EQ(checked.get().value(), 0);
  }
  // A failed update answers the bare database text.
  sql("UPDATE friend_requests SET status = 'sent' WHERE id = 's1'");
  // Created after s1 was put back to sent, because the trigger would abort that update as well. s1
  // has to be sent again or the check would have no row to update and the trigger would not fire.
  sql("CREATE TRIGGER no_updates BEFORE UPDATE ON friend_requests BEGIN SELECT RAISE(ABORT, "
      "'hỏng'); END");
  answer("friendIds", page_ok({"111"}));
  auto broken = check_accepted(h.app, state, "A");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text, "hỏng");
  answer("friendIds", page_error("trang lỗi"));
  EXPECT_EQ(check_accepted(h.app, state, "A").error().text, "trang lỗi");
}

// ---------------------------------------------------------------- run-now and accepted-check

TEST_F(FriendsPage, RunNowCommandsAnswerTheRowAsWritten) {
  answer("addFriend", page_ok({{"sent", false}, {"already", "pending"}}));
  answer("recallFriendRequest", page_ok({{"recalled", false}, {"state", "not_pending"}}));
  add_request("s", "111", "sent", 50);
  add_request("q", "222", "queued");
  // Switched off and over its cap: a run-now send goes out all the same.
  setting("enabled", "0");
  setting("per_day", "1");

  auto sent = h.call_value("friend_send_now", {{"id", "s"}});
  // The row was already sent and is sent again, so the command does not require a queued status.
  // The new sentAt must be later than the seeded 50, which shows that "already pending" restamps
  // the row.
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ((*sent)["status"], "sent");
  EXPECT_GT((*sent)["sentAt"].get<std::int64_t>(), 50);
  EXPECT_EQ(count_events("friends-changed"), 1u);

  // The row is only queued, yet the recall goes ahead: the page's answer decides the result, not
  // the stored status. The returned row carries the explanation in its error field even though the
  // command succeeded.
  auto recalled = h.call_value("friend_recall_now", {{"id", "q"}});
  ASSERT_TRUE(recalled) << recalled.error().text;
  EXPECT_EQ((*recalled)["status"], "recalled");
  EXPECT_EQ((*recalled)["error"], std::string(kNoLongerPendingText));
  EXPECT_EQ(count_events("friends-changed"), 2u);

  // Both hold the window with the same note.
  h.shell.flush();
  for (const auto& e : h.shell.events_named("window-busy")) {
    auto p = json::parse(e.payload_json).value();
    // Events are sent for taking the window and for giving it back; the note is compared just for
    // the former.
    if (p["busy"] == true) {
      EXPECT_EQ(p["note"], std::string(kRunNowNote));
    }
  }
}

TEST_F(FriendsPage, RunNowFailuresEmitNothing) {
  add_request("q", "222", "queued");
  // The row exists but its account does not, so the command gets past the row lookup and fails at
  // the account lookup.
  add_request("orphan", "333", "queued", std::nullopt, std::nullopt, "gone");
  forget();
  EXPECT_EQ(outcome(h.call("friend_send_now", {{"id", "nobody"}})),
            err(std::string(kNoRequestText)));
  EXPECT_EQ(outcome(h.call("friend_recall_now", {{"id", "orphan"}})),
            err(std::string(accounts::kNoAccountText)));
  EXPECT_TRUE(page_calls().empty());
  EXPECT_EQ(count_events("window-busy"), 0u);  // no window lock taken

  // The failure is written into the row even though the command answers an error. Only the change
  // event is left out.
  answer("addFriend", page_error("Error: không tìm thấy người"));
  EXPECT_EQ(outcome(h.call("friend_send_now", {{"id", "q"}})), err("Error: không tìm thấy người"));
  EXPECT_EQ(view("q").status, "failed");
  EXPECT_EQ(view("q").error, "Error: không tìm thấy người");

  answer("recallFriendRequest", page_ok({{"state", "unknown"}}));
  EXPECT_EQ(outcome(h.call("friend_recall_now", {{"id", "q"}})),
            err(std::string(kNoRecallButtonText)));

  // Not being signed in while on the login host is what produces the QR-page text, instead of an
  // attempt to send.
  status_reply = {{"loggedIn", false}, {"host", accounts::login_host()}};
  EXPECT_EQ(outcome(h.call("friend_send_now", {{"id", "q"}})),
            err(std::string(accounts::kQrPageText)));
  // Covers all the failures above since the last clearing, including the one that did change the
  // row.
  EXPECT_EQ(count_events("friends-changed"), 0u);
}

TEST_F(FriendsPage, ARowDeletedDuringItsSendAnswersNotFoundAfterTheEvent) {
  add_request("q", "222", "queued");
  // The row disappears between the page call and the write of its result. The answer takes the
  // database lock itself, so the send must not hold that lock while it waits for the page.
  answer_with("addFriend", [this](const PageCall&) {
    sql("DELETE FROM friend_requests WHERE id = 'q'");
    return page_ok({{"sent", true}});
  });
  EXPECT_EQ(outcome(h.call("friend_send_now", {{"id", "q"}})), err(std::string(kNoRequestText)));
  // The event is sent before the row is read back for the answer, so listeners hear of the change
  // even though the command ends in an error.
  EXPECT_EQ(count_events("friends-changed"), 1u);
}

TEST_F(FriendsPage, RunNowWaitsForTheWindowInArrivalOrder) {
  answer("addFriend", page_ok({{"sent", true}}));
  add_request("q", "222", "queued");
  auto held = std::optional(queue::acquire_window(state, "A", "Đang gửi tin nhắn theo lịch"));
  std::optional<Result<std::string>> answered;
  // The command blocks until the window is free, so it needs its own thread. answered is written
  // there and is read only after join(), which makes the unguarded access sound.
  std::thread command([&] { answered = h.call("friend_send_now", {{"id", "q"}}); });
  wait_for_waiters("A", 1);
  // With one caller confirmed in line and the window still held, no page call may have been made;
  // the send has to start after the release.
  EXPECT_TRUE(page_calls("addFriend").empty());
  held.reset();
  command.join();
  ASSERT_TRUE(answered && *answered) << (answered ? answered->error().text : "no answer");
  EXPECT_EQ(page_calls("addFriend").size(), 1u);
  EXPECT_EQ(view("q").status, "sent");
}

TEST_F(FriendsPage, AcceptedCheckCommandEmitsEvenWhenNobodyIsNew) {
  add_request("s1", "111", "sent", 50);
  add_request("q1", "333", "queued");
  answer("friendIds", page_ok({"111", "333"}));
  EXPECT_EQ(outcome(h.call("friend_check_accepted", {{"accountId", "A"}})), ok("2"));
  EXPECT_EQ(count_events("friends-changed"), 1u);
  // The same friend list finds nobody now, because both rows have already become accepted, but the
  // event is sent all the same. The failing commands further down send none, so the count stays at
  // 2.
  EXPECT_EQ(outcome(h.call("friend_check_accepted", {{"accountId", "A"}})), ok("0"));
  EXPECT_EQ(count_events("friends-changed"), 2u);
  h.shell.flush();
  auto busy = h.shell.events_named("window-busy");
  ASSERT_FALSE(busy.empty());
  EXPECT_EQ(json::parse(busy[0].payload_json).value()["note"], std::string(kAcceptedCheckNote));

  answer("friendIds", page_error("hết giờ"));
  EXPECT_EQ(outcome(h.call("friend_check_accepted", {{"accountId", "A"}})), err("hết giờ"));
  EXPECT_EQ(outcome(h.call("friend_check_accepted", {{"accountId", "B"}})),
            err(std::string(accounts::kNoAccountText)));
  EXPECT_EQ(count_events("friends-changed"), 2u);
}

// ---------------------------------------------------------------- the loop

constexpr std::int64_t kNow = 1'800'000'000;  // 2027-01-15 15:00 at UTC+7

// Stands in for the loop's clock and random source. The returned functions point back to this
// object, so changing now or jitter takes effect in later passes, and the object must stay in
// place while they are in use.
struct LoopRun {
  std::int64_t now = kNow;
  std::int64_t jitter = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> draws;  // (lo, hi) asked for
  LoopSeams seams() {
    return LoopSeams{[this] { return now; },
                     [this](std::int64_t lo, std::int64_t hi) {
                       draws.emplace_back(lo, hi);
                       return jitter;
                     }};
  }
};

TEST(FriendLoopMath, SpacingJitterUpperEnd) {
  // The upper end is half the gap, rounded down and never below 1: 21 gives 10, 3 gives 1, and 0
  // gives 1 instead of an empty range.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {90, 45}, {20, 10}, {21, 10}, {4, 2}, {3, 1}, {2, 1}, {0, 1}, {3600, 1800}};
  for (const auto& [gap, hi] : cases) {
    SCOPED_TRACE(gap);
    EXPECT_EQ(spacing_jitter_max(gap), hi);
  }
}

TEST_F(FriendsPage, LoopSkipsAccountsThatAreOffClosedOrBusy) {
  add_account("B", "B", std::nullopt);  // no web view
  setting("enabled", "1", "B");
  add_request("b1", "111", "queued", std::nullopt, std::nullopt, "B");
  add_request("a1", "222", "queued");
  answer("friendIds", page_ok(json::Value::array()));
  answer("addFriend", page_ok({{"sent", true}}));
  LoopMemory memory;
  LoopRun run;

  // A with both switches off: not even its window is looked at.
  friend_loop_pass(h.app, state, memory, run.seams());
  EXPECT_TRUE(page_calls().empty());
  EXPECT_EQ(count_events("window-busy"), 0u);
  // A skipped account must not be noted as checked, or its first real pass would put off the
  // accepted check.
  EXPECT_TRUE(memory.last_accepted_check.empty());

  // A on, but its window is taken: skipped without waiting.
  setting("enabled", "1");
  {
    // Held by the same thread that runs the pass, so a loop that waited for the window would hang
    // here. The clearing after it drops the busy event of this hold, leaving the zero count to
    // speak for the loop alone.
    auto held = queue::acquire_window(state, "A", "Đang gửi tin nhắn theo lịch");
    forget();
    friend_loop_pass(h.app, state, memory, run.seams());
    EXPECT_TRUE(page_calls().empty());
    EXPECT_EQ(count_events("window-busy"), 0u);
  }

  forget();
  friend_loop_pass(h.app, state, memory, run.seams());
  auto made = page_calls();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].method, "friendIds");
  EXPECT_EQ(made[1].method, "addFriend");
  EXPECT_EQ(made[1].params["uid"], "222");
  // B is switched on and has a queued row, but without a web view it is passed over, and that does
  // not stop A from being served.
  EXPECT_EQ(view("b1").status, "queued");
  h.shell.flush();
  auto busy = h.shell.events_named("window-busy");
  // One event for taking the window and one for giving it back. The accepted check and the send
  // therefore share a single hold; separate holds would give four events.
  ASSERT_EQ(busy.size(), 2u);
  EXPECT_EQ(json::parse(busy[0].payload_json).value()["note"], std::string(kLoopNote));
  EXPECT_FALSE(queue::is_window_busy(state, "A"));
}

TEST_F(FriendsPage, LoopChecksAcceptanceAtMostEvery300Seconds) {
  setting("auto_recall", "1");  // no send, only checks and recalls
  // Sent at the current moment, so neither row is due for recall and the pass is left with the
  // accepted check.
  add_request("s1", "111", "sent", kNow);
  add_request("s2", "222", "sent", kNow);
  add_request("q3", "333", "queued");
  answer("friendIds", page_ok({"111", "222", "333"}));
  LoopMemory memory;
  LoopRun run;
  // The memory is empty, so the first check is made at once. The same memory object is passed to
  // the later passes, since it carries the time of the last check.
  friend_loop_pass(h.app, state, memory, run.seams());
  EXPECT_EQ(page_calls("friendIds").size(), 1u);
  EXPECT_EQ(view("q3").status, "accepted");
  EXPECT_EQ(count_events("friends-changed"), 1u);  // one event for the three rows

  struct Step {
    std::int64_t at;
    bool checks;
  };
  answer("friendIds", page_error("hết giờ"));
  // A check is due at exactly 300 seconds, not at 299. From here on the checks fail, and a failed
  // one still restarts the wait: after the try at 300, none follows at 301 or 599, and the next
  // comes at 600.
  const Step steps[] = {{kNow + 299, false},
                        {kNow + 300, true},
                        {kNow + 301, false},
                        {kNow + 599, false},
                        {kNow + 600, true}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at - kNow);
    forget();
    run.now = s.at;
    friend_loop_pass(h.app, state, memory, run.seams());
    EXPECT_EQ(page_calls("friendIds").size(), s.checks ? 1u : 0u);
    EXPECT_EQ(count_events("friends-changed"), 0u);
  }
}

TEST_F(FriendsPage, LoopRecallsOneDueInvitationAndSendsNothingThatPass) {
  setting("enabled", "1");
  setting("auto_recall", "1");
  setting("recall_days", "2");
  // Two days before the loop's clock: 1,800,000,000 less 172,800 is 1,799,827,200. A row is due
  // only when it was sent strictly before this second.
  const std::int64_t cutoff = kNow - 2 * 86400;
  add_request("edge", "111", "sent", cutoff);        // exactly due time: not yet
  add_request("old", "222", "sent", cutoff - 1);     // one second older: due
  add_request("older", "333", "sent", cutoff - 10);  // due too, and oldest
  add_request("q", "444", "queued");
  answer("friendIds", page_ok(json::Value::array()));
  answer("recallFriendRequest", page_ok({{"recalled", true}}));
  answer("addFriend", page_ok({{"sent", true}}));
  LoopMemory memory;
  LoopRun run;

  friend_loop_pass(h.app, state, memory, run.seams());
  auto recalls = page_calls("recallFriendRequest");
  ASSERT_EQ(recalls.size(), 1u);
  // Both "older" and "old" are due; the one sent first is taken, and the other has to wait for the
  // next pass.
  EXPECT_EQ(recalls[0].params["uid"], "333");
  // The queued row could have gone out, but a pass that recalls does not send as well.
  EXPECT_TRUE(page_calls("addFriend").empty());
  EXPECT_EQ(count_events("friends-changed"), 1u);

  // A recall the page cannot do leaves the row failed with the reason.
  forget();
  answer("recallFriendRequest", page_ok({{"recalled", false}, {"state", "pending"}}));
  friend_loop_pass(h.app, state, memory, run.seams());
  // Unlike a manual recall, which leaves such a row sent, the loop marks it failed. That takes it
  // out of the rows due for recall, so the next pass is not held up by the same row again.
  EXPECT_EQ(view("old").status, "failed");
  EXPECT_EQ(view("old").error,
            "Không tự thu hồi được (Không thấy nút thu hồi). Thu hồi tay trên Zalo nếu cần.");
  EXPECT_EQ(count_events("friends-changed"), 1u);
  EXPECT_TRUE(page_calls("addFriend").empty());

  // Only the row at the boundary is left: nothing due, so the queued row goes.
  forget();
  friend_loop_pass(h.app, state, memory, run.seams());
  EXPECT_TRUE(page_calls("recallFriendRequest").empty());
  EXPECT_EQ(page_calls("addFriend").size(), 1u);
  EXPECT_EQ(view("edge").status, "sent");

  // recallDays 0 turns the recall off.
  setting("recall_days", "0");
  // Makes the row overdue by far, so the setting of 0 is the one thing that keeps it from being
  // recalled.
  sql("UPDATE friend_requests SET sent_at = 1 WHERE id = 'edge'");
  forget();
  friend_loop_pass(h.app, state, memory, run.seams());
  EXPECT_TRUE(page_calls("recallFriendRequest").empty());
}

TEST_F(FriendsPage, LoopSendsUnderTheDailyCapAndTheSpacing) {
  const std::int64_t midnight = timeutil::local_day_start(kNow);
  struct Case {
    const char* name;
    std::string gap;
    std::string per_day;
    std::vector<std::pair<std::string, std::int64_t>> earlier;  // status, sent_at
    std::int64_t jitter;
    bool sends;
    std::int64_t hi;
  };
  // A send needs the time since the last one to reach the gap plus the drawn part: 100 seconds
  // meet 90 + 10, but not 90 + 11. The cap counts send times from local midnight on, whatever the
  // status is now, so two rows at midnight and midnight + 5 fill a cap of 2, while midnight - 1
  // belongs to the day before.
  const Case cases[] = {
      {"nothing sent yet", "90", "20", {}, 45, true, 45},
      {"spacing met with its random part", "90", "20", {{"sent", kNow - 100}}, 10, true, 45},
      {"spacing short by one second", "90", "20", {{"sent", kNow - 100}}, 11, false, 45},
      {"a small gap draws up to 10", "20", "20", {{"accepted", kNow - 20}}, 0, true, 10},
      {"the day's cap counts rows whatever they became",
       "20",
       "2",
       {{"accepted", midnight}, {"recalled", midnight + 5}},
       0,
       false,
       10},
      {"yesterday's sends do not count",
       "20",
       "2",
       {{"accepted", midnight - 1}, {"recalled", midnight - 100}},
       0,
       true,
       10},
  };
  answer("friendIds", page_ok(json::Value::array()));
  answer("addFriend", page_ok({{"sent", true}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM friend_requests");
    setting("enabled", "1");
    setting("gap_secs", c.gap);
    setting("per_day", c.per_day);
    int n = 0;
    for (const auto& [status, at] : c.earlier) {
      add_request(fmt::format("e{}", n), fmt::format("9{}", n), status, at);
      ++n;
    }
    add_request("q", "111", "queued");
    forget();
    // New for each case, so no case inherits the check time of the one before.
    LoopMemory memory;
    LoopRun run;
    run.jitter = c.jitter;
    friend_loop_pass(h.app, state, memory, run.seams());
    EXPECT_EQ(page_calls("addFriend").size(), c.sends ? 1u : 0u);
    EXPECT_EQ(view("q").status, c.sends ? "sent" : "queued");
    // The random part is drawn exactly once in a pass, also when the cap or the spacing then holds
    // the send back. The range starts at 0 and ends at half the gap.
    ASSERT_EQ(run.draws.size(), 1u);
    EXPECT_EQ(run.draws[0], std::make_pair(std::int64_t{0}, c.hi));
    EXPECT_EQ(count_events("friends-changed"), c.sends ? 1u : 0u);
  }
}

TEST_F(FriendsPage, LoopSharesThePhoneCapWithPhoneMessages) {
  const std::int64_t midnight = timeutil::local_day_start(kNow);
  setting("enabled", "1");
  setting("gap_secs", "20");
  // Set far above the rows used here, so the general daily cap cannot be what holds the phone row
  // back.
  setting("per_day", "200");
  for (int i = 0; i < 12; ++i) {
    add_request(fmt::format("p{}", i), fmt::format("p:09000000{:02}", i), "accepted", midnight + i,
                fmt::format("09000000{:02}", i));
  }
  for (int i = 0; i < 8; ++i) {
    sql(fmt::format(
        "INSERT INTO jobs(id, account_id, target_id, target_name, text, run_at, status,"
        " created_at, phone, sent_at) VALUES('j{0}', 'A', 'p:0911', 'x', 't', 1, 'done',"
        " 1, '0911000000', {1})",
        i, midnight + 10));
  }
  // The phone row is the older of the two. Being held by the phone cap, it must not block the
  // member row behind it, which does not count against that cap.
  add_request("phone", "p:0912345678", "queued", std::nullopt, "0912345678");
  add_request("member", "111", "queued");
  answer("friendIds", page_ok(json::Value::array()));
  answer("addFriend", page_ok({{"sent", true}}));
  answer("addFriendByPhone", page_ok({{"sent", true}}));
  LoopMemory memory;
  LoopRun run;
  friend_loop_pass(h.app, state, memory, run.seams());  // 12 + 8 = the default cap of 20
  EXPECT_EQ(view("member").status, "sent");
  EXPECT_EQ(view("phone").status, "queued");

  {
    // The inner block ends the database lock before the next pass, which needs the lock itself.
    auto db = state.lock_db();
    auto s = settings::load_account_settings(db, "A");
    s.phone_daily_cap = 0;  // no limit
    ASSERT_TRUE(settings::save_account_settings_kv(db, "A", s));
  }
  run.now += 1000;
  friend_loop_pass(h.app, state, memory, run.seams());
  EXPECT_EQ(view("phone").status, "sent");
  EXPECT_EQ(page_calls("addFriendByPhone").size(), 1u);
}

TEST_F(FriendsPage, LoopLeavesAPageThatIsNotSignedInAlone) {
  setting("enabled", "1");
  setting("auto_recall", "1");
  setting("recall_days", "1");
  add_request("old", "111", "sent", kNow - 3 * timeutil::kDaySecs);
  add_request("q", "222", "queued");
  answer("friendIds", page_ok(json::Value::array()));
  // These failures are scripted so that any call made in spite of the missing sign-in would leave
  // its mark on a row. The rows staying as they were shows that readiness is judged before work is
  // picked.
  answer("recallFriendRequest", page_error("Tài khoản chưa đăng nhập"));
  answer("addFriend", page_error("Tài khoản chưa đăng nhập"));
  status_reply = {{"loggedIn", false}, {"host", accounts::login_host()}};
  LoopMemory memory;
  LoopRun run;
  for (int pass = 0; pass < 3; ++pass) {
    friend_loop_pass(h.app, state, memory, run.seams());
    // 1000 seconds is more than the 300 between checks and the spacing between sends, so each of
    // the three passes has everything due and still asks the page for nothing.
    run.now += 1000;
  }
  EXPECT_TRUE(page_calls().empty());
  EXPECT_EQ(view("old").status, "sent");
  EXPECT_EQ(view("q").status, "queued");
  EXPECT_EQ(count_events("friends-changed"), 0u);
  EXPECT_FALSE(queue::is_window_busy(state, "A"));

  status_reply = {{"loggedIn", true}};
  answer("recallFriendRequest", page_ok({{"recalled", true}}));
  answer("addFriend", page_ok({{"sent", true}}));
  // Two passes are needed after signing in: the first recalls the overdue row and sends nothing,
  // the second sends the queued one.
  friend_loop_pass(h.app, state, memory, run.seams());
  friend_loop_pass(h.app, state, memory, run.seams());
  EXPECT_EQ(view("old").status, "recalled");
  EXPECT_EQ(view("q").status, "sent");
}

TEST_F(FriendsPage, LoopCapsCountInvitationsWhoseRowsWereDeleted) {
  setting("enabled", "1");
  setting("gap_secs", "20");
  setting("per_day", "1");
  answer("friendIds", page_ok(json::Value::array()));
  answer("addFriend", page_ok({{"sent", true}}));
  answer("addFriendByPhone", page_ok({{"sent", true}}));
  LoopMemory memory;
  LoopRun run;
  run.now = timeutil::now_ts();  // the rows are stamped with the real time
  add_request("first", "111", "queued");
  friend_loop_pass(h.app, state, memory, run.seams());
  ASSERT_EQ(view("first").status, "sent");
  sql("DELETE FROM friend_requests");
  add_request("second", "222", "queued");
  // Well past the gap of 20 with a drawn part of 0, so spacing cannot explain why the second row
  // is held. It is the cap of 1, still used up by the invitation whose row is gone.
  run.now += 100;
  friend_loop_pass(h.app, state, memory, run.seams());
  EXPECT_EQ(view("second").status, "queued");
  EXPECT_EQ(page_calls("addFriend").size(), 1u);
  EXPECT_EQ(friend_settings(state, "A").sent_today, 1);  // the screen shows what held it back

  // The phone cap, shared with phone messages, counts deleted rows of both kinds too.
  setting("per_day", "100");
  {
    auto db = state.lock_db();
    auto s = settings::load_account_settings(db, "A");
    // The two places are taken by one phone message and by p1, both deleted afterwards, so p2 has
    // to stay queued.
    s.phone_daily_cap = 2;
    ASSERT_TRUE(settings::save_account_settings_kv(db, "A", s));
  }
  sql("INSERT INTO jobs(id, account_id, target_id, target_name, text, run_at, status, created_at,"
      " phone) VALUES('j1', 'A', 'p:0911', 'x', 't', 1, 'running', 1, '0911000000')");
  {
    auto db = state.lock_db();
    // Ends the job the way a sent message is ended, so its send is entered before the row is
    // deleted.
    ASSERT_TRUE(db::finish_job(db, "j1", db::JobSent{"{}", std::nullopt}, false, 0));
  }
  // Removes the rows of both kinds. A cap counted from the remaining rows alone would come to zero
  // here and let the phone rows through without limit.
  sql("DELETE FROM jobs; DELETE FROM friend_requests");
  add_request("p1", "p:0912000001", "queued", std::nullopt, "0912000001");
  run.now += 100;
  friend_loop_pass(h.app, state, memory, run.seams());
  ASSERT_EQ(view("p1").status, "sent");
  sql("DELETE FROM friend_requests");
  add_request("p2", "p:0912000002", "queued", std::nullopt, "0912000002");
  run.now += 100;
  friend_loop_pass(h.app, state, memory, run.seams());
  EXPECT_EQ(view("p2").status, "queued");
  EXPECT_EQ(page_calls("addFriendByPhone").size(), 1u);
}

TEST_F(FriendsPage, LoopDatabaseFailureEndsTheStepWithoutAnEvent) {
  setting("enabled", "1");
  add_request("s1", "111", "sent", 50);
  add_request("bad", "222", "queued");
  sql("UPDATE friend_requests SET created_at = 'x' WHERE id = 'bad'");  // unreadable row
  answer("friendIds", page_ok({"111"}));
  answer("addFriend", page_ok({{"sent", true}}));
  LoopMemory memory;
  LoopRun run;
  friend_loop_pass(h.app, state, memory, run.seams());
  EXPECT_EQ(view("s1").status, "accepted");  // the check ran and marked its row
  EXPECT_TRUE(page_calls("addFriend").empty());
  // The step fails after the check has already changed s1, and it ends before the event is sent,
  // so that change is not announced in this pass.
  EXPECT_EQ(count_events("friends-changed"), 0u);
  // The window must be given back on the failure path too, or later work for the account would
  // wait for good.
  EXPECT_FALSE(queue::is_window_busy(state, "A"));
}

// ---------------------------------------------------------------- bulk recalls

TEST_F(FriendsPage, ToolRecallWorksEverySentRowAndReportsProgress) {
  add_request("s1", "111", "sent", 50);
  add_request("q", "222", "queued");
  add_request("s2", "333", "sent", 60);
  add_request("s3", "444", "sent", 70);
  answer_with("recallFriendRequest", [](const PageCall& c) {
    if (c.params["uid"] == "333") return page_error("hết giờ");  // counted all the same
    return page_ok({{"recalled", true}});
  });
  // The command answers the number of rows at once, counting just the sent ones, while the recalls
  // go on in the background. Hence the wait before anything else is checked.
  EXPECT_EQ(outcome(h.call("friend_recall_tool_sent", {{"accountId", "A"}})), ok("3"));
  h.app.wait_idle();

  std::vector<std::string> uids;
  for (const auto& c : page_calls("recallFriendRequest")) {
    uids.push_back(c.params["uid"].get<std::string>());
  }
  EXPECT_EQ(uids, (std::vector<std::string>{"111", "333", "444"}));
  {
    std::lock_guard lock(mu);
    // One pause for each row, including the failed one and the last.
    EXPECT_EQ(pauses_ms, (std::vector<std::int64_t>{1500, 1500, 1500}));
  }

  h.shell.flush();
  std::vector<std::string> order;
  for (const auto& e : h.shell.events()) {
    if (e.name == "friends-changed") order.push_back("changed");
    if (e.name != "friends-bulk") continue;
    auto [done, total, running, note] = progress(json::parse(e.payload_json).value());
    order.push_back(fmt::format("{}/{} {} {}", done, total, running, json::dump(note)));
  }
  // Two payloads with nothing done come before the first recall. Then each row gives its progress
  // first and its change event after it, whether the recall worked or not, and the run closes with
  // a payload that is no longer running and one last change event.
  EXPECT_EQ(order, (std::vector<std::string>{"0/3 true null", "0/3 true null", "1/3 true null",
                                             "changed", "2/3 true null", "changed", "3/3 true null",
                                             "changed", "3/3 false null", "changed"}));
  auto first = bulk_payloads().front();
  EXPECT_EQ(first["accountId"], "A");
  EXPECT_EQ(first["kind"], "tool");
  EXPECT_EQ(view("s1").status, "recalled");
  // The failed row keeps the prefixed reason, as with a single recall; the run goes on to the next
  // row instead of stopping.
  EXPECT_EQ(view("s2").error, "thu hồi: hết giờ");
  EXPECT_EQ(view("q").status, "queued");
  EXPECT_FALSE(bulk_running());
}

TEST_F(FriendsPage, ToolRecallQueuesBehindABusyWindowAndStopsWhenCancelled) {
  add_request("s1", "111", "sent", 50);
  add_request("s2", "222", "sent", 50);
  answer("recallFriendRequest", page_ok({{"recalled", true}}));
  answer("cancelTask", page_ok(nullptr));
  auto held = std::optional(queue::acquire_window(state, "A", "Đang gửi tin nhắn theo lịch"));
  EXPECT_EQ(outcome(h.call("friend_recall_tool_sent", {{"accountId", "A"}})), ok("2"));
  wait_for_waiters("A", 1);
  // The stop is asked while the run still waits in line. It must be remembered until the window is
  // free, and also reach the page as a cancelTask call. Only then is the window released.
  EXPECT_EQ(outcome(h.call("friend_bulk_cancel", {{"accountId", "A"}})), ok("null"));
  held.reset();
  h.app.wait_idle();

  EXPECT_TRUE(page_calls("recallFriendRequest").empty());
  EXPECT_EQ(page_calls("cancelTask").size(), 1u);
  auto payloads = bulk_payloads();
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(progress(payloads[0]), std::make_tuple(std::int64_t{0}, std::int64_t{2}, true,
                                                   json::Value(std::string(kWindowQueuedNote))));
  // A cancelled run ends with a null note, so a stop is not reported as a failure. The total stays
  // 2 with nothing done.
  EXPECT_EQ(progress(payloads[2]),
            std::make_tuple(std::int64_t{0}, std::int64_t{2}, false, json::Value(nullptr)));
  EXPECT_EQ(view("s1").status, "sent");
  EXPECT_FALSE(bulk_running());
}

TEST_F(FriendsPage, ToolRecallEndsWithTheReadinessFailure) {
  add_request("s1", "111", "sent", 50);
  status_reply = {{"loggedIn", false}, {"host", accounts::login_host()}};
  // The command has already answered ok when the page turns out not to be signed in, so the note
  // of the closing payload is how the failure is reported.
  EXPECT_EQ(outcome(h.call("friend_recall_tool_sent", {{"accountId", "A"}})), ok("1"));
  h.app.wait_idle();
  auto payloads = bulk_payloads();
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(progress(payloads[2]),
            std::make_tuple(std::int64_t{0}, std::int64_t{1}, false,
                            json::Value(std::string(accounts::kQrPageText))));
  EXPECT_EQ(count_events("friends-changed"), 1u);
  EXPECT_TRUE(page_calls("recallFriendRequest").empty());
  EXPECT_FALSE(bulk_running());
}

TEST_F(FriendsPage, OnlyOneBulkRecallRunsAtATime) {
  // Only a queued row exists, and a queued row is not something this run recalls, so the command
  // refuses with nothing to do.
  add_request("q", "111", "queued");
  EXPECT_EQ(outcome(h.call("friend_recall_tool_sent", {{"accountId", "A"}})),
            err(std::string(kNothingToRecallText)));
  EXPECT_EQ(outcome(h.call("friend_recall_all_zalo", {{"accountId", "nobody"}})),
            err(std::string(accounts::kNoAccountText)));
  // Both refusals must leave the claim free, or no bulk recall could start afterwards.
  EXPECT_FALSE(bulk_running());

  add_request("s", "222", "sent", 50);
  // The claim takes no account, so one run blocks both kinds of bulk recall for every account.
  ASSERT_TRUE(begin_friend_bulk());  // another run, of any account
  EXPECT_EQ(outcome(h.call("friend_recall_tool_sent", {{"accountId", "A"}})),
            err(std::string(kBulkBusyText)));
  EXPECT_EQ(outcome(h.call("friend_recall_all_zalo", {{"accountId", "A"}})),
            err(std::string(kBulkBusyText)));
  EXPECT_TRUE(bulk_running());  // a refusal leaves the running claim alone
  EXPECT_TRUE(bulk_payloads().empty());
  // The test made the claim itself without starting a run, so nothing else would give it back.
  bulk_running() = false;

  // A stop asked while nothing runs is forgotten by the next claim.
  EXPECT_EQ(outcome(h.call("friend_bulk_cancel", {{"accountId", "nobody"}})), ok("null"));
  // The stop request is accepted for an account that does not exist and with no run active. It has
  // to be cleared by the next claim, or a new run would stop before its first row.
  EXPECT_TRUE(bulk_cancel_requested());
  ASSERT_TRUE(begin_friend_bulk());
  EXPECT_FALSE(bulk_cancel_requested());
  bulk_running() = false;
}

TEST_F(FriendsPage, ZaloRecallMarksSentRowsOnlyWhenThePageReportsNoneLeft) {
  add_account("B", "B", std::nullopt);
  struct Case {
    const char* name;
    Answer answer;
    std::string result;
    bool rows_recalled;
  };
  // Only a true emptyAfter lets the rows be marked, since with some invitations left it is not
  // known which rows were recalled. Odd values fall back one by one: -1 becomes 0, a name list
  // with a number in it becomes empty, and the string "true" becomes false.
  const Case cases[] = {
      {"page emptied",
       page_ok({{"recalled", 4}, {"names", {"An", "Bình", "Chi", "Dũng"}}, {"emptyAfter", true}}),
       R"({"emptyAfter":true,"names":["An","Bình","Chi","Dũng"],"recalled":4})", true},
      {"some left", page_ok({{"recalled", 2}, {"names", {"An", "Bình"}}, {"emptyAfter", false}}),
       R"({"emptyAfter":false,"names":["An","Bình"],"recalled":2})", false},
      {"odd shapes read as nothing",
       page_ok({{"recalled", -1}, {"names", {"An", 2}}, {"emptyAfter", "true"}}),
       R"({"emptyAfter":false,"names":[],"recalled":0})", false},
      {"not an object", page_ok("xong"), R"({"emptyAfter":false,"names":[],"recalled":0})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM friend_requests");
    add_request("s1", "111", "sent", 50);
    add_request("s2", "222", "sent", 60);
    add_request("q", "333", "queued");
    add_request("a", "444", "accepted", 70);
    // Same status as the rows to be marked but under another account, so an update that forgets
    // the account would show here.
    add_request("b", "555", "sent", 50, std::nullopt, "B");
    forget();
    answer("recallAllPending", c.answer);
    // Taken before the command, so it gives a lower bound for the recall time that is stamped from
    // the real clock.
    const auto before = timeutil::now_ts();
    // This command answers after its run has ended, unlike the recall of sent rows, so the results
    // can be checked without waiting for background work.
    auto got = h.call_value("friend_recall_all_zalo", {{"accountId", "A"}});
    ASSERT_TRUE(got) << got.error().text;
    // Compared as parsed values, so key order and spacing in the answer do not matter.
    EXPECT_EQ(*got, json::parse(c.result).value());
    ASSERT_EQ(page_calls("recallAllPending").size(), 1u);
    EXPECT_TRUE(page_calls("recallAllPending")[0].params.is_null());

    for (const char* id : {"s1", "s2"}) {
      auto r = row(id).value();
      EXPECT_EQ(r.status, c.rows_recalled ? "recalled" : "sent");
      if (c.rows_recalled) {
        EXPECT_EQ(r.error, std::string(kBulkRecalledText));
        EXPECT_GE(*r.recalled_at, before);
        // One time value must be used for both columns.
        EXPECT_EQ(r.recalled_at, r.updated_at);
      }
    }
    EXPECT_EQ(view("q").status, "queued");
    EXPECT_EQ(view("a").status, "accepted");
    EXPECT_EQ(view("b").status, "sent");

    auto payloads = bulk_payloads();
    ASSERT_EQ(payloads.size(), 2u);  // the window was free: no waiting note
    EXPECT_EQ(payloads[0]["kind"], "zalo");
    // Total stays 0 because the number of invitations is not known to the run beforehand; the note
    // carries the progress instead.
    EXPECT_EQ(progress(payloads[0]),
              std::make_tuple(std::int64_t{0}, std::int64_t{0}, true,
                              json::Value(std::string(kOpeningInvitesNote))));
    EXPECT_EQ(progress(payloads[1]),
              std::make_tuple(std::int64_t{0}, std::int64_t{0}, false, json::Value(nullptr)));
    // Sent once in each case, also when no row was marked.
    EXPECT_EQ(count_events("friends-changed"), 1u);
    EXPECT_FALSE(bulk_running());
  }

  // A page failure ends the run with its text, as the note and as the answer.
  forget();
  // The rows are those of the last case, whose answer marked nothing, so s1 is still sent here and
  // must remain so after the failure.
  answer("recallAllPending", page_error("Đã huỷ"));
  EXPECT_EQ(outcome(h.call("friend_recall_all_zalo", {{"accountId", "A"}})), err("Đã huỷ"));
  auto payloads = bulk_payloads();
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[1]["note"], "Đã huỷ");
  EXPECT_EQ(payloads[1]["running"], false);
  EXPECT_EQ(view("s1").status, "sent");
  EXPECT_FALSE(bulk_running());
}

}  // namespace
}  // namespace torvane::friends
