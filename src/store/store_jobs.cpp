/*
 * Keeps the queue of messages to send in the jobs table, with the batches that group them. Jobs go
 * in as a list, select_due_jobs picks the next one among the accounts that may send, and
 * finish_job records how it went, putting a failed job back as pending or closing it. The status
 * column steers the rest: rescheduling and deletion leave a running job alone. Sent messages are
 * also counted apart from the rows, whereas the statistics here are worked out from the rows
 * themselves.
 */
#include "store/store_jobs.h"

#include <algorithm>
#include <set>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "base/timeutil.h"
#include "store/sent_counts.h"

namespace torvane::db {

namespace {

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

Result<std::vector<std::string>> collect_texts(Stmt& st) {
  return collect(st, [](const Stmt& s) { return s.text(0); });
}

Result<std::int64_t> count_for(sqlite3* db, const char* sql, const std::string& account_id) {
  auto st = DB_TRY(Stmt::prepare(db, sql));
  st.bind_text(1, account_id);
  return query_int(st);
}

// MIN or MAX without GROUP BY yields one row even when nothing matches, holding NULL. So NULL
// becomes std::nullopt, and no row at all is an error rather than an empty answer.
Result<std::optional<std::int64_t>> optional_int_for(sqlite3* db, const char* sql,
                                                     const std::string& account_id) {
  auto st = DB_TRY(Stmt::prepare(db, sql));
  st.bind_text(1, account_id);
  bool row = DB_TRY(st.step());
  if (!row) return fail("query returned no rows");
  return st.opt_integer(0);
}

}  // namespace

// Index n here is parameter n + 1 in bind_job: images are column 9 and ?10, phone is column 18 and
// ?19. A new column has to go into both, and into kJobCols and the VALUES list of insert_jobs.
Result<records::Job> map_job_row(const Stmt& st) {
  records::Job j;
  j.id = DB_TRY(st.text(0));
  j.account_id = DB_TRY(st.text(1));
  j.target_id = DB_TRY(st.text(2));
  j.target_name = DB_TRY(st.text(3));
  j.text = DB_TRY(st.text(4));
  j.run_at = DB_TRY(st.integer(5));
  j.status = DB_TRY(st.text(6));
  j.result = DB_TRY(st.opt_text(7));
  j.created_at = DB_TRY(st.integer(8));
  j.images = DB_TRY(st.text_list(9));
  j.split_images = DB_TRY(st.flag(10));
  j.batch_id = DB_TRY(st.opt_text(11));
  j.sent_at = DB_TRY(st.opt_integer(12));
  j.via_group_id = DB_TRY(st.opt_text(13));
  j.via_group_name = DB_TRY(st.opt_text(14));
  j.sent_text = DB_TRY(st.opt_text(15));
  j.error = DB_TRY(st.opt_text(16));
  j.attempts = DB_TRY(st.integer(17));
  j.phone = DB_TRY(st.opt_text(18));
  return j;
}

// The five status counts may be NULL, as an SQL SUM over no rows is, and then read as 0.
// next_run_at keeps NULL as absent, so that a missing time is not taken for 0.
Result<records::BatchSummary> map_batch_summary_row(const Stmt& st) {
  records::BatchSummary b;
  b.id = DB_TRY(st.text(0));
  b.account_id = DB_TRY(st.text(1));
  b.name = DB_TRY(st.text(2));
  b.created_at = DB_TRY(st.integer(3));
  b.total = DB_TRY(st.integer(4));
  b.pending = DB_TRY(st.opt_integer(5)).value_or(0);
  b.running = DB_TRY(st.opt_integer(6)).value_or(0);
  b.done = DB_TRY(st.opt_integer(7)).value_or(0);
  b.failed = DB_TRY(st.opt_integer(8)).value_or(0);
  b.cancelled = DB_TRY(st.opt_integer(9)).value_or(0);
  b.next_run_at = DB_TRY(st.opt_integer(10));
  return b;
}

namespace {

void bind_job(Stmt& st, const records::Job& j, const std::string& images_text) {
  st.bind_text(1, j.id)
      .bind_text(2, j.account_id)
      .bind_text(3, j.target_id)
      .bind_text(4, j.target_name)
      .bind_text(5, j.text)
      .bind_int(6, j.run_at)
      .bind_text(7, j.status)
      .bind_opt_text(8, j.result)
      .bind_int(9, j.created_at)
      .bind_text(10, images_text)
      .bind_bool(11, j.split_images)
      .bind_opt_text(12, j.batch_id)
      .bind_opt_int(13, j.sent_at)
      .bind_opt_text(14, j.via_group_id)
      .bind_opt_text(15, j.via_group_name)
      .bind_opt_text(16, j.sent_text)
      .bind_opt_text(17, j.error)
      .bind_int(18, j.attempts)
      .bind_opt_text(19, j.phone);
}

}  // namespace

Result<void> insert_job(sqlite3* db, const records::Job& j) { return insert_jobs(db, {&j, 1}); }

// Runs one prepared statement for the whole list and opens no transaction: when an insert fails,
// the rows before it stay unless the caller has a transaction open.
Result<void> insert_jobs(sqlite3* db, std::span<const records::Job> jobs) {
  static const std::string sql = fmt::format(
      "INSERT INTO jobs({}) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,"
      "?15,?16,?17,?18,?19)",
      kJobCols);
  auto st = DB_TRY(Stmt::prepare(db, sql));
  // The jobs of one batch share their image list: its text is written once.
  const std::vector<std::string>* images = nullptr;
  std::string images_text;
  for (const auto& j : jobs) {
    // Compares contents, not addresses, and remembers just the last list: for image lists a, a, b,
    // a the text is written three times, at the first, third and fourth job.
    if (!images || *images != j.images) {
      images = &j.images;
      images_text = write_text_list(j.images);
    }
    // SQLite refuses to bind a statement that has been stepped and not reset, so the reset comes
    // first on each turn.
    st.reset();
    bind_job(st, j, images_text);
    DB_CHECK(st.run());
  }
  return {};
}

Result<std::vector<records::Job>> select_jobs(sqlite3* db,
                                              const std::optional<std::string>& account_id,
                                              const std::optional<std::string>& batch_id,
                                              std::int64_t limit) {
  // One text per filter combination, so that each is planned on the index in its order
  // (jobs_list, jobs_account_list, jobs_batch_list) rather than as a scan of the whole table.
  // "created_at IS NOT NULL" (true of every row) is the condition of those partial indexes; a
  // batch with an account walks the batch's rows ("+" keeps the account off the index choice).
  static const std::string kSql[4] = {
      fmt::format("SELECT {} FROM jobs WHERE created_at IS NOT NULL"
                  " ORDER BY run_at DESC, created_at DESC LIMIT ?3",
                  kJobCols),
      fmt::format("SELECT {} FROM jobs WHERE account_id = ?1 AND created_at IS NOT NULL"
                  " ORDER BY run_at DESC, created_at DESC LIMIT ?3",
                  kJobCols),
      fmt::format("SELECT {} FROM jobs WHERE batch_id = ?2 AND created_at IS NOT NULL"
                  " ORDER BY run_at DESC, created_at DESC LIMIT ?3",
                  kJobCols),
      fmt::format("SELECT {} FROM jobs WHERE batch_id = ?2 AND +account_id = ?1"
                  " AND created_at IS NOT NULL ORDER BY run_at DESC, created_at DESC LIMIT ?3",
                  kJobCols),
  };
  // No filter gives 0, an account 1, a batch 2 and both 3, which has to match the order of kSql.
  // The parameters keep their numbers in the four texts, so the binds below need no cases of their
  // own. SQLite reads a negative limit as no limit.
  const int which = (account_id ? 1 : 0) + (batch_id ? 2 : 0);
  auto st = DB_TRY(Stmt::prepare(db, kSql[which]));
  if (account_id) st.bind_text(1, *account_id);
  if (batch_id) st.bind_text(2, *batch_id);
  st.bind_int(3, limit);
  return collect(st, map_job_row);
}

// Answers at most one job, the earliest due across the allowed accounts. It does not change the
// row's status, so a further call can return the same job until something else does.
Result<std::optional<records::Job>> select_due_jobs(sqlite3* db, std::int64_t now,
                                                    const std::vector<std::string>& blocked,
                                                    const std::vector<std::string>& phone_capped) {
  // The accounts that have pending jobs, one index seek each.
  auto accounts = DB_TRY(Stmt::prepare(
      db,
      "WITH RECURSIVE acc(id) AS ("
      " SELECT (SELECT MIN(account_id) FROM jobs WHERE status = 'pending')"
      " UNION ALL"
      " SELECT (SELECT MIN(account_id) FROM jobs WHERE status = 'pending' AND account_id > acc.id)"
      " FROM acc WHERE acc.id IS NOT NULL)"
      " SELECT id FROM acc WHERE id IS NOT NULL"));
  // One account's earliest due job, phone jobs (?3 = 1) and the others (?3 = 0) apart.
  auto earliest = DB_TRY(Stmt::prepare(
      db, fmt::format("SELECT {} FROM jobs WHERE status = 'pending' AND account_id = ?1"
                      " AND (phone IS NOT NULL) = ?3 AND run_at <= ?2 ORDER BY run_at LIMIT 1",
                      kJobCols)));

  std::optional<records::Job> best;
  // With pending jobs for accounts a and b, the recursion yields a, then the smallest id above it,
  // b, then NULL, which ends it and is filtered out. Without pending jobs the first value is
  // already NULL and the loop ends at once.
  for (;;) {
    bool row = DB_TRY(accounts.step());
    if (!row) break;
    auto account = DB_TRY(accounts.text(0));
    if (contains(blocked, account)) continue;
    // An account at its phone cap still offers its other jobs. At now = 100, let a hold a phone
    // job due at 40 and another job due at 60, and b a job due at 50: with a capped, 60 meets 50
    // and b's job is chosen; without the cap, a's 40 is.
    const bool phones_allowed = !contains(phone_capped, account);
    for (int phone = 0; phone <= (phones_allowed ? 1 : 0); ++phone) {
      earliest.reset();
      earliest.bind_text(1, account).bind_int(2, now).bind_int(3, phone);
      bool found = DB_TRY(earliest.step());
      if (!found) continue;
      auto job = DB_TRY(map_job_row(earliest));
      // The strict comparison keeps the first job found on a tie: the lower account id, and within
      // one account the job without a phone.
      if (!best || job.run_at < best->run_at) best = std::move(job);
    }
  }
  return best;
}

// Answers the number of job rows changed, 0 when none matched. The sent branch marks the row done
// whatever its status was. The two failure branches ask for 'running', so a row that has left that
// status in the meantime stays as it is.
Result<std::int64_t> finish_job(sqlite3* db, const std::string& id, const JobOutcome& outcome,
                                bool retry, std::int64_t retry_at) {
  if (const auto* sent = std::get_if<JobSent>(&outcome)) {
    // The day's counters go up with the row, so that deleting the row later lifts no cap.
    return in_transaction(db, [&]() -> Result<std::int64_t> {
      // One clock reading serves sent_at and the counters, so that a send around midnight belongs
      // to the same day in both.
      const std::int64_t now = timeutil::now_ts();
      auto st = DB_TRY(Stmt::prepare(
          db,
          "UPDATE jobs SET status = 'done', result = ?2, sent_text = ?3, error = NULL, sent_at = ?4"
          " WHERE id = ?1 RETURNING account_id, phone IS NOT NULL"));
      st.bind_text(1, id)
          .bind_text(2, sent->result)
          .bind_opt_text(3, sent->sent_text)
          .bind_int(4, now);
      if (!DB_TRY(st.step())) return std::int64_t{0};
      const std::string account_id = DB_TRY(st.text(0));
      const bool phone = DB_TRY(st.flag(1));
      // The account and phone columns are read first, since they belong to the row that finishing
      // the statement leaves behind.
      DB_CHECK(st.run());
      DB_CHECK(sent_counts::add_one(db, sent_counts::kJobs, account_id, now));
      // A phone job raises both counters, any other job just the first.
      if (phone) DB_CHECK(sent_counts::add_one(db, sent_counts::kPhoneJobs, account_id, now));
      return std::int64_t{1};
    });
  }
  const auto& failed = std::get<JobFailed>(outcome);
  // A retry keeps the error text beside the pending status and counts the attempt: attempts 2
  // becomes 3, and the job is due again at retry_at.
  if (retry) {
    auto st = DB_TRY(Stmt::prepare(
        db,
        "UPDATE jobs SET status = 'pending', run_at = ?3, attempts = attempts + 1, result = NULL,"
        " sent_text = NULL, error = ?2 WHERE id = ?1 AND status = 'running'"));
    st.bind_text(1, id).bind_text(2, failed.error).bind_int(3, retry_at);
    return st.run();
  }
  auto st = DB_TRY(
      Stmt::prepare(db,
                    "UPDATE jobs SET status = 'failed', attempts = attempts + 1, result = NULL,"
                    " sent_text = NULL, error = ?2 WHERE id = ?1 AND status = 'running'"));
  st.bind_text(1, id).bind_text(2, failed.error);
  return st.run();
}

// Spreads the jobs over start, start + step and so on, in the order they were due. The rows are
// read before the first is written, because a slot depends on the sorted whole. Given x due at
// 300, then y and z both at 100, start 1000 and step 60 put y at 1000, z at 1060 and x at 1120.
Result<std::int64_t> reschedule_jobs(sqlite3* db, const std::vector<std::string>& ids,
                                     std::int64_t start, std::int64_t step) {
  return in_transaction(db, [&]() -> Result<std::int64_t> {
    auto find = DB_TRY(Stmt::prepare(
        db,
        "SELECT id, run_at FROM jobs WHERE id = ?1 AND status IN ('pending', 'failed', 'done')"));
    std::vector<std::pair<std::string, std::int64_t>> work;
    std::set<std::string_view> seen;  // an id given twice is moved once
    for (const auto& id : ids) {
      if (!seen.insert(id).second) continue;
      find.reset();
      find.bind_text(1, id);
      bool row = DB_TRY(find.step());
      // An id that is unknown or in another status, such as running, takes no slot, so it leaves
      // no gap in the times.
      if (!row) continue;
      auto found_id = DB_TRY(find.text(0));
      auto run_at = DB_TRY(find.integer(1));
      work.emplace_back(std::move(found_id), run_at);
    }
    // The sort is stable so that jobs with equal old times keep the order of ids.
    std::stable_sort(work.begin(), work.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    // sent_at is not cleared on a job that was done, but the queries below that use it also ask
    // for status 'done', so the row drops out of them until it is sent again.
    auto update = DB_TRY(Stmt::prepare(
        db,
        "UPDATE jobs SET run_at = ?2, status = 'pending', attempts = 0, result = NULL,"
        " sent_text = NULL, error = NULL WHERE id = ?1 AND status IN ('pending', 'failed', "
        "'done')"));
    for (std::size_t k = 0; k < work.size(); ++k) {
      update.reset();
      update.bind_text(1, work[k].first).bind_int(2, start + static_cast<std::int64_t>(k) * step);
      DB_CHECK(update.run());
    }
    return static_cast<std::int64_t>(work.size());
  });
}

Result<std::vector<std::string>> select_job_ids_by_batch(sqlite3* db, const std::string& batch_id,
                                                         const std::string& status) {
  auto st = DB_TRY(
      Stmt::prepare(db, "SELECT id FROM jobs WHERE batch_id = ?1 AND status = ?2 ORDER BY run_at"));
  st.bind_text(1, batch_id).bind_text(2, status);
  return collect_texts(st);
}

// Running rows are skipped, so that finish_job still finds its row when the send ends. Unknown and
// repeated ids add 0 to the answer.
Result<std::int64_t> delete_jobs_not_running(sqlite3* db, const std::vector<std::string>& ids) {
  return in_transaction(db, [&]() -> Result<std::int64_t> {
    auto st = DB_TRY(Stmt::prepare(db, "DELETE FROM jobs WHERE id = ?1 AND status <> 'running'"));
    std::int64_t deleted = 0;
    for (const auto& id : ids) {
      st.reset();
      st.bind_text(1, id);
      deleted += DB_TRY(st.run());
    }
    return deleted;
  });
}

Result<void> insert_batch(sqlite3* db, const std::string& id, const std::string& account_id,
                          const std::string& name) {
  auto st = DB_TRY(Stmt::prepare(
      db, "INSERT INTO batches(id, account_id, name, created_at) VALUES(?1, ?2, ?3, ?4)"));
  st.bind_text(1, id).bind_text(2, account_id).bind_text(3, name).bind_int(4, timeutil::now_ts());
  DB_CHECK(st.run());
  return {};
}

Result<std::vector<records::BatchSummary>> select_batch_summaries(
    sqlite3* db, const std::optional<std::string>& account_id, std::int64_t limit) {
  // The newest batches first, through batches_list or batches_account_list, then the counts of
  // those batches only.
  static const std::string kSql[2] = {
      fmt::format("{} WHERE b.id IN (SELECT id FROM batches ORDER BY created_at DESC LIMIT ?2)"
                  " GROUP BY b.id ORDER BY b.created_at DESC",
                  kBatchSummarySelect),
      fmt::format("{} WHERE b.id IN (SELECT id FROM batches WHERE account_id = ?1"
                  " ORDER BY created_at DESC LIMIT ?2)"
                  " GROUP BY b.id ORDER BY b.created_at DESC",
                  kBatchSummarySelect),
  };
  // IN passes on no order, so both texts sort twice: inside to pick the newest ids, outside to
  // order the result. The limit is ?2 in both, which leaves ?1 unused without an account.
  auto st = DB_TRY(Stmt::prepare(db, kSql[account_id ? 1 : 0]));
  if (account_id) st.bind_text(1, *account_id);
  st.bind_int(2, limit);
  return collect(st, map_batch_summary_row);
}

// Keeps running jobs and, while a job remains, the batch row too. With three done jobs and one
// running, the first call answers 3 and keeps the batch; once the last job has ended, a second
// call answers 1 and removes it.
Result<std::int64_t> delete_batch_rows(sqlite3* db, const std::string& batch_id) {
  return in_transaction(db, [&]() -> Result<std::int64_t> {
    auto jobs =
        DB_TRY(Stmt::prepare(db, "DELETE FROM jobs WHERE batch_id = ?1 AND status <> 'running'"));
    jobs.bind_text(1, batch_id);
    const std::int64_t deleted = DB_TRY(jobs.run());
    auto left = DB_TRY(Stmt::prepare(db, "SELECT COUNT(*) FROM jobs WHERE batch_id = ?1"));
    left.bind_text(1, batch_id);
    // The answer counts job rows alone, so a batch that was already empty is removed with an
    // answer of 0.
    if (DB_TRY(query_int(left)) == 0) {
      auto batch = DB_TRY(Stmt::prepare(db, "DELETE FROM batches WHERE id = ?1"));
      batch.bind_text(1, batch_id);
      DB_CHECK(batch.run());
    }
    return deleted;
  });
}

// Counts the rows still stored, with since itself included, so deleting or rescheduling a done job
// lowers the answer.
Result<std::int64_t> count_done_since(sqlite3* db, const std::string& account_id,
                                      std::int64_t since) {
  auto st = DB_TRY(Stmt::prepare(
      db, "SELECT COUNT(*) FROM jobs WHERE account_id = ?1 AND status = 'done' AND sent_at >= ?2"));
  st.bind_text(1, account_id).bind_int(2, since);
  return query_int(st);
}

Result<std::int64_t> count_phone_done_since(sqlite3* db, const std::string& account_id,
                                            std::int64_t since) {
  auto st = DB_TRY(Stmt::prepare(db,
                                 "SELECT COUNT(*) FROM jobs WHERE account_id = ?1 AND status = "
                                 "'done' AND phone IS NOT NULL AND sent_at >= ?2"));
  st.bind_text(1, account_id).bind_int(2, since);
  return query_int(st);
}

Result<std::optional<std::int64_t>> last_sent_at(sqlite3* db, const std::string& account_id) {
  return optional_int_for(
      db, "SELECT MAX(sent_at) FROM jobs WHERE account_id = ?1 AND status = 'done'", account_id);
}

Result<std::optional<std::int64_t>> next_run_at(sqlite3* db, const std::string& account_id) {
  return optional_int_for(
      db, "SELECT MIN(run_at) FROM jobs WHERE account_id = ?1 AND status = 'pending'", account_id);
}

// Gathers its figures with separate queries and no transaction of its own, so they may stem from
// slightly different moments if another connection writes in between. The first error ends it
// without partial figures.
Result<records::AccountStats> account_stats(sqlite3* db, const std::string& account_id,
                                            std::int64_t day_start, std::int64_t failed_since) {
  records::AccountStats s;
  s.sent_today = DB_TRY(count_done_since(db, account_id, day_start));
  auto by_status =
      DB_TRY(Stmt::prepare(db, "SELECT COUNT(*) FROM jobs WHERE account_id = ?1 AND status = ?2"));
  // Pairs a status with the address of its field, so that one prepared statement fills three
  // counts. The list needs one element type, so the three fields have to share theirs.
  for (auto [status, field] : {std::pair{"pending", &s.pending}, std::pair{"running", &s.running},
                               std::pair{"done", &s.done_total}}) {
    by_status.reset();
    by_status.bind_text(1, account_id).bind_text(2, status);
    *field = DB_TRY(query_int(by_status));
  }
  // finish_job leaves run_at alone on a final failure, so failures are dated by when the job was
  // due, not by when it failed.
  auto failed = DB_TRY(Stmt::prepare(
      db,
      "SELECT COUNT(*) FROM jobs WHERE account_id = ?1 AND status = 'failed' AND run_at >= ?2"));
  failed.bind_text(1, account_id).bind_int(2, failed_since);
  s.failed_7d = DB_TRY(query_int(failed));
  s.last_sent_at = DB_TRY(last_sent_at(db, account_id));
  s.next_run_at = DB_TRY(next_run_at(db, account_id));
  // A batch counts once however many of its jobs wait: five pending jobs of one batch make 1.
  s.batches_active =
      DB_TRY(count_for(db,
                       "SELECT COUNT(DISTINCT batch_id) FROM jobs WHERE account_id = "
                       "?1 AND batch_id IS NOT NULL AND status IN ('pending', "
                       "'running')",
                       account_id));
  // Hidden and excluded contacts are counted as well, since neither flag is part of the condition.
  s.friends = DB_TRY(count_for(
      db, "SELECT COUNT(*) FROM contacts WHERE account_id = ?1 AND kind = 'friend'", account_id));
  s.groups = DB_TRY(count_for(
      db, "SELECT COUNT(*) FROM contacts WHERE account_id = ?1 AND kind = 'group'", account_id));
  // SUM over no rows is NULL, which COALESCE turns into 0 for an account without contacts.
  s.unread = DB_TRY(count_for(
      db, "SELECT COALESCE(SUM(unread), 0) FROM contacts WHERE account_id = ?1", account_id));
  s.pinned = DB_TRY(count_for(
      db, "SELECT COALESCE(SUM(pinned), 0) FROM contacts WHERE account_id = ?1", account_id));
  return s;
}

// Makes the list that select_due_jobs takes as blocked; one of the three flags is enough to hold
// back the whole account.
std::vector<std::string> blocked_account_ids(sqlite3* db,
                                             const std::vector<records::Account>& accounts,
                                             const SchedulerInfoFn& info) {
  std::vector<std::string> out;
  for (const auto& account : accounts) {
    const auto i = info(db, account.id);
    if (i.paused || i.quiet_now || i.capped) out.push_back(i.account_id);
  }
  return out;
}

// Makes the phone_capped list of select_due_jobs, which holds back phone jobs alone. An account
// may be in both lists; blocked is tested first there, so it then offers no job.
std::vector<std::string> phone_capped_account_ids(sqlite3* db,
                                                  const std::vector<records::Account>& accounts,
                                                  const SchedulerInfoFn& info) {
  std::vector<std::string> out;
  for (const auto& account : accounts) {
    const auto i = info(db, account.id);
    if (i.phone_capped) out.push_back(i.account_id);
  }
  return out;
}

Result<std::vector<std::string>> collect_account_ids(Stmt& st) { return collect_texts(st); }

// Counts across the accounts, and a running job still counts as waiting.
Result<std::int64_t> count_waiting_jobs(sqlite3* db) {
  auto st =
      DB_TRY(Stmt::prepare(db, "SELECT COUNT(*) FROM jobs WHERE status IN ('pending', 'running')"));
  return query_int(st);
}

}  // namespace torvane::db
