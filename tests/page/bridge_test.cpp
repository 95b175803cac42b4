#include "page/bridge.h"

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/ids.h"
#include "base/log.h"
#include "build_config.h"
#include "platform/headless/test_app.h"

namespace torvane::bridge {
namespace {

using platform::headless::err;
using platform::headless::HeadlessApp;
using platform::headless::ok;
using platform::headless::outcome;
using platform::headless::PageCall;
using platform::headless::Respond;

// Catches what a module logs while it lives.
struct LogCapture {
  explicit LogCapture(std::string_view module)
      : logger(log::get(module)), sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    logger->sinks().push_back(sink);
  }
  ~LogCapture() { logger->sinks().pop_back(); }
  std::vector<std::string> lines() { return sink->last_formatted(); }
  bool contains(std::string_view text) {
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
};

// An application with account A's web view open and a scripted page in it.
struct Bridge : ::testing::Test {
  HeadlessApp h;
  std::mutex mu;
  std::vector<PageCall> calls;
  std::vector<Respond> held;  // answers a test sends later

  void open_page(std::function<void(const PageCall&, Respond)> script) {
    platform::WebViewSpec spec;
    spec.label = "zalo-A";
    ASSERT_TRUE(h.shell.add_webview(spec));
    h.shell.attach_page("zalo-A", [this, script](const PageCall& c, Respond r) {
      {
        std::lock_guard lock(mu);
        calls.push_back(c);
      }
      script(c, std::move(r));
    });
  }
  void hold_answers() {
    open_page([this](const PageCall&, Respond r) {
      std::lock_guard lock(mu);
      held.push_back(std::move(r));
    });
  }
  std::string zalo_call(json::Value args) {
    args["accountId"] = "A";
    return outcome(h.call("zalo_call", std::move(args)));
  }
  std::size_t held_count() {
    std::lock_guard lock(mu);
    return held.size();
  }
  std::size_t pending() {
    std::lock_guard lock(h.state->pending_mutex);
    return h.state->pending_calls.size();
  }
};

TEST_F(Bridge, PageAnswersReachTheCallUnchangedOrAsErrorText) {
  struct Case {
    const char* name;
    bool ok;
    json::Value data;
    std::string expected;
  };
  const Case cases[] = {
      {"result", true, json::Value{{"b", 1}, {"a", "x"}}, ok(R"({"a":"x","b":1})")},
      {"null result", true, nullptr, ok("null")},
      {"string error", false, "Error: Không mở được\n at f", err("Error: Không mở được\n at f")},
      {"object error", false, json::Value{{"code", 7}, {"why", "x\"y"}},
       err(R"({"code":7,"why":"x\"y"})")},
      {"null error", false, nullptr, err("null")},
  };
  std::optional<Case> current;
  open_page([&](const PageCall&, Respond r) { r(current->ok, current->data); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = c;
    EXPECT_EQ(zalo_call({{"method", "m"}}), c.expected);
  }
  EXPECT_EQ(pending(), 0u);
}

TEST_F(Bridge, MethodNamesAndParamsReachThePageIntact) {
  open_page([](const PageCall& c, Respond r) { r(true, json::Value{{"method", c.method}}); });
  const std::string method = "we\"ird\\name\u2028</script>";
  auto answer =
      h.call("zalo_call", {{"accountId", "A"}, {"method", method}, {"params", {{"k", "a\"b\\c"}}}});
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(json::parse(*answer)->at("method"), method);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].params, (json::Value{{"k", "a\"b\\c"}}));
  EXPECT_EQ(calls[0].id.size(), 36u);

  // Without params the page gets null.
  EXPECT_EQ(zalo_call({{"method", "ping"}}), ok(R"({"method":"ping"})"));
  EXPECT_TRUE(calls.back().params.is_null());

  // The script's text itself: the id is a JSON string too.
  EXPECT_EQ(call_script("i\"d\\", "m", json::Value{{"a", 1}}),
            "(function(){ if(!window.__qx){ return; } window.__qx.__handle(\"i\\\"d\\\\\", \"m\", "
            "{\"a\":1}); })();");
}

TEST_F(Bridge, UnknownMethodFailsWithThePagesText) {
  open_page([](const PageCall& c, Respond r) {
    if (c.method == "ping") return r(true, "pong");
    r(false, "Error: unknown method " + c.method + "\n__handle@...");
  });
  EXPECT_EQ(zalo_call({{"method", "ping"}}), ok("\"pong\""));
  EXPECT_EQ(zalo_call({{"method", "nope"}}).rfind("err Error: unknown method nope\n", 0), 0u);
}

TEST_F(Bridge, TimeoutGivesWholeSecondsAndALateAnswerIsOnlyLogged) {
  LogCapture log("accounts");
  hold_answers();
  auto start = std::chrono::steady_clock::now();
  auto answer = zalo_call({{"method", "status"}, {"timeoutMs", 500}});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(answer, err("Bridge không trả lời sau 0s (method status). Trang Zalo có thể chưa tải "
                        "xong hoặc chưa đăng nhập."));
  EXPECT_EQ(pending(), 0u);

  ASSERT_EQ(held.size(), 1u);
  held[0](true, "late");
  h.shell.flush();
  h.app.wait_idle();  // page calls run on their own thread
  EXPECT_TRUE(log.contains("bridge_result for unknown id " + calls[0].id));

  EXPECT_EQ(timeout_text(2500, "m").rfind("Bridge không trả lời sau 2s (method m).", 0), 0u);
  EXPECT_EQ(timeout_text(15000, "m").rfind("Bridge không trả lời sau 15s (method m).", 0), 0u);
}

TEST_F(Bridge, SecondAnswerForOneIdIsDroppedWithTheWarning) {
  LogCapture log("accounts");
  open_page([](const PageCall&, Respond r) {
    r(true, "first");
    r(true, "second");
  });
  EXPECT_EQ(zalo_call({{"method", "m"}}), ok("\"first\""));
  h.shell.flush();
  h.app.wait_idle();  // page calls run on their own thread
  h.shell.flush();    // the second answer goes through the channel after the first
  EXPECT_TRUE(log.contains("bridge_result for unknown id " + calls[0].id));
}

TEST_F(Bridge, OnlyTheCalledWebViewAnswersItsCall) {
  LogCapture log("accounts");
  hold_answers();
  platform::WebViewSpec other;
  other.label = "zalo-B";
  ASSERT_TRUE(h.shell.add_webview(other));
  auto waiting = std::async(std::launch::async, [&] { return zalo_call({{"method", "status"}}); });
  // The call is pending before its evaluation reaches the page: wait for both.
  auto reached_page = [&] {
    std::lock_guard lock(mu);
    return !calls.empty();
  };
  while (pending() == 0 || !reached_page()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string id;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(calls.size(), 1u);
    id = calls[0].id;
  }

  // Another account's page answers with the call's id: the answer is dropped, the call waits.
  auto forged = h.call(
      platform::Caller{"main", "zalo-B", std::string(build::kZaloChatOrigin) + "/"},
      "bridge_result", commands::Body{{{"id", id}, {"ok", true}, {"data", "forged"}}, false});
  EXPECT_EQ(outcome(forged), ok("null"));
  EXPECT_EQ(pending(), 1u);
  EXPECT_TRUE(log.contains("bridge_result for unknown id " + id));

  // The called page's own answer still reaches the call.
  Respond respond;
  {
    std::lock_guard lock(mu);
    respond = held.at(0);
  }
  respond(true, "mine");
  EXPECT_EQ(waiting.get(), ok("\"mine\""));
}

// An answer for no call is logged with the page's id made safe: one line, bounded.
TEST_F(Bridge, AnAnswerForNoCallLogsItsIdAsOneBoundedLine) {
  LogCapture log("accounts");
  open_page([](const PageCall&, Respond) {});
  const platform::Caller page{"main", "zalo-A", std::string(build::kZaloChatOrigin) + "/"};
  const std::string forged = "x\n2024-01-01T00:00:00.000 error tor_vane_lib: forged";
  for (const std::string& id : {forged, std::string(5'000'000, 'y')}) {
    auto answered = h.call(page, "bridge_result",
                           commands::Body{{{"id", id}, {"ok", true}, {"data", 1}}, false});
    EXPECT_EQ(outcome(answered), ok("null"));
  }
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (std::string_view line : lines) {
    if (line.ends_with('\n')) line.remove_suffix(1);  // the formatter's own end of line
    EXPECT_EQ(line.find_first_of("\r\n"), std::string_view::npos) << line;
    EXPECT_LT(line.size(), 500u);
  }
  EXPECT_NE(lines[0].find("unknown id x\\n2024-01-01T00:00:00.000 error tor_vane_lib: forged"),
            std::string::npos);
  EXPECT_NE(lines[1].find("…(5000000 bytes)"), std::string::npos);
}

TEST(CallIds, AreVersion4UuidsFromTheSystemsCryptographicSource) {
  const std::string id = ids::new_uuid();
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  // A generator whose state lives in the process repeats its draws in a forked child; the
  // system's source does not.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string drawn = ids::new_uuid();
    ::_exit(::write(fds[1], drawn.data(), drawn.size()) == 36 ? 0 : 1);
  }
  ::close(fds[1]);
  const std::string mine = ids::new_uuid();
  char theirs[36];
  EXPECT_EQ(::read(fds[0], theirs, sizeof theirs), 36);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_NE(mine, std::string(theirs, sizeof theirs));
}

TEST_F(Bridge, FailuresBeforeThePage) {
  // No web view.
  EXPECT_EQ(zalo_call({{"method", "ping"}}), err(kNoWindowText));

  // The web view refuses the script: the pending entry goes.
  hold_answers();
  h.shell.fail_eval("zalo-A", "web process gone");
  EXPECT_EQ(zalo_call({{"method", "ping"}}), err("eval failed: web process gone"));
  EXPECT_EQ(pending(), 0u);
  h.shell.fail_eval("zalo-A", std::nullopt);

  // The sender vanishes without an answer.
  auto waiting = std::async(std::launch::async, [&] { return zalo_call({{"method", "ping"}}); });
  while (pending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    std::lock_guard lock(h.state->pending_mutex);
    h.state->pending_calls.clear();
  }
  EXPECT_EQ(waiting.get(), err(kChannelClosedText));
}

// A task's page call that timed out stops the page before it returns: the page confirms, or it is
// reloaded. A call that got its answer, or failed for another reason, leaves the page alone. A
// page that did not answer while a script dialog of it waited for the user says so.
TEST_F(Bridge, TaskCallThatTimedOutStopsThePageBeforeReturning) {
  struct Case {
    const char* name;
    std::optional<bool> task_ok;  // the task's answer; none: it never answers
    json::Value stop_answer;      // what cancelTask answers
    std::vector<std::string> methods;
    bool reloaded;
    bool dialog = false;
  };
  const Case cases[] = {
      {"answered", true, nullptr, {"sendMessage"}, false},
      {"page error", false, nullptr, {"sendMessage"}, false},
      {"stopped", std::nullopt, true, {"sendMessage", "cancelTask"}, false},
      {"still running", std::nullopt, false, {"sendMessage", "cancelTask"}, true},
      {"held by a dialog", std::nullopt, true, {"sendMessage", "cancelTask"}, false, true},
  };
  const Case* current = nullptr;
  open_page([&](const PageCall& c, Respond r) {
    if (c.method == "cancelTask") return r(true, current->stop_answer);
    if (current->task_ok) r(*current->task_ok, "x");
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    calls.clear();
    h.shell.clear_records();
    h.shell.set_script_dialog("zalo-A", c.dialog);
    auto reply = task_call(h.app, *h.state, "A", "sendMessage", json::Value{{"text", "x"}}, 100);
    EXPECT_EQ(reply.has_value(), c.task_ok.value_or(false));
    if (!c.task_ok) {
      EXPECT_EQ(reply.error().text, c.dialog ? dialog_timeout_text(100, "sendMessage")
                                             : timeout_text(100, "sendMessage"));
    }
    std::vector<std::string> methods;
    for (const auto& call : calls) methods.push_back(call.method);
    EXPECT_EQ(methods, c.methods);
    if (methods.size() == 2) {
      EXPECT_EQ(calls[1].params, (json::Value{{"wait", true}}));
    }
    bool reloaded = false;
    for (const auto& e : h.shell.evals()) reloaded |= e.script == "location.reload();";
    EXPECT_EQ(reloaded, c.reloaded);
  }
}

// A crashed web process fails the calls waiting on its view at once, not at their deadlines;
// calls to other views go on waiting.
TEST_F(Bridge, CallsOfACrashedViewFailAtOnce) {
  hold_answers();
  platform::WebViewSpec other;
  other.label = "zalo-B";
  ASSERT_TRUE(h.shell.add_webview(other));
  h.shell.attach_page("zalo-B", [this](const PageCall&, Respond r) {
    std::lock_guard lock(mu);
    held.push_back(std::move(r));
  });
  auto on_a = std::async(std::launch::async, [&] {
    return zalo_call({{"method", "sendMessage"}, {"timeoutMs", 60000}});
  });
  auto on_b = std::async(std::launch::async, [&] {
    return outcome(h.call("zalo_call", {{"accountId", "B"}, {"method", "ping"}}));
  });
  // Both calls are pending and both pages hold them (a call is pending before it reaches its page).
  while (pending() < 2 || held_count() < 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fail_calls_of(*h.state, "zalo-A", kWebProcessGoneText), 1u);
  EXPECT_EQ(on_a.get(), err(kWebProcessGoneText));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(pending(), 1u);

  std::vector<Respond> answers;
  {
    std::lock_guard lock(mu);
    answers = held;
  }
  for (auto& r : answers) r(true, "pong");
  EXPECT_EQ(on_b.get(), ok("\"pong\""));
  EXPECT_EQ(fail_calls_of(*h.state, "zalo-A", kWebProcessGoneText), 0u);
}

TEST(BridgeEvents, ForwardedAsBridgeEventOnlyFromZaloViews) {
  HeadlessApp h;
  platform::WebViewSpec spec;
  spec.label = "zalo-A";
  ASSERT_TRUE(h.shell.add_webview(spec));
  h.shell.attach_page("zalo-A", [](const PageCall&, Respond) {});

  h.shell.page_emit("zalo-A", "members-progress", {{"phase", "ids"}, {"done", 5}});
  h.shell.page_emit("zalo-A", "no-such-kind", nullptr);
  h.shell.page_emit("zalo-A", "export", {{"id", "g123"}, {"name", "Nhóm \"A\""}});
  h.shell.page_emit("zalo-A", "export", {{"id", ""}, {"name", "x"}});
  h.shell.flush();
  h.app.wait_idle();  // page calls run on their own thread
  h.shell.flush();

  auto forwarded = h.shell.events_named("bridge-event");
  ASSERT_EQ(forwarded.size(), 2u);
  auto first = json::parse(forwarded[0].payload_json).value();
  EXPECT_EQ(first["accountId"], "A");
  EXPECT_EQ(first["kind"], "members-progress");
  EXPECT_EQ(first["payload"], (json::Value{{"phase", "ids"}, {"done", 5}}));
  EXPECT_TRUE(first["t"].is_number_integer());
  EXPECT_TRUE(json::parse(forwarded[1].payload_json)->at("payload").is_null());

  auto exports = h.shell.events_named("zalo-export");
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_EQ(exports[0].payload_json, R"({"accountId":"A","name":"Nhóm \"A\"","targetId":"g123"})");
  bool toasted = false;
  for (const auto& e : h.shell.evals()) {
    toasted |=
        e.script ==
        R"(window.__qx && window.__qx.toast({"clearComposer":false,"ok":false,"text":"Không xác định được hội thoại"});)";
  }
  EXPECT_TRUE(toasted);

  // The interface's own view is not a page: the rules refuse it before any body runs.
  auto refused = h.call(commands::interface_caller(), "bridge_event",
                        commands::Body{{{"kind", "status"}, {"payload", nullptr}}, false});
  EXPECT_EQ(outcome(refused), err("Command bridge_event not allowed by ACL"));
}

TEST(BusyHook, ReportsToTheInterfaceAndThePage) {
  HeadlessApp h;
  platform::WebViewSpec spec;
  spec.label = "zalo-A";
  ASSERT_TRUE(h.shell.add_webview(spec));
  notify_window_busy(h.app, "A", true, "Đang gửi \"tin\"");
  notify_window_busy(h.app, "B", false, "");  // no web view: the interface still hears it
  auto busy = h.shell.events_named("window-busy");
  ASSERT_EQ(busy.size(), 2u);
  EXPECT_EQ(busy[0].payload_json, R"({"accountId":"A","busy":true,"note":"Đang gửi \"tin\""})");
  EXPECT_EQ(busy[1].payload_json, R"({"accountId":"B","busy":false,"note":""})");
  auto evals = h.shell.evals();
  ASSERT_EQ(evals.size(), 1u);
  EXPECT_EQ(evals[0].script,
            R"(window.__qx && window.__qx.setBusy({"busy":true,"note":"Đang gửi \"tin\""});)");
}

}  // namespace
}  // namespace torvane::bridge
