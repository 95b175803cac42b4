/*
 * Checks when queued messages may go out: quiet hours, daily caps, the pass that starts due jobs,
 * the keep-awake request and batch notices. The database tests share a fixture that writes rows
 * into an in-memory SQLite database and mostly calls the scheduler with a chosen time. tick()
 * marks a job running and hands it with its window guard to a callback; the fixture's callback
 * keeps both, so the account stays busy until the test drops them. Tests flush the shell before
 * they clear or read its recorded events.
 */
#include "messaging/scheduler.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/timeutil.h"
#include "platform/headless/test_app.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/store_accounts.h"
#include "store/store_jobs.h"

namespace torvane::scheduler {
namespace {

using platform::headless::HeadlessApp;

// 2026-12-16 17:00:00 UTC is 2026-12-17 00:00:00 at UTC+7.
constexpr std::int64_t kMidnight = 1797440400;
// Twelve hours from either local midnight, so small offsets such as -1000 seconds stay on the same
// local day.
constexpr std::int64_t kNoon = kMidnight + 12 * 3600;

// The range takes in its start minute and leaves out its end: 22:00 is quiet, 07:00 is not. When
// from is later than to, the range runs over midnight, so 23:59, 0:00 and 6:59 all fall inside
// 22:00-07:00.
TEST(Gate, QuietHours) {
  struct Case {
    bool enabled;
    const char* from;
    const char* to;
    const char* at;
    bool want;
  };
  // Equal ends mean an empty range, not a whole day. An end that is no valid time, such as 24:00,
  // 7h30 or 07:60, makes the answer false instead of blocking the account.
  const Case cases[] = {
      {true, "22:00", "07:00", "22:00", true},   {true, "22:00", "07:00", "23:59", true},
      {true, "22:00", "07:00", "0:00", true},    {true, "22:00", "07:00", "6:59", true},
      {true, "22:00", "07:00", "7:00", false},   {true, "22:00", "07:00", "21:59", false},
      {true, "08:00", "17:30", "8:00", true},    {true, "08:00", "17:30", "17:29", true},
      {true, "08:00", "17:30", "17:30", false},  {true, "08:00", "17:30", "7:59", false},
      {true, "09:00", "09:00", "9:00", false},   {true, "24:00", "07:00", "23:00", false},
      {true, "22:00", "7h30", "23:00", false},   {true, "22:00", "07:60", "23:00", false},
      {false, "22:00", "07:00", "23:00", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}-{} at {}", c.enabled, c.from, c.to, c.at));
    records::AccountSettings s;
    s.quiet_enabled = c.enabled;
    s.quiet_from = c.from;
    s.quiet_to = c.to;
    // The parsed time is dereferenced unchecked, so each "at" in the table has to be a valid time.
    // One-digit hours such as 7:00 are accepted.
    EXPECT_EQ(quiet_now(s, *timeutil::parse_hhmm(c.at)), c.want);
  }
}

// release() gives up the first owner's handle, so that the ConnPtr alone closes the database.
ConnPtr memory_db() { return ConnPtr(db::open_database(":memory:").value().release()); }

// GoogleTest builds a new fixture for each test, so rows, guards and job numbers do not carry
// over. Members are destroyed in reverse order: "started" lets go of its window guards while h and
// its state still exist, so keep it declared after h.
struct SchedulerDb : ::testing::Test {
  HeadlessApp h{{}, memory_db()};
  AppState& state = *h.state;
  // Each job sits beside the guard that keeps its account's window busy; clearing the vector frees
  // those windows.
  std::vector<std::pair<records::Job, queue::WindowGuard>> started;
  // Not reset when a test deletes its rows, so ids stay unique for the whole test.
  int next_job = 0;

  // Takes the place of a real runner: nothing is sent and the row is not touched, so a started job
  // stays "running" until the test updates it. The lambda holds "this" and must not outlive the
  // fixture.
  StartJob recorder() {
    return [this](records::Job job, queue::WindowGuard guard) {
      started.emplace_back(std::move(job), std::move(guard));
    };
  }
  // ASSERT_TRUE leaves only this helper; after a failed insert the test is marked failed but runs
  // on.
  void account(const std::string& id, std::int64_t created_at = 1) {
    auto conn = state.lock_db();
    records::Account a;
    a.id = id;
    a.name = id;
    a.status = "logged_in";
    a.created_at = created_at;
    ASSERT_TRUE(db::insert_account(conn, a));
  }
  void set(const std::string& id, const char* name, const std::string& value) {
    auto conn = state.lock_db();
    ASSERT_TRUE(settings::kv_set_account_setting(conn, name, id, value));
  }
  // The text may hold several statements, as the reset in the batch test does. The database lock
  // is taken here, so call it while the test holds no connection of its own.
  void sql(const std::string& text) {
    auto conn = state.lock_db();
    ASSERT_TRUE(db::exec(conn, text.c_str())) << text;
  }
  // A job row; answers its id.
  std::string job(const std::string& account, std::int64_t run_at, const char* status = "pending",
                  const char* phone = nullptr, std::optional<std::int64_t> sent_at = {},
                  const char* batch = nullptr) {
    const std::string id = fmt::format("{}-{}", account, next_job++);
    // Values are spliced in without escaping, so the arguments may not contain a single quote. A
    // null batch or phone and an empty sent_at become SQL NULL; a phone value is what makes the
    // job count against phone_daily_cap.
    sql(fmt::format(
        "INSERT INTO jobs(id, account_id, target_id, target_name, text, run_at, status, "
        "created_at, images, split_images, batch_id, sent_at, attempts, phone) VALUES('{}', '{}', "
        "'t', 'T', 'x', {}, '{}', 0, '[]', 0, {}, {}, 0, {})",
        id, account, run_at, status, batch ? fmt::format("'{}'", batch) : "NULL",
        sent_at ? std::to_string(*sent_at) : "NULL", phone ? fmt::format("'{}'", phone) : "NULL"));
    return id;
  }
  // Answers "gone" when no row has the id, so a missing job shows up as a readable mismatch.
  std::string status_of(const std::string& id) {
    auto conn = state.lock_db();
    auto st = db::Stmt::prepare(conn, "SELECT status FROM jobs WHERE id = ?1").value();
    st.bind_text(1, id);
    return st.step().value() ? st.text(0).value() : "gone";
  }
  records::SchedulerInfo info(const std::string& id, std::int64_t now) {
    auto conn = state.lock_db();
    return account_scheduler_info(conn, id, now);
  }
  std::vector<std::string> started_ids() {
    std::vector<std::string> out;
    for (const auto& [j, g] : started) out.push_back(j.id);
    return out;
  }
};

// The sent time decides the day, not run_at, which is 0 in these rows. Of the first two rows only
// the one at midnight counts, giving 1 of 2: not capped.
TEST_F(SchedulerDb, CapsCountFromTheLocalMidnight) {
  account("A");
  set("A", "daily_cap", "2");
  set("A", "phone_daily_cap", "1");
  job("A", 0, "done", nullptr, kMidnight - 1);  // 23:59:59 local, the day before
  job("A", 0, "done", nullptr, kMidnight);
  auto before = info("A", kMidnight + 60);
  EXPECT_EQ(before.sent_today, 1);
  EXPECT_FALSE(before.capped);
  // A phone job counts towards both caps, so this row alone brings the totals to 2 of 2 and 1 of
  // 1. The failed row after it has a sent_at too but adds nothing.
  job("A", 0, "done", "0912345678", kMidnight + 30);
  job("A", 0, "failed", nullptr, kMidnight + 30);
  auto after = info("A", kMidnight + 60);
  EXPECT_EQ(after.sent_today, 2);
  EXPECT_TRUE(after.capped);
  EXPECT_EQ(after.phone_sent_today, 1);
  EXPECT_TRUE(after.phone_capped);

  // The quiet minute is local too, whatever the machine's zone.
  set("A", "quiet_enabled", "1");
  EXPECT_FALSE(info("A", kMidnight - 2 * 3600 - 1).quiet_now);  // 21:59:59
  EXPECT_TRUE(info("A", kMidnight - 2 * 3600).quiet_now);       // 22:00:00
  // Only quiet_enabled was set, so this start time is the default.
  EXPECT_EQ(info("A", kNoon).quiet_from, "22:00");

  // A count that cannot be read blocks the account instead of reading as zero.
  sql("ALTER TABLE jobs RENAME TO jobs_gone");
  auto broken = info("A", kMidnight + 60);
  EXPECT_TRUE(broken.capped);
  EXPECT_TRUE(broken.phone_capped);
}

// Sends finished through finish_job() are remembered outside the jobs table, so deleting rows
// cannot win back room under a cap.
TEST_F(SchedulerDb, WhatWasSentTodayStillCountsAfterItsRowsAreDeleted) {
  account("A");
  account("B");
  set("A", "daily_cap", "2");
  set("A", "phone_daily_cap", "1");
  const std::int64_t now = timeutil::now_ts();
  const auto plain = job("A", now, "running");
  const auto phone = job("A", now, "running", "0912345678");
  const auto other = job("B", now, "running");
  {
    // The block gives the connection back before sql() and info() lock the database again.
    auto conn = state.lock_db();
    for (const auto& id : {plain, phone, other}) {
      ASSERT_EQ(db::finish_job(conn, id, db::JobSent{"{}", std::nullopt}, false, 0).value(), 1);
    }
  }
  sql("DELETE FROM jobs");  // "Xoá lịch đã gửi", or any other way the rows go

  auto today = info("A", now);
  EXPECT_EQ(today.sent_today, 2);
  EXPECT_TRUE(today.capped);
  EXPECT_EQ(today.phone_sent_today, 1);
  EXPECT_TRUE(today.phone_capped);
  EXPECT_EQ(info("B", now).sent_today, 1);
  // No reset step runs in between: the same data, asked about one day later, counts from zero.
  auto tomorrow = info("A", now + timeutil::kDaySecs);
  EXPECT_EQ(tomorrow.sent_today, 0);
  EXPECT_FALSE(tomorrow.capped);
  EXPECT_FALSE(tomorrow.phone_capped);

  // Surviving rows still count when they are more than the counter (rows of an older version).
  job("A", 0, "done", nullptr, now);
  job("A", 0, "done", nullptr, now);
  // The larger of counter and rows is used, not their sum. The counter holds 2, so two new rows
  // still give 2 and not 4; the third row lifts the total to 3.
  EXPECT_EQ(info("A", now).sent_today, 2);
  job("A", 0, "done", nullptr, now);
  EXPECT_EQ(info("A", now).sent_today, 3);
}

// Marking comes before starting. A job that ran while its row still said "pending" could be picked
// up by a later pass and sent twice, so a failed update has to leave the job unstarted and the
// window free.
TEST_F(SchedulerDb, AJobThatCannotBeMarkedRunningIsNotStarted) {
  account("A");
  const auto due = job("A", kNoon - 10);
  // The trigger fails just the change to "running"; reads still work, so the pass can find the job
  // and then fail to mark it.
  sql("CREATE TRIGGER no_running BEFORE UPDATE OF status ON jobs WHEN NEW.status = 'running'"
      " BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
  EXPECT_EQ(tick(h.app, state, kNoon, recorder()), 0u);
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(status_of(due), "pending");
  EXPECT_FALSE(queue::is_window_busy(state, "A"));

  sql("DROP TRIGGER no_running");
  EXPECT_EQ(tick(h.app, state, kNoon, recorder()), 1u);
  EXPECT_EQ(started_ids(), std::vector<std::string>{due});
  EXPECT_EQ(status_of(due), "running");
}

// Each account but A meets a different gate: B is paused, C is in quiet hours at noon, D is at its
// cap, E at its phone cap, F has its window held and G's job is due one second from now. A has two
// due jobs, to show that one pass takes just one.
TEST_F(SchedulerDb, APassStartsOneDueJobPerFreeAccount) {
  for (const char* id : {"A", "B", "C", "D", "E", "F", "G"}) account(id);
  set("B", "scheduler_paused", "1");
  set("C", "quiet_enabled", "1");
  set("C", "quiet_from", "11:00");
  set("C", "quiet_to", "13:00");
  set("D", "daily_cap", "1");
  job("D", 0, "done", nullptr, kNoon - 10);
  set("E", "phone_daily_cap", "1");
  job("E", 0, "done", "0912345678", kNoon - 10);

  const auto a1 = job("A", kNoon - 50);
  const auto a2 = job("A", kNoon - 40);
  const auto b1 = job("B", kNoon - 100);
  const auto c1 = job("C", kNoon - 100);
  const auto d1 = job("D", kNoon - 100);
  // E's phone job is the older one, but the phone cap blocks only phone jobs: the pass steps over
  // it and starts the plain job behind it.
  const auto e_phone = job("E", kNoon - 100, "pending", "0987654321");
  const auto e_plain = job("E", kNoon - 30);
  const auto f1 = job("F", kNoon - 100);
  const auto g_later = job("G", kNoon + 1);
  // The guard has to live through the passes below, since F's window is busy only while it is
  // held.
  auto busy = queue::try_window(state, "F", "Đang đồng bộ danh bạ từ Zalo");
  ASSERT_TRUE(busy);
  // Whatever the setup queued is delivered and dropped, so the event count below covers this pass
  // alone.
  h.shell.flush();
  h.shell.clear_records();

  EXPECT_EQ(tick(h.app, state, kNoon, recorder()), 2u);
  EXPECT_EQ(started_ids(), (std::vector<std::string>{a1, e_plain}));
  for (const auto& id : {a1, e_plain}) EXPECT_EQ(status_of(id), "running");
  for (const auto& id : {a2, b1, c1, d1, e_phone, f1, g_later}) EXPECT_EQ(status_of(id), "pending");
  EXPECT_TRUE(queue::is_window_busy(state, "A"));
  h.shell.flush();
  // Two jobs started, yet the change is announced once for the whole pass.
  EXPECT_EQ(h.shell.events_named("jobs-changed").size(), 1u);

  // While A's runner holds its window, A's next job waits; once it is free, it starts.
  EXPECT_EQ(tick(h.app, state, kNoon, recorder()), 0u);
  sql("UPDATE jobs SET status = 'done' WHERE id = '" + a1 + "'");
  // Destroys the guards of a1 and e_plain, which frees the windows of A and E.
  started.clear();
  // This callback drops its guard at once, and the job still counts as started. E has only its
  // capped phone job left, so a2 is the one job that can go.
  EXPECT_EQ(tick(h.app, state, kNoon, [](records::Job, queue::WindowGuard) {}), 1u);
  EXPECT_EQ(status_of(a2), "running");
}

// All 120 blocked jobs are older than R's. A pass that read, say, the 100 oldest rows and filtered
// them afterwards would see 60 of P and 40 of Q and never reach R.
TEST_F(SchedulerDb, BlockedAccountsNeverHideOthersDueJobs) {
  account("P", 1);
  account("Q", 2);
  account("R", 3);
  set("P", "scheduler_paused", "1");
  for (int i = 0; i < 60; ++i) job("P", kNoon - 1000 + i);
  set("Q", "phone_daily_cap", "1");
  job("Q", 0, "done", "0912345678", kNoon - 10);
  for (int i = 0; i < 60; ++i) job("Q", kNoon - 900 + i, "pending", "0987654321");
  const auto free_job = job("R", kNoon - 5);
  EXPECT_EQ(tick(h.app, state, kNoon, recorder()), 1u);
  EXPECT_EQ(started_ids(), std::vector<std::string>{free_job});
}

// The limit is inclusive: a job 600 seconds ahead counts, one 660 seconds ahead does not. Running
// jobs count like pending ones.
TEST_F(SchedulerDb, KeepAwakeWhenAFreeAccountHasWorkWithinTenMinutes) {
  account("A");
  account("B");
  set("B", "scheduler_paused", "1");
  struct Case {
    const char* name;
    const char* account;
    std::int64_t due_in;
    const char* status;
    bool prevent_sleep;
    bool want;
  };
  const Case cases[] = {
      {"due in 9 minutes", "A", 540, "pending", true, true},
      {"due in 10 minutes", "A", 600, "running", true, true},
      {"due in 11 minutes", "A", 660, "pending", true, false},
      {"only a blocked account", "B", 0, "pending", true, false},
      {"done jobs do not count", "A", 0, "done", true, false},
      {"preventSleep off", "A", 0, "pending", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM jobs");
    sql(std::string("INSERT OR REPLACE INTO kv(key, value) VALUES('app:prevent_sleep', '") +
        (c.prevent_sleep ? "1" : "0") + "')");
    job(c.account, kNoon + c.due_in, c.status);
    // Taken after sql() and job(), which lock for themselves, and given back at the end of each
    // round.
    auto conn = state.lock_db();
    // The caller names the blocked accounts; here that is B. The answer is also kept in a flag
    // that belongs to no fixture, so it outlasts a case and a false result has to clear it.
    EXPECT_EQ(refresh_keep_awake(conn, {"B"}, kNoon), c.want);
    EXPECT_EQ(keep_awake_requested().load(), c.want);
  }
}

// A pass with no job waiting or running (the application left alone) ends before reading any
// account's gate, and still clears a keep-awake request left by earlier work.
TEST_F(SchedulerDb, AnIdlePassLetsTheMachineSleep) {
  account("A");
  account("B");
  sql("INSERT OR REPLACE INTO kv(key, value) VALUES('app:prevent_sleep', '1')");
  // Not due for another minute, so nothing starts, but close enough to keep the machine awake.
  const auto id = job("A", kNoon + 60);
  EXPECT_EQ(tick(h.app, state, kNoon, recorder()), 0u);
  EXPECT_TRUE(keep_awake_requested().load());

  sql("UPDATE jobs SET status = 'done' WHERE id = '" + id + "'");
  EXPECT_EQ(tick(h.app, state, kNoon, recorder()), 0u);
  EXPECT_FALSE(keep_awake_requested().load());
}

// The notice waits until no job of the batch is pending or running, and a batch of one gets none.
// A cancelled job counts towards the size but not as sent: one done and one cancelled make a batch
// of two whose text reports 1.
TEST_F(SchedulerDb, BatchNoticeWhenNothingIsLeftToSend) {
  struct Case {
    const char* name;
    std::vector<const char*> statuses;
    std::string body;  // empty: no notice
  };
  const Case cases[] = {
      {"all sent", {"done", "done"}, "Tết: đã gửi xong 2 tin"},
      {"with failures", {"done", "done", "done", "done", "failed"}, "Tết: 4 đã gửi, 1 lỗi"},
      {"cancelled count in the total", {"done", "cancelled"}, "Tết: đã gửi xong 1 tin"},
      {"a retry is pending", {"done", "pending"}, ""},
      {"still running", {"done", "running"}, ""},
      {"a single job", {"done"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM jobs; DELETE FROM batches;"
        "INSERT INTO batches(id, account_id, name, created_at) VALUES('b1', 'A', 'Tết', 0)");
    std::string last;
    for (const char* s : c.statuses) last = job("A", 0, s, nullptr, {}, "b1");
    h.shell.flush();
    h.shell.clear_records();
    // Only the id and the batch are filled in. The numbers come from the job rows, by status, as
    // sent_at is null in all of them.
    records::Job j;
    j.id = last;
    j.batch_id = "b1";
    notify_batch_finished(h.app, state, j);
    h.shell.flush();
    auto notes = h.shell.events_named("headless:notify");
    if (c.body.empty()) {
      EXPECT_TRUE(notes.empty());
    } else {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0].payload_json,
                json::dump(json::Value{{"title", "Torvane: chiến dịch xong"}, {"body", c.body}}));
    }
  }
}

// With no row for the setting notifications are on; the value 0 silences them, so only the first
// call leaves a record.
TEST_F(SchedulerDb, NotificationsFollowTheSetting) {
  h.shell.flush();
  h.shell.clear_records();
  send_desktop_notification(h.app, "Torvane: chiến dịch xong", "3/3 tin đã gửi");
  sql("INSERT INTO kv(key, value) VALUES('app:notifications', '0')");
  send_desktop_notification(h.app, "hidden", "hidden");
  h.shell.flush();
  auto notes = h.shell.events_named("headless:notify");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].payload_json, json::dump(json::Value{{"title", "Torvane: chiến dịch xong"},
                                                          {"body", "3/3 tin đã gửi"}}));
}

}  // namespace
}  // namespace torvane::scheduler
