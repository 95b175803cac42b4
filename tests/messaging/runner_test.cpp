#include "messaging/runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/timeutil.h"
#include "messaging/jobs.h"
#include "messaging/scheduler.h"
#include "page/bridge.h"
#include "platform/headless/test_app.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/store_accounts.h"

namespace torvane::runner {
namespace {

using platform::headless::HeadlessApp;
using platform::headless::PageCall;
using platform::headless::Respond;

TEST(Runner, RetryOrFinalByErrorText) {
  const auto fixed = [](std::int64_t lo, std::int64_t) { return lo + 7; };
  struct Case {
    const char* name;
    std::int64_t attempts;
    std::string error;
    bool retry;
  };
  const Case cases[] = {
      {"ordinary failure", 0, "Error: lỗi mạng\n    at sendMessage", true},
      {"second failure", 1, "lỗi mạng", true},
      {"third failure is final", 2, "lỗi mạng", false},
      {"phrase anywhere", 0, "Error: có người tên này trong nhóm nhưng ID không khớp\n at x",
       false},
      {"phrases are case-sensitive", 0, "Trong nhóm", true},
      {"account removed", 0, std::string(kAccountGoneText), false},
      {"bridge time-out", 0, bridge::timeout_text(120000, "sendMessage"), false},
      {"QR page", 0, "Tài khoản chưa đăng nhập (đang ở trang QR)", false},
      {"readiness without chat frame", 0,
       "Cửa sổ Zalo không sẵn sàng sau 60s (trang chat.zalo.me (complete), tiêu đề \"Zalo\", "
       "chưa thấy khung chat).",
       true},
      {"unreadable image", 0, "đọc ảnh /tmp/a.png: Permission denied", true},
      {"image gone", 0, "Không tìm thấy ảnh: /tmp/a.png", false},
      {"images too large", 0, std::string(kImagesTooLargeText), false},
      {"phone without Zalo", 1,
       "không tìm thấy tài khoản Zalo cho số 0912345678 (không có Zalo, hoặc Zalo đã chặn tìm "
       "theo số hôm nay)",
       false},
      // A page call that ran out of time may have sent the message: final, a dialog open or not.
      {"page call held by a script dialog", 0, bridge::dialog_timeout_text(120000, "sendMessage"),
       false},
      {"group page call held by a script dialog", 1,
       bridge::dialog_timeout_text(240000, "sendMessage"), false},
      // The readiness wait sent nothing: retried, within the attempts.
      {"readiness while a script dialog waits", 0,
       "Cửa sổ Zalo không sẵn sàng sau 60s (" + std::string(bridge::kDialogWaitsText) + ").", true},
      {"readiness whose status call a dialog held", 1,
       "Cửa sổ Zalo không sẵn sàng sau 60s (bridge không trả lời: " +
           bridge::dialog_timeout_text(3000, "status") + ").",
       true},
      {"readiness with a dialog, attempts used up", 2,
       "Cửa sổ Zalo không sẵn sàng sau 60s (" + std::string(bridge::kDialogWaitsText) + ").",
       false},
      {"images went out, text did not", 0,
       "Error: đã gửi ảnh nhưng không thấy tin chữ mới trong hội thoại (có thể chưa gửi được)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decide_retry(c.attempts, c.error, 1000, fixed);
    EXPECT_EQ(d.retry, c.retry);
    if (c.retry) {
      EXPECT_EQ(d.run_at, 1067);
    }
  }
  std::int64_t lo = 0, hi = 0;
  decide_retry(0, "x", 0, [&](std::int64_t a, std::int64_t b) {
    lo = a;
    hi = b;
    return a;
  });
  EXPECT_EQ(lo, 60);
  EXPECT_EQ(hi, 120);
}

TEST(Runner, TemplateMarkupAndImageNames) {
  EXPECT_TRUE(has_template_markup("Chào {name}"));
  EXPECT_TRUE(has_template_markup("} then {"));
  EXPECT_FALSE(has_template_markup("{ only open"));
  const std::pair<const char*, const char*> mimes[] = {
      {"/a/b.JPG", "image/jpeg"}, {"x.jpeg", "image/jpeg"}, {"x.Png", "image/png"},
      {"x.gif", "image/gif"},     {"x.WEBP", "image/webp"}, {"x.bmp", "image/bmp"},
      {"x.tiff", "image/png"},    {"noext", "image/png"},   {"/a.b/c", "image/png"},
  };
  for (const auto& [path, mime] : mimes) {
    SCOPED_TRACE(path);
    EXPECT_EQ(image_mime(path), mime);
  }
  EXPECT_EQ(image_name("/home/u/Ảnh Tết.JPG"), "Ảnh Tết.JPG");
  EXPECT_EQ(image_name("/"), "photo");
  EXPECT_EQ(image_name(""), "photo");
}

struct TempDir {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      fmt::format("runner-test-{}-{}", ::getpid(), reinterpret_cast<std::uintptr_t>(this));
  TempDir() { std::filesystem::create_directories(path); }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name, std::uintmax_t size, const std::string& bytes = "") {
    auto p = (path / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    if (size > bytes.size()) std::filesystem::resize_file(p, size);  // sparse
    return p;
  }
};

TEST(Runner, ImagesLoadUpTo40MiBTogether) {
  TempDir dir;
  const std::string png = "\x89PNG\r\n\x1A\n";
  const std::uintmax_t half = 20 * 1024 * 1024;
  auto a = dir.file("a.jpg", half, png);
  auto b = dir.file("b.PNG", half, png);
  auto loaded = load_job_images({a, b});
  ASSERT_TRUE(loaded) << loaded.error().text;
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0]["name"], "a.jpg");
  EXPECT_EQ((*loaded)[0]["mime"], "image/jpeg");

  auto small = load_job_images({dir.file("s.webp", 0, "GIF89a")});
  ASSERT_TRUE(small);
  EXPECT_EQ((*small)[0]["b64"], "R0lGODlh");

  auto over = load_job_images({a, dir.file("c.png", half + 1, png)});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, kImagesTooLargeText);
}

TEST(Runner, ImagesChangedSinceTheBatchWasMadeAreRefused) {
  TempDir dir;
  const auto image = dir.file("real.png", 0, "\x89PNG\r\n\x1A\n");
  const auto text = dir.file("notes.txt", 0, "không phải ảnh");
  const auto link = (dir.path / "link.png").string();
  std::filesystem::create_symlink(image, link);
  ASSERT_TRUE(load_job_images({link}));
  // The link now points at a text file; a pipe or a folder took an image's place.
  std::filesystem::remove(link);
  std::filesystem::create_symlink(text, link);
  const auto pipe = (dir.path / "pipe.png").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto folder = (dir.path / "folder.png").string();
  std::filesystem::create_directory(folder);
  const auto missing = (dir.path / "gone.png").string();
  const std::pair<std::string, std::string> refused[] = {
      {link, "Không phải file ảnh (PNG, JPEG, GIF, WebP hoặc BMP): " + link},
      {pipe, fmt::format("đọc ảnh {}: {}", pipe, files::kNotRegularText)},
      {folder, "đọc ảnh " + folder + ": Is a directory"},
      {missing, "Không tìm thấy ảnh: " + missing},
      {(dir.path / "real.png" / "x.png").string(),
       "Không tìm thấy ảnh: " + (dir.path / "real.png" / "x.png").string()},
  };
  for (const auto& [path, want] : refused) {
    SCOPED_TRACE(path);
    auto loaded = load_job_images({image, path});
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text, want);
  }
}

// ---------------------------------------------------------------- against a scripted page

ConnPtr memory_db() { return ConnPtr(db::open_database(":memory:").value().release()); }

struct RunnerPage : ::testing::Test {
  HeadlessApp h{{}, memory_db()};
  AppState& state = *h.state;
  std::mutex mu;
  std::vector<PageCall> sends;
  std::vector<std::int64_t> pauses_ms;
  std::vector<bool> busy_during_pause;
  // What the page does with sendMessage.
  std::function<void(const PageCall&, Respond)> on_send = [](const PageCall&, Respond r) {
    r(true, json::Value{{"sent", true}});
  };

  void SetUp() override {
    h.app.clock.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu);
      pauses_ms.push_back(d.count());
      busy_during_pause.push_back(queue::is_window_busy(state, "A"));
    };
    add_account("A");
    platform::WebViewSpec spec;
    spec.label = "zalo-A";
    ASSERT_TRUE(h.shell.add_webview(spec));
    h.shell.attach_page("zalo-A", [this](const PageCall& c, Respond r) {
      if (c.method == "status") return r(true, json::Value{{"loggedIn", true}});
      if (c.method == "sendMessage") {
        {
          std::lock_guard lock(mu);
          sends.push_back(c);
        }
        return on_send(c, std::move(r));
      }
      r(false, "unknown method " + c.method);
    });
  }

  void add_account(const std::string& id) {
    auto conn = state.lock_db();
    records::Account a;
    a.id = id;
    a.name = id;
    a.status = "logged_in";
    a.created_at = 1;
    ASSERT_TRUE(db::insert_account(conn, a));
  }
  void sql(const std::string& text) {
    auto conn = state.lock_db();
    ASSERT_TRUE(db::exec(conn, text.c_str())) << text;
  }
  // Adds a job as add_jobs does and marks it running as the scheduler does.
  records::Job running_job(const std::string& target_id, const std::string& text,
                           std::int64_t attempts = 0) {
    jobs::AddJobsArgs args;
    args.account_id = "A";
    args.targets = {{target_id, "Lan"}};
    args.text = text;
    auto made = jobs::add_jobs(h.app, state, args);
    EXPECT_TRUE(made);
    auto job = made->front();
    sql(fmt::format("UPDATE jobs SET status = 'running', attempts = {} WHERE id = '{}'", attempts,
                    job.id));
    job.attempts = attempts;
    return job;
  }
  void run(const records::Job& job) {
    auto guard = queue::try_window(state, "A", std::string(scheduler::kBusyNote));
    ASSERT_TRUE(guard);
    run_job(h.app, state, job, std::move(*guard));
    h.shell.flush();
  }
  records::Job stored(const std::string& id) {
    auto conn = state.lock_db();
    auto rows = db::Stmt::prepare(conn,
                                  "SELECT status, attempts, run_at, error, sent_text, "
                                  "result FROM jobs WHERE id = ?1")
                    .value();
    rows.bind_text(1, id);
    records::Job j;
    if (!rows.step().value()) return j;
    j.status = rows.text(0).value();
    j.attempts = rows.integer(1).value();
    j.run_at = rows.integer(2).value();
    j.error = rows.opt_text(3).value();
    j.sent_text = rows.opt_text(4).value();
    j.result = rows.opt_text(5).value();
    return j;
  }
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& e : h.shell.events_named("headless:notify")) out.push_back(e.payload_json);
    return out;
  }
};

TEST_F(RunnerPage, ASuccessfulSendIsDoneAndPausesHoldingTheWindow) {
  auto job = running_job("u1", "Chào {name}");
  h.shell.clear_records();
  run(job);
  auto s = stored(job.id);
  EXPECT_EQ(s.status, "done");
  EXPECT_EQ(s.sent_text, "Chào Lan");
  EXPECT_EQ(s.result, R"({"sent":true})");
  EXPECT_FALSE(s.error);
  ASSERT_EQ(sends.size(), 1u);
  const auto& p = sends[0].params;
  EXPECT_EQ(p["query"], "Lan");
  EXPECT_EQ(p["targetId"], "u1");
  EXPECT_EQ(p["text"], "Chào Lan");
  EXPECT_EQ(p["images"], json::Value::array());
  EXPECT_EQ(p["hidden"], false);
  EXPECT_TRUE(p["hiddenPin"].is_null());
  EXPECT_TRUE(p["phone"].is_null());
  ASSERT_EQ(pauses_ms.size(), 1u);
  EXPECT_GE(pauses_ms[0], 1500);
  EXPECT_LE(pauses_ms[0], 3999);
  EXPECT_TRUE(busy_during_pause[0]);
  EXPECT_FALSE(queue::is_window_busy(state, "A"));
  EXPECT_EQ(h.shell.events_named("jobs-changed").size(), 1u);

  // Without braces nothing is kept as the sent text.
  auto plain = running_job("u2", "Xin chào");
  run(plain);
  EXPECT_FALSE(stored(plain.id).sent_text);
}

TEST_F(RunnerPage, FailuresAreRetriedThenFinal) {
  on_send = [](const PageCall&, Respond r) { r(false, "Error: lỗi mạng\n    at send"); };
  auto job = running_job("u1", "Chào");
  const auto before = timeutil::now_ts();
  run(job);
  auto first = stored(job.id);
  EXPECT_EQ(first.status, "pending");
  EXPECT_EQ(first.attempts, 1);
  EXPECT_EQ(first.error, "Error: lỗi mạng\n    at send");
  EXPECT_GE(first.run_at, before + 60);
  EXPECT_LE(first.run_at, timeutil::now_ts() + 120);
  EXPECT_TRUE(notices().empty());

  auto last = running_job("u2", "Chào", 2);
  run(last);
  EXPECT_EQ(stored(last.id).status, "failed");
  EXPECT_EQ(stored(last.id).attempts, 3);
  EXPECT_EQ(notices(), std::vector<std::string>{
                           json::dump(json::Value{{"title", "Torvane: gửi tin lỗi"},
                                                  {"body", "Lan: Error: lỗi mạng\n    at send"}})});
}

// A script dialog that holds the page before the call: nothing is sent, and the job goes back to
// pending with the reason, within its attempts. One that held the page call until its deadline:
// the message may have gone, so the job fails for good, with the reason.
TEST_F(RunnerPage, AScriptDialogRetriesOnlyWhatSurelyWasNotSent) {
  auto fake_now = std::make_shared<std::chrono::steady_clock::time_point>();
  h.app.clock.now = [fake_now] { return *fake_now; };
  h.app.clock.sleep = [fake_now](std::chrono::milliseconds d) { *fake_now += d; };
  struct Case {
    const char* name;
    bool before_the_call;  // else it opens once the page has the message
    std::int64_t attempts;
    const char* status;
  };
  const Case cases[] = {
      {"before the call", true, 0, "pending"},
      {"before the call, last attempt", true, 2, "failed"},
      {"during the call", false, 0, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.shell.set_script_dialog("zalo-A", c.before_the_call);
    on_send = [this](const PageCall&, Respond r) {
      // What the bridge answers when the call's deadline passes with the dialog still open.
      h.shell.set_script_dialog("zalo-A", true);
      r(false, bridge::dialog_timeout_text(kSendTimeoutMs, "sendMessage"));
    };
    {
      std::lock_guard lock(mu);
      sends.clear();
    }
    auto job = running_job("u1", "Chào", c.attempts);
    run(job);
    auto row = stored(job.id);
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.attempts, c.attempts + 1);
    ASSERT_TRUE(row.error);
    EXPECT_NE(row.error->find(bridge::kDialogWaitsText), std::string::npos) << *row.error;
    std::lock_guard lock(mu);
    EXPECT_EQ(sends.size(), c.before_the_call ? 0u : 1u);
  }
}

TEST_F(RunnerPage, ACancelDuringTheAttemptStaysCancelled) {
  jobs::AddJobsArgs args;
  auto job = running_job("u1", "Chào");
  for (bool succeed : {false, true}) {
    SCOPED_TRACE(succeed);
    sql("UPDATE jobs SET status = 'running' WHERE id = '" + job.id + "'");
    on_send = [&](const PageCall&, Respond r) {
      EXPECT_TRUE(jobs::cancel_job(h.app, state, job.id));  // the user cancels mid-send
      if (succeed) {
        r(true, json::Value{{"sent", true}});
      } else {
        r(false, "lỗi mạng");
      }
    };
    run(job);
    // A failed attempt never revives the job; a send that did go out is recorded as done.
    EXPECT_EQ(stored(job.id).status, succeed ? "done" : "cancelled");
  }
}

TEST_F(RunnerPage, AJobNoLongerRunningIsNotSent) {
  // Never marked (still pending), cancelled or deleted before its page call: no send, row kept.
  const std::pair<const char*, const char*> cases[] = {
      {"pending", "UPDATE jobs SET status = 'pending' WHERE id = '{}'"},
      {"cancelled", "UPDATE jobs SET status = 'cancelled' WHERE id = '{}'"},
      {"gone", "DELETE FROM jobs WHERE id = '{}'"},
  };
  for (const auto& [status, change] : cases) {
    SCOPED_TRACE(status);
    auto job = running_job("u1", "Chào");
    sql(fmt::format(fmt::runtime(change), job.id));
    run(job);
    EXPECT_TRUE(sends.empty());
    EXPECT_EQ(stored(job.id).status, std::string(status) == "gone" ? "" : status);
    EXPECT_EQ(stored(job.id).attempts, 0);
    EXPECT_FALSE(queue::is_window_busy(state, "A"));
  }
}

TEST_F(RunnerPage, AnImageDeletedSinceTheBatchWasMadeFailsAtOnce) {
  TempDir dir;
  const auto image = dir.file("a.png", 0, "\x89PNG\r\n\x1A\n");
  jobs::AddJobsArgs args;
  args.account_id = "A";
  args.targets = {{"u1", "Lan"}};
  args.text = "Chào";
  args.images = std::vector<std::string>{image};
  auto job = jobs::add_jobs(h.app, state, args)->front();
  sql("UPDATE jobs SET status = 'running' WHERE id = '" + job.id + "'");
  std::filesystem::remove(image);
  run(job);
  const auto s = stored(job.id);
  EXPECT_EQ(s.status, "failed");
  EXPECT_EQ(s.attempts, 1);
  EXPECT_EQ(s.error, "Không tìm thấy ảnh: " + image);
  EXPECT_TRUE(sends.empty());
}

TEST_F(RunnerPage, AJobOfARemovedAccountFailsWithoutTouchingThePage) {
  jobs::AddJobsArgs args;
  args.account_id = "gone";
  args.targets = {{"u1", "Lan"}};
  args.text = "x";
  auto job = jobs::add_jobs(h.app, state, args)->front();
  sql("UPDATE jobs SET status = 'running' WHERE id = '" + job.id + "'");
  auto guard = queue::try_window(state, "gone", "x");
  run_job(h.app, state, job, std::move(*guard));
  EXPECT_EQ(stored(job.id).status, "failed");
  EXPECT_EQ(stored(job.id).error, kAccountGoneText);
  EXPECT_TRUE(sends.empty());
}

TEST_F(RunnerPage, HiddenTargetsCarryThePin) {
  {
    auto conn = state.lock_db();
    auto s = settings::load_account_settings(conn, "A");
    s.hidden_pin = "2468";
    ASSERT_TRUE(settings::save_account_settings_kv(conn, "A", s));
  }
  sql("INSERT INTO contacts(account_id, id, kind, name, hidden, updated_at) "
      "VALUES('A', 'u9', 'friend', 'Lan', 1, 0)");
  for (const char* target : {"h:Lan", "u9", "u1"}) {
    SCOPED_TRACE(target);
    sends.clear();
    run(running_job(target, "x"));
    ASSERT_EQ(sends.size(), 1u);
    const bool hidden = std::string(target) != "u1";
    EXPECT_EQ(sends[0].params["hidden"], hidden);
    EXPECT_EQ(sends[0].params["hiddenPin"], hidden ? json::Value("2468") : json::Value());
  }
}

TEST_F(RunnerPage, TheSchedulerHandsDueJobsToRunners) {
  auto job = running_job("u1", "Chào {name}");
  sql("UPDATE jobs SET status = 'pending' WHERE id = '" + job.id + "'");
  EXPECT_EQ(scheduler::tick(h.app, state, timeutil::now_ts() + 10), 1u);  // past the jitter
  h.app.wait_idle();
  EXPECT_EQ(stored(job.id).status, "done");
  EXPECT_FALSE(queue::is_window_busy(state, "A"));
}

}  // namespace
}  // namespace torvane::runner
