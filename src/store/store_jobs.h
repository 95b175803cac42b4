// The jobs and batches store: scheduled messages (`jobs`), their campaigns (`batches`), the
// scheduler's questions, the outcome of send attempts and the figures of one account.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/records.h"
#include "store/db.h"

namespace torvane::db {

// The nineteen columns of `jobs` in table order; a column's position in a job row is its position
// here.
inline constexpr const char* kJobCols =
    "id, account_id, target_id, target_name, text, run_at, status, result, created_at, images,"
    " split_images, batch_id, sent_at, via_group_id, via_group_name, sent_text, error, attempts,"
    " phone";

// The eleven columns of a batch summary, from `batches b LEFT JOIN jobs j ON j.batch_id = b.id`;
// callers add their WHERE and "GROUP BY b.id".
inline constexpr const char* kBatchSummarySelect =
    "SELECT b.id, b.account_id, b.name, b.created_at, COUNT(j.id), SUM(j.status = 'pending'),"
    " SUM(j.status = 'running'), SUM(j.status = 'done'), SUM(j.status = 'failed'),"
    " SUM(j.status = 'cancelled'), MIN(CASE WHEN j.status = 'pending' THEN j.run_at END)"
    " FROM batches b LEFT JOIN jobs j ON j.batch_id = b.id";

// What one send attempt produced.
struct JobSent {
  std::string result;                    // the page's answer as JSON text
  std::optional<std::string> sent_text;  // the text as sent, when recorded
};
struct JobFailed {
  std::string error;
};
using JobOutcome = std::variant<JobSent, JobFailed>;

Result<records::Job> map_job_row(const Stmt& st);
Result<records::BatchSummary> map_batch_summary_row(const Stmt& st);

// ---- jobs

// Inserts every column of `job` (an existing id fails and writes nothing).
Result<void> insert_job(sqlite3* db, const records::Job& job);
// The same for each job in order, through one prepared statement; the first failure stops it (the
// caller's transaction decides what stays).
Result<void> insert_jobs(sqlite3* db, std::span<const records::Job> jobs);
// Newest run time first; absent filters match every row; a negative limit gives every row.
Result<std::vector<records::Job>> select_jobs(sqlite3* db,
                                              const std::optional<std::string>& account_id,
                                              const std::optional<std::string>& batch_id,
                                              std::int64_t limit);
// The next job to send: among the pending jobs with run_at <= now of the accounts not in `blocked`,
// the earliest, where a phone job of an account in `phone_capped` does not count (that account's
// other jobs still do). Each account's candidate is found through an index, so however many due
// jobs other accounts have, a free account's job is never hidden. std::nullopt when none is due.
Result<std::optional<records::Job>> select_due_jobs(sqlite3* db, std::int64_t now,
                                                    const std::vector<std::string>& blocked,
                                                    const std::vector<std::string>& phone_capped);
// Records one attempt of a job the scheduler marked running. Sent: done, sent_at now, error
// cleared, attempts kept, and in the same transaction the account's sent counters of the day
// (`sent_counts`) go up by one. Failed: attempts + 1, result and sent text cleared, then pending
// again at `retry_at` when `retry`, else failed; a failure changes only a job that is still
// running, so a job cancelled meanwhile stays cancelled. Answers the rows changed.
Result<std::int64_t> finish_job(sqlite3* db, const std::string& id, const JobOutcome& outcome,
                                bool retry, std::int64_t retry_at);
// In one transaction: the pending, failed or done jobs among `ids` become pending again, in the
// order of their old run times (ties keep the given order), the k-th at start + k * step, with
// attempts, result, sent text and error cleared. Answers how many.
Result<std::int64_t> reschedule_jobs(sqlite3* db, const std::vector<std::string>& ids,
                                     std::int64_t start, std::int64_t step);
Result<std::vector<std::string>> select_job_ids_by_batch(sqlite3* db, const std::string& batch_id,
                                                         const std::string& status);
// In one transaction; running jobs stay. Answers the jobs deleted.
Result<std::int64_t> delete_jobs_not_running(sqlite3* db, const std::vector<std::string>& ids);

// ---- batches

Result<void> insert_batch(sqlite3* db, const std::string& id, const std::string& account_id,
                          const std::string& name);
// Newest first; a negative limit gives every batch.
Result<std::vector<records::BatchSummary>> select_batch_summaries(
    sqlite3* db, const std::optional<std::string>& account_id, std::int64_t limit);
// In one transaction: the batch's jobs that are not running, then the batch row when no job is
// left. Answers the jobs deleted.
Result<std::int64_t> delete_batch_rows(sqlite3* db, const std::string& batch_id);

// ---- figures. A count that fails is an error for the caller to weigh (a daily cap whose count
// cannot be read must count as reached).

Result<std::int64_t> count_done_since(sqlite3* db, const std::string& account_id,
                                      std::int64_t since);
Result<std::int64_t> count_phone_done_since(sqlite3* db, const std::string& account_id,
                                            std::int64_t since);
Result<std::optional<std::int64_t>> last_sent_at(sqlite3* db, const std::string& account_id);
Result<std::optional<std::int64_t>> next_run_at(sqlite3* db, const std::string& account_id);
Result<records::AccountStats> account_stats(sqlite3* db, const std::string& account_id,
                                            std::int64_t day_start, std::int64_t failed_since);

// ---- scheduler lists. `info` answers an account's SchedulerInfo (never fails).
using SchedulerInfoFn =
    std::function<records::SchedulerInfo(sqlite3* db, const std::string& account_id)>;
// Ids of the accounts that are paused, in quiet hours or capped, in list order.
std::vector<std::string> blocked_account_ids(sqlite3* db,
                                             const std::vector<records::Account>& accounts,
                                             const SchedulerInfoFn& info);
// Ids of the accounts whose phone cap is reached, in list order.
std::vector<std::string> phone_capped_account_ids(sqlite3* db,
                                                  const std::vector<records::Account>& accounts,
                                                  const SchedulerInfoFn& info);
// Column 0 of every row of a bound statement, as text.
Result<std::vector<std::string>> collect_account_ids(Stmt& st);

// Jobs of every account still to send: pending or running.
Result<std::int64_t> count_waiting_jobs(sqlite3* db);

}  // namespace torvane::db
