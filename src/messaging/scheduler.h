// The scheduling gate and the scheduler loop.
//
// The gate says whether an account may send now: not paused, not in its quiet hours (local time at
// UTC+7) and under its daily cap; a phone job also needs the account under its phone cap. The loop
// runs a pass every 3 s: it starts at most one due job per free account, each in its own job-runner
// task that holds the account's window lock, and decides whether the machine should stay awake.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/periodic.h"
#include "base/records.h"
#include "page/app_state.h"
#include "page/queue.h"

namespace torvane::scheduler {

inline constexpr std::chrono::seconds kPassInterval{3};
inline constexpr std::int64_t kKeepAwakeHorizonSecs = 600;
inline constexpr std::string_view kBusyNote = "Đang gửi tin nhắn theo lịch";

// Set by every pass when sends are due within ten minutes for an account that may send; read by
// the keep-awake thread.
std::atomic<bool>& keep_awake_requested();

// Whether the local minute of the day `minute` lies in the quiet hours of `settings`: never when
// quiet hours are off, a time does not parse or both times are equal; across midnight when the
// start is later than the end.
bool quiet_now(const records::AccountSettings& settings, int minute);

// The account's gate at the Unix time `now`. The caller holds the database lock. Never fails: a
// daily count that cannot be read counts as its cap reached.
records::SchedulerInfo account_scheduler_info(sqlite3* db, const std::string& account_id,
                                              std::int64_t now);
// The command `scheduler_info`, read through the read connection.
records::SchedulerInfo scheduler_info(AppState& state, const std::string& account_id);

// The ids, in account order, of the accounts that are paused, quiet or capped.
std::vector<std::string> collect_blocked_accounts(sqlite3* db,
                                                  const std::vector<records::Account>& accounts,
                                                  std::int64_t now);
// The ids of the accounts at their phone cap.
std::vector<std::string> collect_phone_capped_accounts(
    sqlite3* db, const std::vector<records::Account>& accounts, std::int64_t now);

// Decides and stores the keep-awake request: preventSleep on and a pending or running job due by
// now + 600 s for an account that is not blocked. Answers the value stored.
bool refresh_keep_awake(sqlite3* db, const std::vector<std::string>& blocked, std::int64_t now);

// After each job outcome: a desktop notice when the job's batch (of two jobs or more) has nothing
// pending or running left.
void notify_batch_finished(App& app, AppState& state, const records::Job& job);

// Starts the runner of a picked job; it owns the guard.
using StartJob = std::function<void(records::Job job, queue::WindowGuard guard)>;

// One pass at the Unix time `now`: picks the due jobs, marks them running, emits "jobs-changed"
// once when any was picked, then starts them in order. Answers the number started.
std::size_t tick(App& app, AppState& state, std::int64_t now, const StartJob& start);
// The same, each job started as a runner task on the application's workers.
std::size_t tick(App& app, AppState& state, std::int64_t now);

// The loop: a pass 3 s after start and 3 s after the end of each pass, until stopped.
class Loop {
 public:
  Loop(App& app, AppState& state);
  ~Loop();  // stops and joins
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

 private:
  App& m_app;
  AppState& m_state;
  periodic::Task m_task;  // last: starts after the rest is built
};

// Shows a notification while the `notifications` setting is on. Never blocks on the notification
// service; the shell logs a failure.
void send_desktop_notification(App& app, std::string title, std::string body);

// What the overview screen shows of an account: its figures, its gate and its last contact sync.
// Reads through the read connection.
Result<records::AccountOverview> account_overview(AppState& state, const std::string& account_id);

}  // namespace torvane::scheduler
