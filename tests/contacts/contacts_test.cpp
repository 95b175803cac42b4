/*
 * Drives the contact commands through a headless app with an in-memory database and a scripted
 * page, then compares stored rows, answers, page calls and window events with exact expected
 * values. A test scripts the page with `answer`, `refuse` or a handler of its own, seeds rows with
 * `sql`, runs a command and reads the outcome back with `rows`, `marker` or `busy_events`. Calls
 * and events pile up through a whole test, so tests that check window events clear the shell's
 * records first. The tag rule and the member filter are plain functions and are tested without the
 * fixture.
 */
#include "contacts/contacts.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/timeutil.h"
#include "page/accounts.h"
#include "page/bridge.h"
#include "page/queue.h"
#include "platform/headless/test_app.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/store_accounts.h"
#include "store/store_contacts.h"

namespace torvane::contacts {
namespace {

using platform::headless::err;
using platform::headless::HeadlessApp;
using platform::headless::ok;
using platform::headless::outcome;
using platform::headless::PageCall;
using platform::headless::Respond;
using Handler = std::function<void(const PageCall&, Respond)>;
using Texts = std::vector<std::string>;

// SQLite gives each connection to ":memory:" a database of its own, so no rows pass from one test
// to the next. `release()` hands the connection over to the `ConnPtr`.
ConnPtr memory_db() { return ConnPtr(db::open_database(":memory:").value().release()); }

// An entry as the page lists it, without `hidden` and `raw`. The avatar is derived from the id, so
// "u1" is expected in `rows` as "av-u1".
json::Value contact(const std::string& id, const std::string& name,
                    const std::string& kind = "friend") {
  return {{"id", id}, {"kind", kind}, {"name", name}, {"avatar", "av-" + id}, {"source", "dom"}};
}

// Account "A" with an open Zalo web view whose page answers each method through `handlers`
// ("status" answers signed in unless replaced); account "B" exists without a web view.
struct Contacts : ::testing::Test {
  // Must stay ahead of `state`: members are initialized in the order of declaration, and the
  // reference binds to what `h` has already built.
  HeadlessApp h{{}, memory_db()};
  AppState& state = *h.state;
  // Held by the page and sleep callbacks while they add to the records below. It is not recursive,
  // so nothing that runs under it may call `calls_of`.
  std::mutex mu;
  std::vector<PageCall> calls;
  // One entry per page call, at the same index as in `calls`: whether the window of "A" was locked
  // at that moment.
  std::vector<bool> busy_in_call;
  // The waits the app asked for, in milliseconds.
  std::vector<std::int64_t> sleeps_ms;
  // The page's script by method name. A name that is missing, or one set to an empty function,
  // gets the "unknown method" refusal.
  std::map<std::string, Handler> handlers;

  void SetUp() override {
    // The wait is recorded and returns at once, so a test of the five second delay before the
    // automatic sync takes no real time.
    h.app.clock.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu);
      sleeps_ms.push_back(d.count());
    };
    add_account("A", "logged_in");
    // Gets no web view, which makes it the account for the "no web view" failures.
    add_account("B", "logged_in");
    platform::WebViewSpec spec;
    spec.label = "zalo-A";
    ASSERT_TRUE(h.shell.add_webview(spec));
    handlers["status"] = [](const PageCall&, Respond r) { r(true, {{"loggedIn", true}}); };
    // An empty conversation list by default lets a sync pass its second step without a test having
    // to script it.
    handlers["threads"] = [](const PageCall&, Respond r) { r(true, json::Value::array()); };
    h.shell.attach_page("zalo-A", [this](const PageCall& c, Respond r) {
      // The handler is copied out under the lock and called after it is released. Run under the
      // lock, a handler that led to another page call or to `calls_of` would deadlock.
      Handler handler;
      {
        std::lock_guard lock(mu);
        calls.push_back(c);
        // Asked before the handler answers, so it shows the lock as it was while the command was
        // waiting for the page.
        busy_in_call.push_back(queue::is_window_busy(state, "A"));
        auto it = handlers.find(c.method);
        if (it != handlers.end()) handler = it->second;
      }
      if (!handler) return r(false, "unknown method " + c.method);
      handler(c, std::move(r));
    });
  }

  // The name repeats the id and the creation time is fixed, so nothing about an account depends on
  // when the test runs.
  void add_account(const std::string& id, const std::string& status) {
    auto conn = state.lock_db();
    records::Account a;
    a.id = id;
    a.name = id;
    a.status = status;
    a.created_at = 1;
    ASSERT_TRUE(db::insert_account(conn, a));
  }
  // Replaces any earlier script of the method. The reply is kept by value, so the same answer is
  // given however often the page is asked.
  void answer(const std::string& method, json::Value reply) {
    handlers[method] = [reply](const PageCall&, Respond r) { r(true, reply); };
  }
  // The page's own failure: the command is expected to pass this text on as its error, unless the
  // step is one whose failure is tolerated.
  void refuse(const std::string& method, const std::string& text) {
    handlers[method] = [text](const PageCall&, Respond r) { r(false, text); };
  }
  // The text may hold several statements separated by semicolons. The database lock is held for
  // the call, so a handler may use this only where the command under test is not holding it.
  void sql(const std::string& text) {
    auto conn = state.lock_db();
    ASSERT_TRUE(db::exec(conn, text.c_str())) << text;
  }
  // Loads the settings, changes one field and saves them, so the other settings of "A" keep their
  // values. An empty text counts as no PIN: the page is then sent null.
  void set_pin(const std::string& pin) {
    auto conn = state.lock_db();
    auto s = settings::load_account_settings(conn, "A");
    s.hidden_pin = pin;
    ASSERT_TRUE(settings::save_account_settings_kv(conn, "A", s));
  }
  // The time of the last completed sync as text, or nothing if the account has not been synced.
  // The automatic sync depends on it being absent.
  std::optional<std::string> marker(const std::string& account = "A") {
    auto conn = state.lock_db();
    return settings::kv_get(conn, synced_key(account)).value();
  }
  // Returns copies in the order of the calls, so the result is not disturbed by calls the page
  // receives later.
  std::vector<PageCall> calls_of(const std::string& method) {
    std::lock_guard lock(mu);
    std::vector<PageCall> out;
    for (const auto& c : calls) {
      if (c.method == method) out.push_back(c);
    }
    return out;
  }
  // A failed command is reported with its text and gives a null value, so the test continues to
  // its own checks. Tests that expect an error use `h.call` with `outcome` instead.
  json::Value run(const std::string& cmd, json::Value args) {
    auto answer = h.call_value(cmd, std::move(args));
    EXPECT_TRUE(answer) << cmd << ": " << answer.error().text;
    return answer ? *answer : json::Value();
  }
  json::Value list(json::Value args = {{"accountId", "A"}}) {
    return run("list_contacts", std::move(args));
  }
  // One row per stored contact: "id kind name avatar source hidden raw pinned unread last excl".
  Texts rows(const std::string& account = "A") {
    auto conn = state.lock_db();
    // In SQL, joining text with NULL gives NULL, so one empty column would lose the whole row;
    // COALESCE writes "-" instead. Sorting by id rather than name keeps the expected rows
    // independent of the order `list_contacts` uses.
    auto st = db::Stmt::prepare(conn,
                                "SELECT id || ' ' || kind || ' ' || name || ' ' || "
                                "COALESCE(avatar, '-') || ' ' || COALESCE(source, '-') || ' ' || "
                                "hidden || ' ' || COALESCE(raw, '-') || ' ' || pinned || ' ' || "
                                "unread || ' ' || COALESCE(last_msg_at, '-') || ' ' || excluded "
                                "FROM contacts WHERE account_id = ?1 ORDER BY id")
                  .value();
    st.bind_text(1, account);
    return db::collect(st, [](const db::Stmt& s) { return s.text(0); }).value();
  }
  // The payloads as text in the order they were sent, so a comparison with `busy` and `free_again`
  // also proves that the lock was taken and released once.
  Texts busy_events() {
    Texts out;
    for (const auto& e : h.shell.events_named("window-busy")) out.push_back(e.payload_json);
    return out;
  }
  std::string busy(const std::string& note) {
    return json::dump(json::Value{{"accountId", "A"}, {"busy", true}, {"note", note}});
  }
  std::string free_again() {
    return json::dump(json::Value{{"accountId", "A"}, {"busy", false}, {"note", ""}});
  }
  // A page status report, as the bridge script sends it, and the tasks it starts run to the end.
  void report_status(bool logged_in) {
    // A signed-out report also names the login host, as the "login page" answer in
    // `GroupMemberFailures` does.
    json::Value payload{{"loggedIn", logged_in}};
    if (!logged_in) payload["host"] = accounts::login_host();
    h.shell.page_emit("zalo-A", "status", std::move(payload));
    h.shell.flush();
    h.shell.flush();
    // The flush after this wait runs what the finished tasks have handed to the shell, so their
    // events are in the records when the test looks.
    h.app.wait_idle();
    h.shell.flush();
  }
};

TEST_F(Contacts, SyncReplacesTheContactsUnderTheWindowLock) {
  // "keep" is in the coming answer and "gone" is not. "keep" is excluded beforehand, to show that
  // the mark outlives the replacement, and its namesake under "B" shows that other accounts are
  // left alone.
  sql("INSERT INTO contacts(account_id, id, kind, name, updated_at, excluded) VALUES"
      " ('A', 'keep', 'friend', 'Cũ', 1, 1), ('A', 'gone', 'friend', 'Mất', 1, 0),"
      " ('B', 'keep', 'friend', 'Khác', 1, 0)");
  json::Value bare{{"id", "bare"}, {"kind", "page"}, {"name", "an"}};  // no avatar, source, hidden
  answer("contacts", json::Value::array({contact("keep", "Bình"),
                                         bare,
                                         {{"id", "h:Lan"},
                                          {"kind", "group"},
                                          {"name", "Lan"},
                                          {"hidden", true},
                                          {"source", "hidden"},
                                          {"raw", {{"x", 1}}}}}));
  // "keep" gets its pin, unread count and time from here. "stranger" is missing from the contacts
  // answer, so the conversation list adds it as a new row with the source "thread".
  answer("threads", json::Value::array({{{"id", "keep"},
                                         {"kind", "friend"},
                                         {"name", "Bình"},
                                         {"pinned", true},
                                         {"unread", 2},
                                         {"lastMsgAt", 50}},
                                        {{"id", "stranger"}, {"kind", "friend"}, {"name", "Lạ"}}}));
  // Drops the events of the setup, so that the busy events checked below belong to this sync
  // alone.
  h.shell.clear_records();
  const auto before = timeutil::now_ts();

  auto synced = run("sync_contacts", {{"accountId", "A"}});

  Texts names;
  for (const auto& c : synced) names.push_back(c["name"]);
  // In plain byte order "Bình" would come before "an", since capitals sort first. "Lan" comes
  // before "Lạ" because the letter "a" has a lower byte value than the first byte of "ạ".
  EXPECT_EQ(names, (Texts{"an", "Bình", "Lan", "Lạ"}));  // by name: ASCII letters without case
  EXPECT_EQ(synced, list());
  // For "keep", the name, avatar and source come from the contacts answer, "1 2 50" from the
  // conversation list, and the last 1 from the exclusion stored before the sync. "gone" has no row
  // any more, and the object in `raw` is stored as compact JSON text.
  EXPECT_EQ(rows(),
            (Texts{"bare page an - - 0 - 0 0 - 0", "h:Lan group Lan - hidden 1 {\"x\":1} 0 0 - 0",
                   "keep friend Bình av-keep dom 0 - 1 2 50 1",
                   "stranger friend Lạ - thread 0 - 0 0 - 0"}));
  EXPECT_EQ(rows("B"), (Texts{"keep friend Khác - - 0 - 0 0 - 0"}));
  // The marker is a time from the same clock as `now_ts`, so it must lie between the readings
  // taken before and after the sync.
  const auto stamp = std::stoll(marker().value());
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, timeutil::now_ts());

  // Without a PIN the page gets null; the conversation list is read after the contacts, all of it
  // under one hold of the window lock.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "contacts");
  EXPECT_TRUE(calls[0].params.is_null());
  EXPECT_EQ(calls[1].method, "threads");
  EXPECT_TRUE(calls[1].params.is_null());
  EXPECT_EQ(busy_in_call, (std::vector<bool>{true, true}));
  // One pair of events for two page calls: the lock was not given up between the contacts and the
  // conversation list, where another task could have taken the window.
  EXPECT_EQ(busy_events(), (Texts{busy(std::string(kSyncNote)), free_again()}));
  // A sync the user asked for returns the list itself. The event belongs to the automatic sync,
  // which has no caller to answer.
  EXPECT_TRUE(h.shell.events_named("contacts-changed").empty());

  set_pin("2468");
  run("sync_contacts", {{"accountId", "A"}});
  // The PIN is looked up at the time of the sync, so the one saved a moment ago is already sent.
  EXPECT_EQ(calls_of("contacts").back().params, (json::Value{{"hiddenPin", "2468"}}));
}

TEST_F(Contacts, TagsAndExclusionsAcrossSyncs) {
  answer("contacts", json::Value::array({contact("u1", "Một"), contact("u2", "Hai")}));
  run("sync_contacts", {{"accountId", "A"}});
  // "u1" stays in all the later answers and "u2" drops out of some, so the exclusion is followed
  // both through replacement and through absence.
  EXPECT_EQ(
      run("set_contacts_excluded", {{"accountId", "A"}, {"ids", {"u1", "u2"}}, {"excluded", true}}),
      2);
  EXPECT_EQ(
      run("set_contacts_tag", {{"accountId", "A"}, {"ids", {"u2"}}, {"tag", "VIP"}, {"add", true}}),
      1);

  // Partial answers: one that misses the excluded u2, then one that also misses the plain, tagged
  // u3. u3 goes; u2 stays, excluded.
  answer("contacts", json::Value::array({contact("u1", "Một"), contact("u3", "Ba")}));
  // "u2" is not in this answer. An excluded contact keeps its row all the same, since losing the
  // row would lose the exclusion with it.
  run("sync_contacts", {{"accountId", "A"}});
  EXPECT_EQ(
      run("set_contacts_tag", {{"accountId", "A"}, {"ids", {"u3"}}, {"tag", "VIP"}, {"add", true}}),
      1);
  answer("contacts", json::Value::array({contact("u1", "Một")}));
  // "u3" is neither listed nor excluded, so its row goes. Its tag is kept apart from the row and
  // waits for the id to return.
  auto once = run("sync_contacts", {{"accountId", "A"}});
  ASSERT_EQ(once.size(), 2u);
  // The list is sorted by name, so "Hai" (u2) precedes "Một" (u1), whatever order the page used.
  EXPECT_EQ(once[0]["id"], "u2");
  EXPECT_EQ(once[0]["excluded"], true);
  EXPECT_EQ(once[1]["excluded"], true);  // still listed, so still excluded

  // Back in a full answer: u2 is still excluded, u3 shows its old tag and is not excluded.
  answer("contacts",
         json::Value::array({contact("u1", "Một"), contact("u2", "Hai"), contact("u3", "Ba")}));
  auto back = run("sync_contacts", {{"accountId", "A"}});
  ASSERT_EQ(back.size(), 3u);
  // By name again: "Ba" (u3), "Hai" (u2), "Một" (u1).
  EXPECT_EQ(back[0]["id"], "u3");
  EXPECT_EQ(back[0]["tags"], json::Value::array({"VIP"}));
  EXPECT_EQ(back[0]["excluded"], false);
  EXPECT_EQ(back[1]["id"], "u2");
  EXPECT_EQ(back[1]["tags"], json::Value::array({"VIP"}));
  EXPECT_EQ(back[1]["excluded"], true);
  EXPECT_EQ(back[2]["excluded"], true);
}

TEST_F(Contacts, SyncFailuresLeaveTheStoredContacts) {
  sql("INSERT INTO contacts(account_id, id, kind, name, updated_at, excluded, pinned) VALUES"
      " ('A', 'old', 'friend', 'Cũ', 1, 1, 1)");
  // The row is pinned and excluded, so a replacement, or a conversation step that resets the pins,
  // would show as a difference from this copy.
  const Texts stored = rows();
  struct Case {
    const char* name;
    std::string account;
    Handler contacts;
    std::string error;
  };
  // Makes a handler that accepts the call with a fixed value, for answers that arrive but cannot
  // be used.
  auto reply = [](json::Value v) { return [v](const PageCall&, Respond r) { r(true, v); }; };
  // The cases fail at successive stages: no window to ask, a refusal by the page, an answer of the
  // wrong shape, an empty answer, and a database error during the write. With the repeated id the
  // first "d" can be inserted and the second cannot, so the stored row survives only if the whole
  // replacement is rolled back. The accounts without a web view need no handler, as no page is
  // asked.
  const Case cases[] = {
      {"no web view", "B", nullptr, std::string(bridge::kNoWindowText)},
      {"unknown account", "nobody", nullptr, std::string(bridge::kNoWindowText)},
      {"page failure", "A",
       [](const PageCall&, Respond r) { r(false, "Error: không mở được tab"); },
       "Error: không mở được tab"},
      {"entry without name", "A", reply(json::Value::array({{{"id", "x"}, {"kind", "friend"}}})),
       "parse contacts: missing field `name`"},
      {"not a list", "A", reply({{"id", "x"}}),
       "parse contacts: invalid type: map, expected a sequence"},
      {"hidden as text", "A",
       reply(
           json::Value::array({{{"id", "x"}, {"kind", "friend"}, {"name", "x"}, {"hidden", "1"}}})),
       "parse contacts: invalid type: string \"1\", expected a boolean"},
      {"nothing listed", "A", reply(json::Value::array()), std::string(kEmptyContactsText)},
      {"same id twice", "A", reply(json::Value::array({contact("d", "x"), contact("d", "y")})),
       "db: UNIQUE constraint failed: contacts.account_id, contacts.id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handlers["contacts"] = c.contacts;
    EXPECT_EQ(outcome(h.call("sync_contacts", {{"accountId", c.account}})), err(c.error));
    EXPECT_EQ(rows(), stored);
    // Without a marker, a failed first sync can still be made up for by the automatic one at a
    // later login.
    EXPECT_FALSE(marker(c.account));
    // The window must be released on failure too, or the account's next task could not get it.
    EXPECT_FALSE(queue::is_window_busy(state, c.account));
  }
  // A failed contacts step ends the sync before the conversation list is asked for.
  EXPECT_TRUE(calls_of("threads").empty());
}

TEST_F(Contacts, ConversationListFailureAfterTheReplacementIsOnlyLogged) {
  answer("contacts", json::Value::array({contact("u1", "Một")}));
  answer("threads", json::Value::array(
                        {{{"id", "u1"}, {"kind", "friend"}, {"name", "Một"}, {"pinned", true}}}));
  // Leaves a pinned row behind, so the next sync has a pin to lose.
  run("sync_contacts", {{"accountId", "A"}});
  ASSERT_EQ(rows(), (Texts{"u1 friend Một av-u1 dom 0 - 1 0 - 0"}));

  // The contacts are already replaced when this refusal comes, so the command still succeeds with
  // the new list.
  refuse("threads", "Error: không thấy danh sách hội thoại");
  auto synced = run("sync_contacts", {{"accountId", "A"}});
  ASSERT_EQ(synced.size(), 1u);
  // The replacement writes rows with no pin, and the conversation list that would have restored it
  // did not arrive.
  EXPECT_EQ(synced[0]["pinned"], false);  // starts over from the replacement
  EXPECT_TRUE(marker());

  // The final read fails after the replacement and the marker: the error is the answer.
  handlers["threads"] = [this](const PageCall&, Respond r) {
    // Removes the tags table between the replacement and the final read, the one step that needs
    // it. `sql` takes the database lock in the middle of the sync, so the sync must not hold that
    // lock while it waits for the page.
    sql("DROP TABLE contact_tags");
    r(true, json::Value::array());
  };
  // Clears the marker of the earlier syncs, so the one found below must have been written by the
  // sync that ends in an error.
  sql("DELETE FROM kv");
  EXPECT_EQ(outcome(h.call("sync_contacts", {{"accountId", "A"}})),
            err("db: no such table: contact_tags"));
  EXPECT_TRUE(marker());
  EXPECT_FALSE(queue::is_window_busy(state, "A"));
}

TEST_F(Contacts, FirstLoginStartsOneAutomaticSync) {
  // The setup stores "A" as signed in, and a report of the same status starts nothing. With "new"
  // the report is a change of status.
  sql("UPDATE accounts SET status = 'new' WHERE id = 'A'");
  // The last entry has the kind "Friend" with a capital. Kinds are compared exactly and what is
  // not "friend" counts as a group, so the totals are 3 friends (f1 to f3) and 3 groups (g1, g2,
  // p1).
  answer("contacts", json::Value::array({contact("f1", "a"), contact("f2", "b"), contact("f3", "c"),
                                         contact("g1", "d", "group"), contact("g2", "e", "group"),
                                         contact("p1", "f", "Friend")}));
  report_status(true);
  // One wait of five seconds: the automatic sync gives the page time after the login before it
  // asks.
  EXPECT_EQ(sleeps_ms, (std::vector<std::int64_t>{5000}));
  auto changed = h.shell.events_named("contacts-changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].payload_json, R"({"accountId":"A","friends":3,"groups":3,"auto":true})");
  EXPECT_EQ(rows().size(), 6u);
  EXPECT_TRUE(marker());

  // Synced once: later logins start nothing.
  report_status(false);
  // Signing out first makes this a real change of status, so it is the marker that prevents a
  // second sync here.
  report_status(true);
  EXPECT_EQ(calls_of("contacts").size(), 1u);
  EXPECT_EQ(h.shell.events_named("contacts-changed").size(), 1u);
}

TEST_F(Contacts, AFailedAutomaticSyncWaitsForTheNextLogin) {
  sql("UPDATE accounts SET status = 'new' WHERE id = 'A'");
  // The failure is silent: no event is sent, and without a marker the account still counts as
  // never synced.
  refuse("contacts", "Error: trang chưa tải xong");
  report_status(true);
  report_status(true);  // no change of status: nothing new starts
  EXPECT_EQ(calls_of("contacts").size(), 1u);
  EXPECT_FALSE(marker());
  EXPECT_TRUE(h.shell.events_named("contacts-changed").empty());

  answer("contacts", json::Value::array({contact("g1", "Nhóm", "group")}));
  // A sign-out followed by a sign-in is what gives the sync another try; it is not repeated within
  // the same login.
  report_status(false);
  report_status(true);
  EXPECT_EQ(calls_of("contacts").size(), 2u);
  auto changed = h.shell.events_named("contacts-changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].payload_json, R"({"accountId":"A","friends":0,"groups":1,"auto":true})");
}

TEST_F(Contacts, RefreshThreadsWritesPinsAndAnswersTheList) {
  // "u1" has a newer time than the page will report, "u2" has a pin and unread count the page will
  // not mention, and "B" holds the same id to show that the update stays within one account.
  sql("INSERT INTO contacts(account_id, id, kind, name, updated_at, pinned, unread, last_msg_at,"
      " excluded) VALUES ('A', 'u1', 'friend', 'Một', 1, 0, 0, 100, 1),"
      " ('A', 'u2', 'friend', 'Hai', 1, 1, 4, NULL, 0), ('B', 'u1', 'friend', 'Một', 1, 1, 1, 5, "
      "0)");
  answer(
      "threads",
      json::Value::array({
          {{"id", "u1"}, {"kind", "friend"}, {"name", "x"}, {"unread", 3}, {"lastMsgAt", 90}},
          {{"id", "new"}, {"kind", "group"}, {"name", "Mới"}, {"avatar", "av"}, {"pinned", true}},
          {{"id", "new"}, {"kind", "group"}, {"name", "Mới"}, {"lastMsgAt", 7}},
      }));
  h.shell.clear_records();
  auto listed = run("refresh_threads", {{"accountId", "A"}});
  EXPECT_EQ(listed, list());
  // "u1" keeps its name and its time, since the reported 90 is older than 100, and takes the
  // unread count 3. "new" is listed twice: the later entry has no pin, so the pin ends as 0, with
  // the time 7. "u2" is not listed, so its pin and its 4 unread are cleared.
  EXPECT_EQ(rows(), (Texts{"new group Mới av thread 0 - 0 0 7 0", "u1 friend Một - - 0 - 0 3 100 1",
                           "u2 friend Hai - - 0 - 0 0 - 0"}));
  EXPECT_EQ(rows("B"), (Texts{"u1 friend Một - - 0 - 1 1 5 0"}));
  EXPECT_EQ(busy_events(), (Texts{busy(std::string(kThreadsNote)), free_again()}));
  EXPECT_EQ(busy_in_call, (std::vector<bool>{true}));

  {  // The count is the length of the reply, duplicates included.
    // This function does not lock the window itself, so its caller has to hold it, as the command
    // does. The block ends the hold before the next command needs the window.
    auto guard = queue::acquire_window(state, "A", "x");
    EXPECT_EQ(refresh_threads_from_zalo(h.app, state, "A").value(), 3);
  }

  answer("threads", json::Value::array());  // an empty list clears every pin and unread count
  sql("UPDATE contacts SET pinned = 1, unread = 9");
  // Unlike an empty contacts answer, an empty conversation list is valid. It resets flags but
  // deletes no rows, so all three remain.
  EXPECT_EQ(run("refresh_threads", {{"accountId", "A"}}).size(), 3u);
  EXPECT_EQ(rows()[1], "u1 friend Một - - 0 - 0 0 100 1");

  const Texts before = rows();
  struct Case {
    const char* name;
    std::string account;
    Handler threads;
    std::string error;
  };
  // The entry with a bad type shows that the answer is parsed as a whole before anything is
  // written: pins and unread counts are not even reset.
  const Case failures[] = {
      {"no web view", "B", nullptr, std::string(bridge::kNoWindowText)},
      {"page failure", "A", [](const PageCall&, Respond r) { r(false, "Error: x"); }, "Error: x"},
      {"unread as text", "A",
       [](const PageCall&, Respond r) {
         r(true, json::Value::array(
                     {{{"id", "u1"}, {"kind", "friend"}, {"name", "x"}, {"unread", "2"}}}));
       },
       "parse threads: invalid type: string \"2\", expected i64"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    handlers["threads"] = c.threads;
    EXPECT_EQ(outcome(h.call("refresh_threads", {{"accountId", c.account}})), err(c.error));
    EXPECT_EQ(rows(), before);
    EXPECT_FALSE(queue::is_window_busy(state, c.account));
  }
}

// The refresh answers the very text of `list_contacts`, which is the record encoding of the stored
// rows: every field, null and escape written the same way.
TEST_F(Contacts, RefreshAnswersTheListTextByteForByte) {
  // The rows cover what can be written in more than one way in JSON: quotes, a tab, a control
  // character, a backslash, an empty name, nulls and stored JSON. The tab and the control
  // character are made with `char()`, and the doubled backslash in C++ reaches SQL as one.
  sql("INSERT INTO contacts(account_id, id, kind, name, avatar, source, hidden, raw, updated_at,"
      " pinned, unread, last_msg_at, excluded) VALUES"
      " ('A', 'u1', 'friend', 'Nguyễn \"Văn\" An', 'https://a/1.png', 'dom', 0, NULL, 1, 0, 0,"
      " NULL, 1),"
      " ('A', 'g1', 'group', 'Nhóm' || char(9) || 'tab' || char(1) || '\\', NULL, 'thread', 1,"
      " '{\"k\":[1,2]}', 1, 0, 0, NULL, 0),"
      " ('A', 'u2', 'friend', '', NULL, NULL, 0, NULL, 1, 0, 0, NULL, 0);"
      "INSERT INTO contact_tags(account_id, contact_id, tag) VALUES ('A', 'u1', 'VIP'),"
      " ('A', 'u1', 'Đã mua'), ('A', 'g1', 'Sỉ')");
  // Changes "u1" during the refresh, so an answer put together from the rows as they were before
  // it would not match.
  answer("threads", json::Value::array({{{"id", "u1"},
                                         {"kind", "friend"},
                                         {"name", "x"},
                                         {"pinned", true},
                                         {"unread", 150},
                                         {"lastMsgAt", 1700000000}}}));
  // Uses the raw text of the answer. Through `run` it would be parsed, and differences in escapes
  // or spacing would vanish.
  auto refreshed = h.call("refresh_threads", {{"accountId", "A"}});
  ASSERT_TRUE(refreshed) << refreshed.error().text;
  std::string records;
  {
    // The braces give the database lock back before `list_contacts` has to take it.
    auto conn = state.lock_db();
    records = codec::encode(db::select_contacts(conn, "A", std::nullopt).value());
  }
  // Guards the comparison below: both texts must hold the refreshed values, not merely agree with
  // each other.
  EXPECT_NE(records.find(R"("pinned":true,"unread":150,"lastMsgAt":1700000000)"),
            std::string::npos);
  EXPECT_EQ(*refreshed, records);
  EXPECT_EQ(*refreshed, h.call("list_contacts", {{"accountId", "A"}}).value());
}

TEST_F(Contacts, ListFiltersByKindExactly) {
  sql("INSERT INTO contacts(account_id, id, kind, name, updated_at) VALUES"
      " ('A', 'f', 'friend', 'b', 1), ('A', 'g', 'group', 'a', 1), ('B', 'x', 'group', 'c', 1)");
  // Collects ids in the order of the list. Group "g" is named "a" and friend "f" is named "b", so
  // the expected order is by name and not by id.
  auto ids = [&](json::Value args) {
    Texts out;
    for (const auto& c : list(std::move(args))) out.push_back(c["id"]);
    return out;
  };
  EXPECT_EQ(ids({{"accountId", "A"}}), (Texts{"g", "f"}));
  // A null kind means no filter, the same as leaving it out, while an empty text is a filter that
  // no row matches.
  EXPECT_EQ(ids({{"accountId", "A"}, {"kind", nullptr}}), (Texts{"g", "f"}));
  EXPECT_EQ(ids({{"accountId", "A"}, {"kind", "group"}}), (Texts{"g"}));
  EXPECT_EQ(ids({{"accountId", "A"}, {"kind", ""}}), Texts{});
  EXPECT_EQ(list()[0]["tags"], json::Value::array());
}

TEST(ContactTags, TheTagRule) {
  const std::string forty(40, 'x');
  std::string accented;
  // The letter takes three bytes in UTF-8, so a limit counted in bytes would refuse this tag
  // although it has just 40 letters.
  for (int i = 0; i < 40; ++i) accented += "ệ";  // 120 bytes
  // `kept` is the tag after trimming, or nothing if it is refused. The length is judged after
  // trimming: 40 letters with four blanks around them pass. The text with the separator is written
  // as two literals because "b" is a hex digit and would be read as part of the escape.
  const struct {
    const char* name;
    std::string tag;
    std::optional<std::string> kept;
  } cases[] = {
      {"plain", "VIP", "VIP"},
      {"blanks around", " \t\u00a0Khách quen\u3000\n", "Khách quen"},
      {"40 letters with diacritics", accented, accented},
      {"41 letters", accented + "a", std::nullopt},
      {"40 after trimming", "  " + forty + "  ", forty},
      {"empty", "", std::nullopt},
      {"blank", " \u2003 ", std::nullopt},
      {"unit separator",
       "a\x1F"
       "b",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_tag(c.tag), c.kept);
  }
}

TEST_F(Contacts, TagsCountWhatChanged) {
  // Only "u1" has a row. "later" has none, and a tag may still be put on it.
  sql("INSERT INTO contacts(account_id, id, kind, name, updated_at) VALUES ('A', 'u1', 'friend', "
      "'a', 1)");
  auto tag = [&](Texts ids, const std::string& t, bool add) {
    return run("set_contacts_tag", {{"accountId", "A"}, {"ids", ids}, {"tag", t}, {"add", add}});
  };
  // Adding counts the tags newly stored: one for "u1", named twice, and one for "later", which
  // makes 2. The tag is stored trimmed, so the next call with "Khách" finds it already there.
  EXPECT_EQ(tag({"u1", "u1", "later"}, " Khách ", true), 2);  // a repeat counts once
  EXPECT_EQ(tag({"u1"}, "Khách", true), 0);                   // already there
  EXPECT_EQ(tag({"u1"}, "khách", true), 1);                   // case makes another tag
  EXPECT_EQ(list()[0]["tags"], json::Value::array({"Khách", "khách"}));
  // Removal trims the tag in the same way, so the trailing space still matches, and the repeated
  // id is again counted once.
  EXPECT_EQ(tag({"u1", "u1"}, "Khách ", false), 1);
  EXPECT_EQ(tag({"u1"}, "none", false), 0);
  EXPECT_EQ(tag({}, "Khách", true), 0);
  EXPECT_EQ(list()[0]["tags"], json::Value::array({"khách"}));
  // The tag is checked before the ids are looked at: a blank one is an error even when there is
  // nothing to tag.
  for (Texts ids : {Texts{"u1"}, Texts{}}) {
    EXPECT_EQ(outcome(h.call("set_contacts_tag",
                             {{"accountId", "A"}, {"ids", ids}, {"tag", " "}, {"add", true}})),
              err(kTagRuleText));
  }

  // The tag put on an id without a row shows once the row is written.
  answer("contacts", json::Value::array({contact("later", "b")}));
  // "u1" is not in this answer and is not excluded, so "later" is the one row left.
  auto synced = run("sync_contacts", {{"accountId", "A"}});
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0]["tags"], json::Value::array({"Khách"}));
}

TEST_F(Contacts, ExclusionCountsMatchedRows) {
  sql("INSERT INTO contacts(account_id, id, kind, name, updated_at, excluded) VALUES"
      " ('A', 'u1', 'friend', 'a', 1, 1), ('A', 'u2', 'friend', 'b', 1, 0), ('B', 'u2', 'friend', "
      "'b', 1, 0)");
  auto exclude = [&](Texts ids, bool on) {
    return run("set_contacts_excluded", {{"accountId", "A"}, {"ids", ids}, {"excluded", on}});
  };
  // Matched rows are counted here, not changed ones as with tags. "missing" has no row, so it adds
  // nothing and none is created for it.
  EXPECT_EQ(exclude({"u1", "u2", "missing"}, true), 2);  // u1 already excluded still counts
  EXPECT_EQ(rows(), (Texts{"u1 friend a - - 0 - 0 0 - 1", "u2 friend b - - 0 - 0 0 - 1"}));
  EXPECT_EQ(rows("B"), (Texts{"u2 friend b - - 0 - 0 0 - 0"}));
  EXPECT_EQ(exclude({"u2"}, false), 1);
  EXPECT_EQ(exclude({}, true), 0);
}

TEST_F(Contacts, WritesAreAllOrNothing) {
  // The triggers refuse any write for "bad". ABORT undoes just the statement that failed, so the
  // write for "u1", which comes first in the ids, disappears only if the whole command is one
  // transaction.
  sql("INSERT INTO contacts(account_id, id, kind, name, updated_at) VALUES"
      " ('A', 'u1', 'friend', 'a', 1), ('A', 'bad', 'friend', 'b', 1);"
      "CREATE TRIGGER no_bad_tag BEFORE INSERT ON contact_tags WHEN NEW.contact_id = 'bad'"
      " BEGIN SELECT RAISE(ABORT, 'tag refused'); END;"
      "CREATE TRIGGER no_bad_flag BEFORE UPDATE ON contacts WHEN NEW.id = 'bad'"
      " BEGIN SELECT RAISE(ABORT, 'flag refused'); END;");
  EXPECT_EQ(
      outcome(h.call("set_contacts_tag",
                     {{"accountId", "A"}, {"ids", {"u1", "bad"}}, {"tag", "t"}, {"add", true}})),
      err("db: tag refused"));
  EXPECT_EQ(outcome(h.call("set_contacts_excluded",
                           {{"accountId", "A"}, {"ids", {"u1", "bad"}}, {"excluded", true}})),
            err("db: flag refused"));
  EXPECT_EQ(rows(), (Texts{"bad friend b - - 0 - 0 0 - 0", "u1 friend a - - 0 - 0 0 - 0"}));
  // "u1" must have no tag either, although its own insert was accepted.
  for (const auto& c : list()) EXPECT_EQ(c["tags"], json::Value::array());
  sql("DROP TABLE contacts");
  EXPECT_EQ(outcome(h.call("list_contacts", {{"accountId", "A"}})),
            err("db: no such table: contacts"));
}

// ---------------------------------------------------------------- group members

TEST(GroupMembers, OnlyMembersThatCanBeMessaged) {
  // `uid` is optional because the page may not know it; a missing one and an empty one are treated
  // differently below.
  auto member = [](std::optional<std::string> uid, std::string name, bool me = false) {
    records::GroupMember m;
    m.uid = std::move(uid);
    m.name = std::move(name);
    m.me = me;
    return m;
  };
  // Dropped are the member without an id, the account's own entry and the one with an empty name.
  // An empty but present id passes, and so does a name of one blank, which leaves three.
  auto kept = keep_listed_members({member("1", "An"), member(std::nullopt, "Bình"),
                                   member("3", "Tôi", true), member("4", ""), member("", " "),
                                   member("2", "Chi")});
  Texts names;
  for (const auto& m : kept) names.push_back(m.name);
  EXPECT_EQ(names, (Texts{"An", " ", "Chi"}));  // the page's order; names are not trimmed
}

TEST_F(Contacts, GroupMembersAskThePageAndFilterItsAnswer) {
  // The total and `memberIds` speak of more people than `members` describes, and the answer is
  // built from `members` alone. Of its four entries, the one without an id and the account itself
  // are left out; for "Chi" the missing fields become the role "member", a null avatar and false
  // flags.
  answer("groupMembers",
         {{"groupId", "g1"},
          {"total", 9},
          {"memberIds", {"9"}},
          {"members",
           {{{"uid", "1"}, {"name", "An"}, {"role", "owner"}, {"isFriend", true}, {"avatar", "a"}},
            {{"name", "Không ID"}},
            {{"uid", "2"}, {"name", "Tôi"}, {"me", true}},
            {{"uid", "3"}, {"name", "Chi"}}}}});
  h.shell.clear_records();
  EXPECT_EQ(
      outcome(h.call("list_group_members",
                     {{"accountId", "A"}, {"groupId", "g1"}, {"groupName", "Nhóm"}})),
      ok(R"([{"uid":"1","name":"An","avatar":"a","role":"owner","me":false,"isFriend":true},)"
         R"({"uid":"3","name":"Chi","avatar":null,"role":"member","me":false,"isFriend":false}])"));
  auto asked = calls_of("groupMembers");
  ASSERT_EQ(asked.size(), 1u);
  // "g1" has no "h:" prefix and no stored row, so it is asked for as a visible group and without a
  // PIN.
  EXPECT_EQ(asked[0].params, (json::Value{{"query", "Nhóm"},
                                          {"targetId", "g1"},
                                          {"hidden", false},
                                          {"hiddenPin", nullptr},
                                          {"withIds", true},
                                          {"maxMembers", 5000}}));
  EXPECT_EQ(calls_of("status").size(), 1u);  // the page is confirmed signed in first
  EXPECT_EQ(busy_events(), (Texts{busy(std::string(kMembersNote)), free_again()}));

  // Hidden groups: an "h:" id, or a stored row marked hidden; the PIN goes only with them.
  sql("INSERT INTO contacts(account_id, id, kind, name, hidden, updated_at) VALUES"
      " ('A', 'hid', 'group', 'x', 1, 1), ('A', 'open', 'group', 'y', 0, 1)");
  // `sent` is the PIN the page should receive. A hidden group with no PIN set sends null rather
  // than an empty text, and a visible or unknown group gets null even though a PIN is set.
  const struct {
    const char* group;
    const char* pin;
    bool hidden;
    json::Value sent;
  } cases[] = {
      {"h:Nhóm kín", "", true, nullptr},   {"h:Nhóm kín", "2468", true, "2468"},
      {"hid", "2468", true, "2468"},       {"open", "2468", false, nullptr},
      {"unknown", "2468", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    set_pin(c.pin);
    run("list_group_members", {{"accountId", "A"}, {"groupId", c.group}, {"groupName", "n"}});
    // Earlier calls stay recorded, so the last one belongs to this case.
    auto p = calls_of("groupMembers").back().params;
    EXPECT_EQ(p["hidden"], c.hidden);
    EXPECT_EQ(p["hiddenPin"], c.sent);
  }
}

TEST_F(Contacts, GroupMemberFailures) {
  // A group with no members to show is a valid, empty answer, unlike an empty contacts list.
  answer("groupMembers", {{"members", json::Value::array()}});
  EXPECT_EQ(run("list_group_members", {{"accountId", "A"}, {"groupId", "g"}, {"groupName", "n"}}),
            json::Value::array());

  // `locked` tells whether the command got as far as taking the window before it failed.
  struct Case {
    const char* name;
    std::string account;
    std::function<void()> setup;
    std::string error;
    bool locked;
  };
  // The order matters, because the page's script carries over from case to case: "login page"
  // makes the status signed out, and the next case has to sign it in again before its own failure
  // can be reached.
  const Case cases[] = {
      {"unknown account", "nobody", [] {}, std::string(accounts::kNoAccountText), false},
      {"login page", "A",
       [&] {
         answer("status", {{"loggedIn", false}, {"host", accounts::login_host()}});
       },
       std::string(accounts::kQrPageText), true},
      {"page failure", "A",
       [&] {
         answer("status", {{"loggedIn", true}});
         refuse("groupMembers", "Đã huỷ");
       },
       "Đã huỷ", true},
      {"member named null", "A",
       [&] {
         // A name that is null makes the whole answer unreadable, while an empty name would merely
         // drop that member.
         answer("groupMembers", {{"members", {{{"uid", "1"}, {"name", nullptr}}}}});
       },
       "đọc danh sách thành viên: invalid type: null, expected a string", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    // Leaves just this case's events to be counted.
    h.shell.clear_records();
    EXPECT_EQ(outcome(h.call("list_group_members",
                             {{"accountId", c.account}, {"groupId", "g"}, {"groupName", "n"}})),
              err(c.error));
    // Two events are the lock being taken and released; none means that the account was turned
    // down before the window was touched.
    EXPECT_EQ(busy_events().size(), c.locked ? 2u : 0u);
    EXPECT_FALSE(queue::is_window_busy(state, c.account));
  }
}

}  // namespace
}  // namespace torvane::contacts
