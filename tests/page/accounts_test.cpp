#include "page/accounts.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "base/timeutil.h"
#include "build_config.h"
#include "messaging/jobs.h"
#include "page/bridge.h"
#include "platform/headless/test_app.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/store_accounts.h"
#include "store/store_templates.h"

namespace torvane::accounts {
namespace {

namespace fs = std::filesystem;
using platform::headless::err;
using platform::headless::HeadlessApp;
using platform::headless::ok;
using platform::headless::Options;
using platform::headless::outcome;
using platform::headless::PageCall;
using platform::headless::Respond;

// A fresh data folder and an application on it, whose sleeps and clock are instant.
struct Accounts : ::testing::Test {
  fs::path dir =
      fs::temp_directory_path() /
      ("torvane-accounts-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
       "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::unique_ptr<HeadlessApp> h;
  std::chrono::steady_clock::time_point fake_now{};

  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
    Options options;
    options.app_data_dir = dir.string();
    auto handle = db::open_database((dir / "torvane.db").string()).value();
    ASSERT_TRUE(db::ensure_friend_requests_table(handle.get()));
    h = std::make_unique<HeadlessApp>(options, ConnPtr(handle.release()));
    h->app.clock.now = [this] { return fake_now; };
    h->app.clock.sleep = [this](std::chrono::milliseconds d) { fake_now += d; };
  }
  void TearDown() override {
    h.reset();
    fs::remove_all(dir);
  }

  json::Value call(const std::string& cmd, json::Value args) {
    auto answer = h->call_value(cmd, std::move(args));
    EXPECT_TRUE(answer) << cmd << ": " << answer.error().text;
    return answer ? *answer : json::Value();
  }
  std::string add(json::Value args = json::Value::object()) {
    return call("add_account", std::move(args))["id"].get<std::string>();
  }
  void page(const std::string& account, std::function<void(const PageCall&, Respond)> script) {
    h->shell.attach_page("zalo-" + account, std::move(script));
  }
};

TEST_F(Accounts, AddNamesSeedsAndOpensAParkedWebView) {
  const std::int64_t before_ms = timeutil::now_ms();
  add({{"name", "Một"}});
  add({{"name", nullptr}});
  const json::Value nameless[] = {
      json::Value::object(), {{"name", nullptr}}, {{"name", " \t\u3000"}}};
  for (const auto& args : nameless) {
    auto account = call("add_account", args);
    EXPECT_EQ(account["name"], "Tài khoản 3");  // two existed before each, one is removed below
    call("remove_account", {{"id", account["id"]}});
  }
  auto spaced = call("add_account", {{"name", "  Lan  "}});
  EXPECT_EQ(spaced["name"], "  Lan  ");
  EXPECT_EQ(spaced["status"], "new");
  EXPECT_TRUE(spaced["zaloName"].is_null());
  const std::string id = spaced["id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto view = h->shell.webview("zalo-" + id);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->parked);
  // A new page: auto-reply answers only what comes from then on.
  EXPECT_GE(h->state->reply_start(id).value_or(0), before_ms);
  EXPECT_EQ(view->spec.url, std::string(build::kZaloChatOrigin) + "/");
  EXPECT_EQ(view->spec.profile_dir, (dir / "accounts" / id).string());
  EXPECT_EQ(view->spec.init_script.rfind("window.__QX_DEBUG = false;\n", 0), 0u);
  EXPECT_TRUE(fs::is_directory(dir / "accounts" / id));

  auto db = h->state->lock_db();
  EXPECT_EQ(db::select_templates(db, id).value().size(), 10u);
  EXPECT_EQ(db::select_auto_replies(db, id).value().size(), 9u);
}

TEST_F(Accounts, AddWithoutMainWindowStillCreatesTheAccount) {
  h->shell.set_main_window(false);
  EXPECT_EQ(outcome(h->call("add_account", json::Value::object())), err(kMainMissingText));
  auto list = call("list_accounts", json::Value::object());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["status"], "new");
  EXPECT_FALSE(fs::exists(dir / "accounts" / list[0]["id"].get<std::string>()));
  EXPECT_EQ(h->shell.events_named("accounts-changed").size(), 1u);
}

TEST_F(Accounts, RenameTrimsAndNeverChecksTheId) {
  const std::string id = add({{"name", "a"}});
  EXPECT_EQ(h->shell.webview("zalo-" + id)->spec.title, "a");  // titles the page's dialogs
  EXPECT_EQ(call("rename_account", {{"id", id}, {"name", "\u00a0 Lan \n"}}), nullptr);
  EXPECT_EQ(call("list_accounts", json::Value::object())[0]["name"], "Lan");
  EXPECT_EQ(h->shell.webview("zalo-" + id)->spec.title, "Lan");
  h->shell.clear_records();
  EXPECT_EQ(call("rename_account", {{"id", "nobody"}, {"name", "x"}}), nullptr);
  EXPECT_EQ(h->shell.events_named("accounts-changed").size(), 1u);
}

TEST_F(Accounts, RemoveClosesDeletesAndRemovesOnlyPlainFolders) {
  const std::string id = add();
  {
    auto db = h->state->lock_db();
    ASSERT_TRUE(settings::kv_set(db, "daily_cap:" + id, "5"));
    ASSERT_TRUE(settings::kv_set(db, "daily_cap:x" + id, "7"));
  }
  std::ofstream(dir / "accounts" / id / "Cookies") << "x";
  EXPECT_EQ(call("remove_account", {{"id", id}}), nullptr);
  h->app.wait_idle();
  EXPECT_FALSE(h->shell.webview("zalo-" + id));
  EXPECT_FALSE(fs::exists(dir / "accounts" / id));
  EXPECT_TRUE(call("list_accounts", json::Value::object()).empty());
  {
    auto db = h->state->lock_db();
    EXPECT_FALSE(settings::kv_get(db, "daily_cap:" + id).value());
    EXPECT_TRUE(settings::kv_get(db, "daily_cap:x" + id).value());
  }

  fs::create_directories(dir / "keep");
  for (const char* odd : {"..", ".", "", "../keep", "a\\b", "c:d"}) {
    SCOPED_TRACE(odd);
    EXPECT_FALSE(is_plain_folder_name(odd));
    EXPECT_EQ(call("remove_account", {{"id", odd}}), nullptr);
  }
  h->app.wait_idle();
  EXPECT_TRUE(fs::exists(dir / "keep"));
  EXPECT_TRUE(fs::exists(dir / "accounts"));
  EXPECT_TRUE(is_plain_folder_name("0123abcd"));
}

TEST_F(Accounts, RemovalTouchesOnlyTheFolderOfTheRowItDeleted) {
  const std::string keep = add();
  std::ofstream(dir / "accounts" / keep / "Cookies") << "x";
  using namespace std::string_literals;
  // Cut at the NUL, each path would name the other account's folder.
  for (const std::string& odd :
       {keep + "\0x"s, keep + "\n", keep + "\x7f", keep + "\u0085", "\0"s + keep, "a\tb"s}) {
    SCOPED_TRACE(json::dump(odd));
    EXPECT_TRUE(has_control_char(odd));
    EXPECT_FALSE(is_plain_folder_name(odd));
    EXPECT_EQ(outcome(h->call("remove_account", {{"id", odd}})), err("Mã tài khoản không hợp lệ"));
  }
  EXPECT_FALSE(has_control_char("Tài khoản 1 ñ"));

  // A folder without a row is no removed account's folder.
  fs::create_directories(dir / "accounts" / "stray");
  EXPECT_EQ(call("remove_account", {{"id", "stray"}}), nullptr);
  h->app.wait_idle();
  EXPECT_TRUE(fs::exists(dir / "accounts" / "stray"));
  EXPECT_TRUE(fs::exists(dir / "accounts" / keep / "Cookies"));
  EXPECT_EQ(call("list_accounts", json::Value::object()).size(), 1u);
  EXPECT_TRUE(h->shell.webview("zalo-" + keep));
}

TEST_F(Accounts, ViewportShowsOneAccountAndParksTheRest) {
  const std::string a = add();
  const std::string ab = add();  // opened while nothing is stored: parked
  auto place = [&](const std::string& id, double w, bool visible) {
    return outcome(h->call(
        "set_zalo_viewport",
        {{"accountId", id}, {"x", 10.5}, {"y", 20}, {"w", w}, {"h", 300}, {"visible", visible}}));
  };
  EXPECT_EQ(place(a, 400, true), ok("null"));
  auto shown = h->shell.webview("zalo-" + a);
  EXPECT_FALSE(shown->parked);
  EXPECT_EQ(shown->bounds.x, 10.5);
  EXPECT_EQ(shown->bounds.w, 400);
  EXPECT_TRUE(h->shell.webview("zalo-" + ab)->parked);

  EXPECT_EQ(place(a, 1, true), ok("null"));  // too narrow: parked
  EXPECT_TRUE(h->shell.webview("zalo-" + a)->parked);
  EXPECT_EQ(place(a, 400, true), ok("null"));
  EXPECT_EQ(place("nobody", 400, false), ok("null"));  // leaving the tab parks everything
  EXPECT_TRUE(h->shell.webview("zalo-" + a)->parked);

  // An unknown account fails, yet its viewport is stored.
  EXPECT_EQ(place("nobody", 400, true), err(kNoAccountText));
  EXPECT_EQ(h->state->viewport->account_id, "nobody");

  // A closed account's view comes back at the stored rectangle.
  EXPECT_EQ(outcome(h->call("close_zalo", {{"accountId", a}})), ok("null"));
  EXPECT_FALSE(h->shell.webview("zalo-" + a));
  EXPECT_EQ(place(a, 500, true), ok("null"));
  EXPECT_EQ(h->shell.webview("zalo-" + a)->bounds.w, 500);
  EXPECT_FALSE(h->shell.webview("zalo-" + a)->parked);
  const int adds = h->shell.add_count();
  EXPECT_EQ(outcome(h->call("open_zalo", {{"accountId", a}})), ok("null"));
  EXPECT_EQ(h->shell.add_count(), adds);  // reused, not created again
  EXPECT_EQ(outcome(h->call("open_zalo", {{"accountId", "nobody"}})), err(kNoAccountText));
}

// Each page is told whether it is on screen whenever views are placed or parked, and again when a
// new document reports ready; the busy overlay is drawn only in a page on screen.
TEST_F(Accounts, PagesAreToldWhetherTheyAreOnScreen) {
  const std::string a = add();
  const std::string b = add();
  auto told = [&] {
    std::vector<std::string> out;
    const std::string head = "window.__qx && window.__qx.setOnScreen(";
    for (const auto& e : h->shell.evals()) {
      if (e.script.rfind(head, 0) != 0) continue;
      out.push_back(e.label + " " + e.script.substr(head.size()));
    }
    h->shell.clear_records();
    return out;
  };
  auto place = [&](const std::string& id, double w, bool visible) {
    ASSERT_EQ(
        outcome(h->call(
            "set_zalo_viewport",
            {{"accountId", id}, {"x", 0}, {"y", 0}, {"w", w}, {"h", 300}, {"visible", visible}})),
        ok("null"));
  };
  using Texts = std::vector<std::string>;
  const std::string on = R"({"shown":true});)";
  const std::string off = R"({"shown":false});)";
  auto sorted = [](Texts t) {
    std::sort(t.begin(), t.end());
    return t;
  };
  told();
  place(a, 400, true);
  EXPECT_EQ(sorted(told()), sorted({"zalo-" + a + " " + on, "zalo-" + b + " " + off}));
  place(b, 400, true);
  EXPECT_EQ(sorted(told()), sorted({"zalo-" + a + " " + off, "zalo-" + b + " " + on}));
  place(b, 1, true);  // too small to show: parked
  EXPECT_EQ(sorted(told()), sorted({"zalo-" + a + " " + off, "zalo-" + b + " " + off}));

  // A page that loads again is told by the stored viewport.
  auto ready = [&](const std::string& id) {
    page(id, [](const PageCall&, Respond) {});
    h->shell.page_emit("zalo-" + id, "ready", {{"loggedIn", false}});
    h->shell.flush();
    h->app.wait_idle();
    h->shell.flush();
    return told();
  };
  place(b, 400, true);
  told();
  EXPECT_EQ(ready(b), (Texts{"zalo-" + b + " " + on}));
  EXPECT_EQ(ready(a), (Texts{"zalo-" + a + " " + off}));
  place(b, 400, false);  // the Zalo tab left
  told();
  EXPECT_EQ(ready(b), (Texts{"zalo-" + b + " " + off}));
}

TEST_F(Accounts, StatusAndCallsOfTheZaloPage) {
  const std::string id = add();
  EXPECT_EQ(outcome(h->call("zalo_status", {{"accountId", "none"}})),
            ok(R"({"loggedIn":false,"windowOpen":false})"));

  json::Value answer = {{"url", "https://x/"}, {"loggedIn", true}, {"host", "chat"}};
  page(id, [&](const PageCall& c, Respond r) {
    if (c.method == "status") return r(true, answer);
    r(false, "Error: unknown method " + c.method);
  });
  EXPECT_EQ(outcome(h->call("zalo_status", {{"accountId", id}})),
            ok(R"({"host":"chat","loggedIn":true,"url":"https://x/","windowOpen":true})"));
  answer = "odd";
  EXPECT_EQ(outcome(h->call("zalo_status", {{"accountId", id}})), ok("\"odd\""));

  h->shell.fail_eval("zalo-" + id, "gone");
  EXPECT_EQ(outcome(h->call("zalo_status", {{"accountId", id}})),
            ok(R"({"error":"eval failed: gone","loggedIn":false,"windowOpen":true})"));

  // A page that could not load is not asked: it stays not connected until it loads.
  h->shell.fail_eval("zalo-" + id, std::nullopt);
  h->shell.set_load_error("zalo-" + id, "Could not connect: Connection refused");
  h->shell.clear_records();
  EXPECT_EQ(outcome(h->call("zalo_status", {{"accountId", id}})),
            ok(R"({"error":"Không kết nối được Zalo: Could not connect: Connection refused",)"
               R"("loadFailed":true,"loggedIn":false,"windowOpen":true})"));
  EXPECT_TRUE(h->shell.evals().empty());
  h->shell.set_load_error("zalo-" + id, std::nullopt);
  EXPECT_EQ(outcome(h->call("zalo_status", {{"accountId", id}})), ok("\"odd\""));
}

TEST_F(Accounts, WaitReadyPollsUntilLoggedInOrGivesUp) {
  const std::string id = add();
  json::Value status;
  int polls = 0;
  page(id, [&](const PageCall&, Respond r) {
    ++polls;
    r(true, status);
  });
  status = {{"loggedIn", true}, {"host", chat_host()}};
  EXPECT_TRUE(wait_ready(h->app, *h->state, id));
  EXPECT_EQ(polls, 1);

  status = {{"loggedIn", false}, {"host", login_host()}};
  EXPECT_EQ(wait_ready(h->app, *h->state, id).error().text, kQrPageText);

  polls = 0;
  status = {
      {"loggedIn", false}, {"host", chat_host()}, {"readyState", "complete"}, {"title", "Zalo"}};
  auto slow = wait_ready(h->app, *h->state, id);
  EXPECT_EQ(polls, 60);  // one poll a second for 60 s
  EXPECT_EQ(slow.error().text,
            "Cửa sổ Zalo không sẵn sàng sau 60s (trang " + chat_host() +
                " (complete), tiêu đề \"Zalo\", chưa thấy khung chat). Nếu Zalo đang tải, thử lại "
                "sau; nếu không, bấm 'Mở cửa sổ Zalo' hoặc tải lại trang Zalo.");

  h->shell.fail_eval("zalo-" + id, "gone");
  EXPECT_EQ(wait_ready(h->app, *h->state, id)
                .error()
                .text.find("(bridge không trả lời: eval failed: gone)"),
            std::string("Cửa sổ Zalo không sẵn sàng sau 60s ").size());

  // A script dialog waiting for the user: the page is not asked, and the text says why it did not
  // answer; answered within the minute, the wait goes on as usual.
  h->shell.fail_eval("zalo-" + id, std::nullopt);
  h->shell.set_script_dialog("zalo-" + id, true);
  polls = 0;
  EXPECT_EQ(wait_ready(h->app, *h->state, id).error().text,
            "Cửa sổ Zalo không sẵn sàng sau 60s (trang Zalo đang mở một hộp thoại chờ bạn trả "
            "lời). Hãy trả lời hộp thoại đó trong cửa sổ Zalo.");
  EXPECT_EQ(polls, 0);
  const auto dialog_from = fake_now;
  h->app.clock.sleep = [&](std::chrono::milliseconds d) {
    fake_now += d;
    if (fake_now - dialog_from >= std::chrono::seconds(10)) {
      h->shell.set_script_dialog("zalo-" + id, false);
    }
  };
  status = {{"loggedIn", true}};
  EXPECT_TRUE(wait_ready(h->app, *h->state, id));
  EXPECT_EQ(polls, 1);
  h->app.clock.sleep = [this](std::chrono::milliseconds d) { fake_now += d; };

  // A closed web view is opened again first.
  close_zalo_window(h->app, id);
  status = {{"loggedIn", true}};
  EXPECT_TRUE(wait_ready(h->app, *h->state, id));
  EXPECT_TRUE(h->shell.webview("zalo-" + id));
}

TEST_F(Accounts, StatusEventsRecordTheLoginState) {
  const std::string id = add();
  page(id, [](const PageCall&, Respond) {});
  // Contacts count as synced already, so the login starts no sync against this silent page.
  ASSERT_TRUE(settings::kv_set(h->state->lock_db(), "contacts_synced:" + id, "1"));
  h->shell.clear_records();
  auto report = [&](json::Value payload) {
    h->shell.page_emit("zalo-" + id, "status", std::move(payload));
    h->shell.flush();
    h->app.wait_idle();  // page calls run on their own thread
    h->shell.flush();
  };
  report({{"loggedIn", false}, {"host", chat_host()}});  // neither state: nothing stored
  EXPECT_EQ(call("list_accounts", json::Value::object())[0]["status"], "new");
  report({{"loggedIn", true}, {"host", chat_host()}, {"zaloName", "Lan"}, {"zaloAvatar", nullptr}});
  report({{"loggedIn", true}, {"host", chat_host()}});
  auto account = call("list_accounts", json::Value::object())[0];
  EXPECT_EQ(account["status"], "logged_in");
  EXPECT_EQ(account["zaloName"], "Lan");
  EXPECT_TRUE(account["lastSeen"].is_number_integer());
  EXPECT_EQ(h->shell.events_named("accounts-changed").size(), 1u);
  report({{"loggedIn", "true"}, {"host", login_host()}});
  EXPECT_EQ(call("list_accounts", json::Value::object())[0]["status"], "logged_out");
  EXPECT_EQ(h->shell.events_named("accounts-changed").size(), 2u);
  EXPECT_EQ(h->shell.events_named("bridge-event").size(), 4u);  // every report is forwarded
}

TEST_F(Accounts, RepeatedReportsWriteOnlyWhatChangedOrAgedAMinute) {
  const std::string id = add();
  page(id, [](const PageCall&, Respond) {});
  ASSERT_TRUE(settings::kv_set(h->state->lock_db(), "contacts_synced:" + id, "1"));
  auto report = [&](json::Value payload) {
    h->shell.page_emit("zalo-" + id, "status", std::move(payload));
    h->shell.flush();
    h->app.wait_idle();
    h->shell.flush();
  };
  const json::Value signed_in = {{"loggedIn", true},
                                 {"host", chat_host()},
                                 {"zaloName", "Lan"},
                                 {"zaloAvatar", "https://a/1"}};
  report(signed_in);
  const auto changes = h->shell.events_named("accounts-changed").size();
  auto set_last_seen = [&](std::int64_t t) {
    auto st = db::Stmt::prepare(h->state->lock_db(), "UPDATE accounts SET last_seen = ?1").value();
    st.bind_int(1, t);
    ASSERT_TRUE(st.run());
  };
  struct Case {
    const char* what;
    std::int64_t age;  // of the stored last_seen, in seconds (negative: ahead of now)
    json::Value payload;
    bool written;
  };
  json::Value renamed = signed_in;
  renamed["zaloName"] = "Lan Anh";
  json::Value new_avatar = signed_in;
  new_avatar["zaloAvatar"] = "https://a/2";
  const Case cases[] = {
      {"the same report", 10, signed_in, false},
      {"a report without name or avatar", 50, {{"loggedIn", true}, {"host", chat_host()}}, false},
      {"another Zalo name", 10, renamed, true},
      {"another avatar", 10, new_avatar, true},
      {"last_seen a minute old", 60, new_avatar, true},
      {"last_seen ahead of the clock", -3600, new_avatar, true},
      {"signed out", 10, {{"loggedIn", false}, {"host", login_host()}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t marker = timeutil::now_ts() - c.age;
    set_last_seen(marker);
    report(c.payload);
    const auto row = db::select_account(h->state->lock_db(), id).value().value();
    if (c.written) {
      EXPECT_GE(row.last_seen.value(), timeutil::now_ts() - 5);
      EXPECT_LE(row.last_seen.value(), timeutil::now_ts());
    } else {
      EXPECT_EQ(row.last_seen, marker);
    }
  }
  const auto row = db::select_account(h->state->lock_db(), id).value().value();
  EXPECT_EQ(row.status, "logged_out");
  EXPECT_EQ(row.zalo_name, "Lan");
  EXPECT_EQ(row.avatar, "https://a/2");
  // Only signing out changed the status.
  EXPECT_EQ(h->shell.events_named("accounts-changed").size(), changes + 1);
}

TEST_F(Accounts, ConversationBarEvents) {
  const std::string id = add();
  std::vector<PageCall> fills;
  std::mutex mu;
  page(id, [&](const PageCall& c, Respond r) {
    std::lock_guard lock(mu);
    fills.push_back(c);
    r(true, {{"ok", true}});
  });
  auto emit = [&](const std::string& kind, json::Value payload) {
    h->shell.page_emit("zalo-" + id, kind, std::move(payload));
    h->shell.flush();
    h->shell.flush();
    h->app.wait_idle();
    h->shell.flush();
  };
  auto toasts = [&] {
    std::vector<json::Value> out;
    const std::string head = "window.__qx && window.__qx.toast(";
    for (const auto& e : h->shell.evals()) {
      if (e.script.rfind(head, 0) != 0) continue;
      out.push_back(
          json::parse(e.script.substr(head.size(), e.script.size() - head.size() - 2)).value());
    }
    return out;
  };
  auto toast = [](const char* text, bool ok, bool clear) {
    return json::Value{{"text", text}, {"ok", ok}, {"clearComposer", clear}};
  };

  // 2026-12-16 17:00:00 UTC is 00:00 on 17/12 at UTC+7.
  for (json::Value run_at : {json::Value(0), json::Value(-5), json::Value(1.5), json::Value("9")}) {
    emit("schedule", {{"id", "u1"}, {"name", "Lan"}, {"text", "chào"}, {"runAt", run_at}});
  }
  emit("schedule", {{"id", "u1"}, {"name", "Lan"}, {"text", " \u3000 "}, {"runAt", 1797440400}});
  // Times that no date can show are refused, never stored.
  for (json::Value run_at :
       {json::Value(std::int64_t{9223372036854775000}), json::Value(timeutil::kShownLimitSecs + 1),
        json::Value(std::uint64_t{18446744073709551615u})}) {
    emit("schedule", {{"id", "u1"}, {"name", "Lan"}, {"text", "chào"}, {"runAt", run_at}});
  }
  emit("schedule", {{"id", "u1"}, {"name", "Lan"}, {"text", "chào"}, {"runAt", 1797440400}});
  auto shown = toasts();
  ASSERT_EQ(shown.size(), 9u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(shown[i], toast("Thiếu hội thoại, nội dung hoặc giờ gửi", false, false));
  }
  const std::string refused = "Không lên lịch được: " + std::string(jobs::kRunTimeOutOfRangeText);
  for (int i = 5; i < 8; ++i) EXPECT_EQ(shown[i], toast(refused.c_str(), false, false));
  EXPECT_EQ(shown[8],
            toast("Đã lên lịch gửi cho Lan lúc 00:00 17/12 (xem tab Lịch gửi)", true, true));
  auto batches = call("list_batches", json::Value::object());
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0]["name"], "Gửi sau: Lan");
  EXPECT_EQ(batches[0]["total"], 1);

  h->shell.clear_records();
  emit("note-save", {{"id", "u1"}, {"name", "Lan"}, {"text", "ghi chú"}});
  emit("note-save", {{"id", "u1"}, {"name", "Lan"}, {"text", "  "}});
  emit("autoreply-set",
       {{"id", "u1"}, {"name", "Lan"}, {"mode", "on"}, {"source", "rule"}, {"refId", "r1"}});
  emit("autoreply-set", {{"id", "u1"}, {"name", "Lan"}, {"mode", "default"}});
  EXPECT_EQ(toasts(),
            (std::vector<json::Value>{toast("Đã bật tự trả lời riêng cho Lan", true, false),
                                      toast("Lan: theo luật chung", true, false)}));
  EXPECT_EQ(h->shell.events_named("thread-autoreply").size(), 2u);
  EXPECT_TRUE(h->shell.events_named("bridge-event").empty());  // these are never forwarded
  {
    auto db = h->state->lock_db();
    EXPECT_FALSE(db::select_thread_note(db, id, "u1").value());
    EXPECT_FALSE(db::select_thread_autoreply(db, id, "u1").value());
  }

  // A quick reply renders the template for the conversation and fills the composer.
  std::string template_id;
  {
    auto db = h->state->lock_db();
    records::Template t;
    t.id = "t1";
    t.account_id = id;
    t.name = "x";
    t.text = "Chào {name}!";
    ASSERT_TRUE(db::upsert_template(db, t));
  }
  emit("quick-reply", {{"id", "t1"}, {"thread", "Lan"}});
  emit("quick-reply", {{"id", "missing"}, {"thread", "Lan"}});
  std::lock_guard lock(mu);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].method, "fillComposer");
  EXPECT_EQ(fills[0].params, (json::Value{{"text", "Chào Lan!"}}));
  EXPECT_EQ(h->shell.events_named("bridge-event").size(), 2u);  // both are forwarded
}

TEST_F(Accounts, OverviewOfAnAccount) {
  const std::string id = add();
  auto empty = call("account_overview", {{"accountId", id}});
  EXPECT_EQ(json::dump(empty),
            R"({"batchesActive":0,"dailyCap":0,"doneTotal":0,"failed7d":0,"friends":0,"groups":0,)"
            R"("lastSentAt":null,"nextRunAt":null,"paused":false,"pending":0,"pinned":0,)"
            R"("quietNow":false,"running":0,"sentToday":0,"syncedAt":null,"unread":0})");
  {
    auto db = h->state->lock_db();
    ASSERT_TRUE(settings::kv_set(db, "contacts_synced:" + id, "+1700000000"));
  }
  EXPECT_EQ(call("account_overview", {{"accountId", id}})["syncedAt"], 1700000000);

  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"1700000000", 1700000000},
      {"+5", 5},
      {"-5", -5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {" 5", std::nullopt},
      {"5.0", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"1e3", std::nullopt}};
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_synced_at(text), expected);
  }
}

TEST_F(Accounts, HiddenPinIsNoneWhenBlank) {
  const std::string id = add();
  auto settings_with = [&](const std::string& pin) {
    auto s = settings::account_settings_default();
    s.hidden_pin = pin;
    auto db = h->state->lock_db();
    ASSERT_TRUE(settings::save_account_settings_kv(db, id, s));
  };
  auto pin = [&] {
    auto db = h->state->lock_db();
    return account_hidden_pin(db, id);
  };
  EXPECT_EQ(pin(), std::nullopt);
  settings_with("  ");
  EXPECT_EQ(pin(), std::nullopt);
  settings_with("1234");
  EXPECT_EQ(pin(), "1234");
}

}  // namespace
}  // namespace torvane::accounts
