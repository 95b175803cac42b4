#include "messaging/scheduler.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/timeutil.h"
#include "messaging/runner.h"
#include "page/accounts.h"
#include "store/db.h"
#include "store/sent_counts.h"
#include "store/settings.h"
#include "store/store_accounts.h"
#include "store/store_jobs.h"

namespace torvane::scheduler {

void send_desktop_notification(App& app, std::string title, std::string body) {
  AppState* state = app.state();
  if (state == nullptr) return;
  bool on = true;
  {
    auto conn = state->lock_db();
    on = settings::load_app_settings(conn).notifications;
  }
  if (on) app.shell().notify(std::move(title), std::move(body));
}

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("scheduler");
  return l;
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Moves a pending job to running; false (logged) when the write fails or the job is no longer
// pending.
bool mark_running(sqlite3* db, const std::string& job_id) {
  auto st = db::Stmt::prepare(db,
                              "UPDATE jobs SET status = ?2, sent_at = COALESCE(?3, sent_at)"
                              " WHERE id = ?1 AND status = 'pending'");
  if (!st) {
    logger()->warn("mark running {}: {}", job_id, st.error().text);
    return false;
  }
  st->bind_text(1, job_id).bind_text(2, "running").bind_null(3);
  auto marked = st->run();
  if (!marked) {
    logger()->warn("mark running {}: {}", job_id, marked.error().text);
    return false;
  }
  return *marked == 1;
}

// A picked job whose window lock is held but not yet reported busy.
struct Picked {
  records::Job job;
  std::shared_ptr<queue::WindowLock> lock;
};

}  // namespace

std::atomic<bool>& keep_awake_requested() {
  static std::atomic<bool> flag{false};
  return flag;
}

bool quiet_now(const records::AccountSettings& settings, int minute) {
  if (!settings.quiet_enabled) return false;
  auto from = timeutil::parse_hhmm(settings.quiet_from);
  auto to = timeutil::parse_hhmm(settings.quiet_to);
  if (!from || !to || *from == *to) return false;
  if (*from < *to) return *from <= minute && minute < *to;
  return minute >= *from || minute < *to;
}

records::SchedulerInfo account_scheduler_info(sqlite3* db, const std::string& account_id,
                                              std::int64_t now) {
  const auto settings = settings::load_account_settings(db, account_id);
  records::SchedulerInfo info;
  info.account_id = account_id;
  info.paused = settings.scheduler_paused;
  info.quiet_now = quiet_now(settings, timeutil::local_minute_of_day(now));
  info.quiet_enabled = settings.quiet_enabled;
  info.quiet_from = settings.quiet_from;
  info.quiet_to = settings.quiet_to;
  info.daily_cap = settings.daily_cap;
  info.phone_daily_cap = settings.phone_daily_cap;
  const std::int64_t day_start = timeutil::local_day_start(now);
  // What was sent today counts even when its rows are gone; a count that cannot be read must not
  // let the account send past its cap.
  if (auto sent = sent_counts::sent_today(db, sent_counts::kJobs, account_id, day_start,
                                          db::count_done_since(db, account_id, day_start))) {
    info.sent_today = *sent;
    info.capped = info.daily_cap > 0 && info.sent_today >= info.daily_cap;
  } else {
    logger()->warn("daily count of {}: {}", account_id, sent.error().text);
    info.sent_today = info.daily_cap;
    info.capped = true;
  }
  if (auto sent = sent_counts::sent_today(db, sent_counts::kPhoneJobs, account_id, day_start,
                                          db::count_phone_done_since(db, account_id, day_start))) {
    info.phone_sent_today = *sent;
    info.phone_capped = info.phone_daily_cap > 0 && info.phone_sent_today >= info.phone_daily_cap;
  } else {
    logger()->warn("phone count of {}: {}", account_id, sent.error().text);
    info.phone_sent_today = info.phone_daily_cap;
    info.phone_capped = true;
  }
  return info;
}

records::SchedulerInfo scheduler_info(AppState& state, const std::string& account_id) {
  auto conn = state.read_db();
  db::ReadTransaction one_moment(conn);
  return account_scheduler_info(conn, account_id, timeutil::now_ts());
}

std::vector<std::string> collect_blocked_accounts(sqlite3* db,
                                                  const std::vector<records::Account>& accounts,
                                                  std::int64_t now) {
  return db::blocked_account_ids(db, accounts, [now](sqlite3* conn, const std::string& id) {
    return account_scheduler_info(conn, id, now);
  });
}

std::vector<std::string> collect_phone_capped_accounts(
    sqlite3* db, const std::vector<records::Account>& accounts, std::int64_t now) {
  return db::phone_capped_account_ids(db, accounts, [now](sqlite3* conn, const std::string& id) {
    return account_scheduler_info(conn, id, now);
  });
}

bool refresh_keep_awake(sqlite3* db, const std::vector<std::string>& blocked, std::int64_t now) {
  bool awake = false;
  if (settings::load_app_settings(db).prevent_sleep) {
    auto st = db::Stmt::prepare(db,
                                "SELECT DISTINCT account_id FROM jobs WHERE status IN ('pending', "
                                "'running') AND run_at <= ?1");
    if (st) {
      st->bind_int(
          1, now > INT64_MAX - kKeepAwakeHorizonSecs ? INT64_MAX : now + kKeepAwakeHorizonSecs);
      auto ids = db::collect_account_ids(*st);
      if (ids) {
        awake = std::any_of(ids->begin(), ids->end(),
                            [&](const std::string& id) { return !contains(blocked, id); });
      }
    }
  }
  keep_awake_requested().store(awake);
  return awake;
}

void notify_batch_finished(App& app, AppState& state, const records::Job& job) {
  if (!job.batch_id) return;
  std::optional<records::BatchSummary> batch;
  {
    auto conn = state.lock_db();
    auto st = db::Stmt::prepare(
        conn, std::string(db::kBatchSummarySelect) + " WHERE b.id = ?1 GROUP BY b.id");
    if (!st) return;
    st->bind_text(1, *job.batch_id);
    auto row = st->step();
    if (!row || !*row) return;
    auto read = db::map_batch_summary_row(*st);
    if (!read) return;
    batch = std::move(*read);
  }
  if (batch->pending > 0 || batch->running > 0 || batch->total < 2) return;
  const std::string body =
      batch->failed == 0
          ? fmt::format("{}: đã gửi xong {} tin", batch->name, batch->done)
          : fmt::format("{}: {} đã gửi, {} lỗi", batch->name, batch->done, batch->failed);
  send_desktop_notification(app, "Torvane: chiến dịch xong", body);
}

std::size_t tick(App& app, AppState& state, std::int64_t now, const StartJob& start) {
  std::vector<Picked> picked;
  {
    auto conn = state.lock_db();
    // Without a job waiting or running a pass has nothing to start and nothing to keep the
    // machine awake for, and reads no account's gate. A failed count counts as work.
    if (auto waiting = db::count_waiting_jobs(conn); waiting && *waiting == 0) {
      keep_awake_requested().store(false);
      return 0;
    }
    auto accounts = db::select_accounts(conn);
    std::vector<records::Account> list;
    if (accounts) {
      list = std::move(*accounts);
    } else {
      logger()->error("scheduler db: {}", accounts.error().text);
    }
    const auto blocked = collect_blocked_accounts(conn, list, now);
    const auto phone_capped = collect_phone_capped_accounts(conn, list, now);
    refresh_keep_awake(conn, blocked, now);

    std::vector<std::string> skip = blocked;
    for (;;) {
      auto due = db::select_due_jobs(conn, now, skip, phone_capped);
      if (!due) {
        logger()->error("scheduler db: {}", due.error().text);
        break;
      }
      if (!*due) break;
      records::Job job = std::move(**due);
      skip.push_back(job.account_id);
      auto lock = queue::window_lock_for(state, job.account_id);
      if (!lock->try_acquire()) continue;  // the window is busy: the job stays pending
      // Only a job marked running is sent: one that stays pending would be sent on every pass.
      if (!mark_running(conn, job.id)) {
        lock->release();
        continue;
      }
      picked.push_back({std::move(job), std::move(lock)});
    }
  }
  if (picked.empty()) return 0;
  // The busy reports go out with the database lock released: the hook emits and evaluates.
  std::vector<std::pair<records::Job, queue::WindowGuard>> started;
  started.reserve(picked.size());
  for (auto& p : picked) {
    auto account = p.job.account_id;
    started.emplace_back(
        std::move(p.job),
        queue::new_window_guard(state, account, std::move(p.lock), std::string(kBusyNote)));
  }
  app.shell().emit("jobs-changed", json::Value());
  for (auto& [job, guard] : started) start(std::move(job), std::move(guard));
  return started.size();
}

std::size_t tick(App& app, AppState& state, std::int64_t now) {
  return tick(app, state, now, [&app, &state](records::Job job, queue::WindowGuard guard) {
    auto held = std::make_shared<queue::WindowGuard>(std::move(guard));
    app.spawn([&app, &state, job = std::move(job), held]() mutable {
      runner::run_job(app, state, std::move(job), std::move(*held));
    });
  });
}

Loop::Loop(App& app, AppState& state)
    : m_app(app), m_state(state), m_task("scheduler", kPassInterval, logger(), [this] {
        tick(m_app, m_state, timeutil::now_ts());
      }) {}

Loop::~Loop() = default;

Result<records::AccountOverview> account_overview(AppState& state, const std::string& account_id) {
  auto db = state.read_db();
  db::ReadTransaction one_moment(db);
  const std::int64_t now = timeutil::now_ts();
  auto stats = db::account_stats(db, account_id, timeutil::local_day_start(now), now - 604800);
  if (!stats) return tl::unexpected(Error{db::db_error_text(stats.error())});
  const auto info = account_scheduler_info(db, account_id, now);
  records::AccountOverview overview;
  overview.stats = *stats;
  // The gate's figure also counts what was sent today from rows deleted since.
  overview.stats.sent_today = std::max(overview.stats.sent_today, info.sent_today);
  overview.daily_cap = info.daily_cap;
  overview.quiet_now = info.quiet_now;
  overview.paused = info.paused;
  if (auto synced = settings::kv_get(db, "contacts_synced:" + account_id); synced && *synced) {
    overview.synced_at = accounts::parse_synced_at(**synced);
  }
  return overview;
}

}  // namespace torvane::scheduler
