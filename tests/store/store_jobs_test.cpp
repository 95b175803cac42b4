/*
 * Checks the job queue on in-memory SQLite: listing jobs, choosing the next due one, recording its
 * outcome, rescheduling, batches and per-account figures. A running job ends as done or failed, or
 * goes back to pending for a retry. The tests put a job in a state by insert or direct SQL, call a
 * store function and often read the job back with get. Two tests also read SQLite's statement
 * counters to hold the list and next-run queries to their indexes, so they depend on query plans
 * as well as on data.
 */
#include "store/store_jobs.h"

#include <algorithm>
#include <string_view>
#include <tuple>

#include <gtest/gtest.h>

#include "base/timeutil.h"

namespace torvane::db {
namespace {

using records::Job;

Job job(std::string id, std::string account, std::int64_t run_at, std::string status = "pending") {
  Job j;
  j.id = std::move(id);
  j.account_id = std::move(account);
  j.target_id = "t-" + j.id;
  j.target_name = "Người nhận";
  j.text = "{Chào|Hi} {name}";
  j.run_at = run_at;
  j.status = std::move(status);
  j.created_at = 1;
  return j;
}

struct JobsStore : ::testing::Test {
  Handle db = open_database(":memory:").value();

  void add(const Job& j) { ASSERT_TRUE(insert_job(db.get(), j)) << j.id; }
  Job get(const std::string& id) {
    // A limit of -1 means no limit. Since the whole table is read, one unreadable row makes get
    // fail for the other jobs as well.
    auto all = select_jobs(db.get(), std::nullopt, std::nullopt, -1).value();
    for (auto& j : all) {
      if (j.id == id) return j;
    }
    ADD_FAILURE() << "no job " << id;
    return {};
  }
  std::optional<std::string> due(std::int64_t now, std::vector<std::string> blocked = {},
                                 std::vector<std::string> phone_capped = {}) {
    auto j = select_due_jobs(db.get(), now, blocked, phone_capped).value();
    return j ? std::optional(j->id) : std::nullopt;
  }
};

TEST_F(JobsStore, InsertedJobsReadBackWholeAndInOrder) {
  Job full = job("j1", "a", 100);
  full.result = R"({"ok":true})";
  full.sent_text = "Chào Lan";
  full.error = "lỗi";
  full.attempts = 2;
  full.images = {"/tmp/a.png", "/tmp/ảnh b.jpg"};
  full.split_images = true;
  full.batch_id = "b1";
  full.sent_at = 150;
  full.via_group_id = "g";
  full.via_group_name = "Nhóm";
  full.phone = "0901234567";
  add(full);
  add(job("j2", "a", 300));
  add(job("j3", "other", 200));
  EXPECT_FALSE(insert_job(db.get(), job("j1", "a", 1)));

  EXPECT_EQ(codec::encode(get("j1")), codec::encode(full));
  auto ids = [](const std::vector<Job>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.id);
    return out;
  };
  using Ids = std::vector<std::string>;
  // Latest run time first: 300, 200, 100. The limit applies after that order, so a limit of 1
  // returns j2.
  EXPECT_EQ(ids(select_jobs(db.get(), std::nullopt, std::nullopt, -1).value()),
            (Ids{"j2", "j3", "j1"}));
  EXPECT_EQ(ids(select_jobs(db.get(), "a", std::nullopt, 200).value()), (Ids{"j2", "j1"}));
  EXPECT_EQ(ids(select_jobs(db.get(), std::nullopt, "b1", 200).value()), (Ids{"j1"}));
  EXPECT_EQ(ids(select_jobs(db.get(), std::nullopt, std::nullopt, 1).value()), (Ids{"j2"}));
}

TEST_F(JobsStore, StoredValuesMapStrictly) {
  add(job("j", "a", 1));
  // Only a JSON array of strings with nothing after it yields images. Other content, even an array
  // holding a number, reads as an empty list and the job still loads, unlike the bad numeric
  // columns further down.
  const std::pair<const char*, std::vector<std::string>> images[] = {
      {"'[]'", {}},  {"''", {}},          {"'null'", {}},
      {"'[1]'", {}}, {"'[\"a\"] x'", {}}, {"'[\"a\",\"b\"]'", {"a", "b"}},
  };
  for (const auto& [sql, expected] : images) {
    SCOPED_TRACE(sql);
    ASSERT_TRUE(exec(db.get(), (std::string("UPDATE jobs SET images = ") + sql).c_str()));
    EXPECT_EQ(get("j").images, expected);
  }
  ASSERT_TRUE(exec(db.get(), "UPDATE jobs SET split_images = 2"));
  EXPECT_TRUE(get("j").split_images);

  add(job("k", "a", 2));
  for (const char* bad : {"UPDATE jobs SET run_at = 'soon' WHERE id = 'k'",
                          "UPDATE jobs SET run_at = 5.5 WHERE id = 'k'",
                          "UPDATE jobs SET attempts = 'x' WHERE id = 'k'"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(exec(db.get(), bad));
    EXPECT_FALSE(select_jobs(db.get(), std::nullopt, std::nullopt, -1));
    // Each bad update breaks one column; resetting both lets the next case start from a readable
    // row.
    ASSERT_TRUE(exec(db.get(), "UPDATE jobs SET run_at = 2, attempts = 0 WHERE id = 'k'"));
  }
}

TEST_F(JobsStore, DueMeansRunAtNotLaterThanNow) {
  EXPECT_EQ(due(1000), std::nullopt);
  add(job("later", "a", 1001));
  add(job("now", "b", 1000));
  // Its run time is the earliest of the three, so only its status can keep it out of the answer.
  add(job("done", "c", 10, "done"));
  EXPECT_EQ(due(1000), "now");
  EXPECT_EQ(due(1000, {"b"}), std::nullopt);
  EXPECT_EQ(due(1001, {"b"}), "later");
}

TEST_F(JobsStore, ABlockedAccountNeverHidesAnotherAccountsDueJob) {
  // Far more overdue jobs of blocked accounts than any fixed window of earliest rows.
  for (int i = 0; i < 120; ++i) {
    // Even numbers go to capped and odd ones to paused, so p0 at 100 is the earliest capped job.
    // That is what blocking only paused must return.
    add(job("p" + std::to_string(i), i % 2 ? "paused" : "capped", 100 + i));
  }
  add(job("free", "free", 5000));
  // The free job lies behind 120 earlier rows. Dropping blocked accounts after fetching a limited
  // number of rows would miss it, so the exclusion has to be part of the selection.
  EXPECT_EQ(due(6000, {"paused", "capped"}), "free");
  EXPECT_EQ(due(6000, {"paused"}), "p0");
  EXPECT_EQ(due(6000, {"paused", "capped", "free"}), std::nullopt);
}

TEST_F(JobsStore, APhoneCappedAccountStillSendsItsOtherJobs) {
  Job phone = job("phone", "a", 100);
  phone.phone = "0901234567";
  phone.target_id = "p:0901234567";
  add(phone);
  add(job("plain", "a", 200));
  add(job("other", "b", 300));
  EXPECT_EQ(due(1000), "phone");
  // The phone cap skips jobs that carry a phone, not the whole account, so plain at 200 is next. A
  // full block of a removes both of its jobs and leaves other at 300.
  EXPECT_EQ(due(1000, {}, {"a"}), "plain");
  EXPECT_EQ(due(1000, {"a"}, {}), "other");
  EXPECT_EQ(due(150, {}, {"a"}), std::nullopt);
}

TEST_F(JobsStore, FinishingRecordsTheOutcome) {
  Job running = job("j", "a", 100, "running");
  running.attempts = 1;
  running.error = "old";
  add(running);

  // Success clears the old error and leaves attempts at 1; only the failures below raise the
  // count.
  EXPECT_EQ(finish_job(db.get(), "j", JobSent{R"({"ok":1})", "Chào Lan"}, false, 0).value(), 1);
  Job j = get("j");
  EXPECT_EQ(j.status, "done");
  EXPECT_EQ(j.result, R"({"ok":1})");
  EXPECT_EQ(j.sent_text, "Chào Lan");
  EXPECT_EQ(j.error, std::nullopt);
  EXPECT_EQ(j.attempts, 1);
  // The clock is read again after the call, so the check allows 5 for time that may have passed in
  // between.
  EXPECT_GE(j.sent_at.value(), timeutil::now_ts() - 5);

  ASSERT_TRUE(exec(db.get(), "UPDATE jobs SET status = 'running'"));
  // With retry on, the job returns to pending at the given time 777, attempts goes from 1 to 2,
  // and the result and text of the earlier success are cleared.
  EXPECT_EQ(finish_job(db.get(), "j", JobFailed{"timeout"}, true, 777).value(), 1);
  j = get("j");
  EXPECT_EQ(j.status, "pending");
  EXPECT_EQ(j.run_at, 777);
  EXPECT_EQ(j.attempts, 2);
  EXPECT_EQ(j.result, std::nullopt);
  EXPECT_EQ(j.sent_text, std::nullopt);
  EXPECT_EQ(j.error, "timeout");

  ASSERT_TRUE(exec(db.get(), "UPDATE jobs SET status = 'running'"));
  // Without retry the given time is ignored: run_at stays 777, not 999. The failed attempt still
  // counts, making 3.
  EXPECT_EQ(finish_job(db.get(), "j", JobFailed{"blocked"}, false, 999).value(), 1);
  j = get("j");
  EXPECT_EQ(j.status, "failed");
  EXPECT_EQ(j.run_at, 777);
  EXPECT_EQ(j.attempts, 3);

  EXPECT_EQ(finish_job(db.get(), "gone", JobFailed{"x"}, true, 1).value(), 0);
}

TEST_F(JobsStore, AJobCancelledDuringItsAttemptStaysCancelled) {
  add(job("j", "a", 100, "running"));
  // Plays a cancel that arrives while the attempt is under way. The late outcome must change no
  // row, otherwise a retry would make the job pending and due again.
  ASSERT_TRUE(exec(db.get(), "UPDATE jobs SET status = 'cancelled' WHERE id = 'j'"));
  for (bool retry : {true, false}) {
    SCOPED_TRACE(retry);
    EXPECT_EQ(finish_job(db.get(), "j", JobFailed{"timeout"}, retry, 500).value(), 0);
    const Job j = get("j");
    EXPECT_EQ(j.status, "cancelled");
    EXPECT_EQ(j.run_at, 100);
    EXPECT_EQ(j.attempts, 0);
  }
  EXPECT_EQ(due(1000), std::nullopt);
}

TEST_F(JobsStore, RescheduleKeepsTheOrderOfTheOldRunTimes) {
  add(job("c", "a", 300, "failed"));
  Job a = job("a", "a", 100, "done");
  a.sent_at = 90;
  a.result = "r";
  a.sent_text = "s";
  a.error = "e";
  a.attempts = 3;
  add(a);
  add(job("b", "a", 100));
  add(job("r", "a", 50, "running"));
  add(job("x", "a", 60, "cancelled"));

  // An id given twice is counted and moved once.
  EXPECT_EQ(
      reschedule_jobs(db.get(), {"c", "r", "a", "missing", "b", "x", "a", "c"}, 1000, 8).value(),
      3);
  // The movable jobs are taken by old run time, a and b at 100 and then c at 300, and spaced by 8
  // from 1000: 1000, 1008, 1016. The running, cancelled and missing ids are skipped without using
  // up a slot, though r and x had earlier run times.
  EXPECT_EQ(get("a").run_at, 1000);
  EXPECT_EQ(get("b").run_at, 1008);
  EXPECT_EQ(get("c").run_at, 1016);
  const Job moved = get("a");
  EXPECT_EQ(moved.status, "pending");
  EXPECT_EQ(moved.attempts, 0);
  EXPECT_EQ(moved.result, std::nullopt);
  EXPECT_EQ(moved.sent_text, std::nullopt);
  EXPECT_EQ(moved.error, std::nullopt);
  // The outcome fields are cleared, but the time of the earlier send is kept.
  EXPECT_EQ(moved.sent_at, 90);
  EXPECT_EQ(get("r").run_at, 50);
  EXPECT_EQ(get("x").status, "cancelled");
  EXPECT_EQ(reschedule_jobs(db.get(), {"r", "x"}, 1, 8).value(), 0);
}

TEST_F(JobsStore, TransactionsLeaveNothingChangedOnFailure) {
  add(job("a", "a", 100, "failed"));
  add(job("b", "a", 200, "failed"));
  // The triggers refuse only job b, while a would succeed on its own. A loop without a transaction
  // could leave a moved or deleted before b fails.
  ASSERT_TRUE(exec(db.get(),
                   "CREATE TRIGGER refuse BEFORE UPDATE ON jobs WHEN OLD.id = 'b'"
                   " BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                   "CREATE TRIGGER refuse_delete BEFORE DELETE ON jobs WHEN OLD.id = 'b'"
                   " BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  EXPECT_FALSE(reschedule_jobs(db.get(), {"a", "b"}, 1000, 8));
  EXPECT_EQ(get("a").run_at, 100);
  EXPECT_EQ(get("a").status, "failed");
  EXPECT_FALSE(delete_jobs_not_running(db.get(), {"a", "b"}));
  EXPECT_EQ(select_jobs(db.get(), std::nullopt, std::nullopt, -1).value().size(), 2u);
}

TEST_F(JobsStore, DeletingABatchKeepsItsRunningJob) {
  ASSERT_TRUE(insert_batch(db.get(), "b1", "a", "Đợt 1"));
  EXPECT_FALSE(insert_batch(db.get(), "b1", "a", "again"));
  for (int i = 0; i < 5; ++i) {
    Job j = job("j" + std::to_string(i), "a", 100 + i, i == 0 ? "running" : "pending");
    j.batch_id = "b1";
    add(j);
  }
  // The return value counts deleted jobs. The batch row stays while a job of it remains, so the
  // running one still shows up in a summary.
  EXPECT_EQ(delete_batch_rows(db.get(), "b1").value(), 4);
  auto batches = select_batch_summaries(db.get(), std::nullopt, 100).value();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].running, 1);

  ASSERT_TRUE(exec(db.get(), "UPDATE jobs SET status = 'done'"));
  EXPECT_EQ(delete_batch_rows(db.get(), "b1").value(), 1);
  EXPECT_TRUE(select_batch_summaries(db.get(), std::nullopt, 100).value().empty());

  ASSERT_TRUE(insert_batch(db.get(), "empty", "a", "Trống"));
  // An empty batch returns 0 although its row is removed, so 0 does not tell it apart from an
  // unknown batch.
  EXPECT_EQ(delete_batch_rows(db.get(), "empty").value(), 0);
  EXPECT_TRUE(select_batch_summaries(db.get(), std::nullopt, 100).value().empty());
  EXPECT_EQ(delete_batch_rows(db.get(), "never").value(), 0);
}

// The lists read their rows through an index in their order: no sort of the table and no walk
// over rows they do not answer, whichever filters are given.
TEST_F(JobsStore, ListsWalkOnlyTheRowsTheyAnswer) {
  ASSERT_TRUE(exec(db.get(), "BEGIN"));
  std::vector<Job> all;
  for (int i = 0; i < 3000; ++i) {
    // 7919 and 1000 share no factor, so each run time from 0 to 999 occurs three times, in
    // scattered order. created_at settles those ties.
    Job j = job("j" + std::to_string(i), "acc" + std::to_string(i % 3), (i * 7919) % 1000);
    j.created_at = i;
    // As 30 is a multiple of 3, the jobs of a batch share one account: b7 belongs to acc1 because
    // 7 % 3 is 1. The filter pair acc2 and b7 therefore matches nothing.
    j.batch_id = "b" + std::to_string(i % 30);
    add(j);
    all.push_back(j);
  }
  for (int b = 0; b < 30; ++b) {
    ASSERT_TRUE(
        insert_batch(db.get(), "b" + std::to_string(b), "acc" + std::to_string(b % 3), "Đợt"));
  }
  // Replaces the creation times by the number in the id, b28 becoming 28, so that the newest batch
  // is known.
  ASSERT_TRUE(exec(db.get(), "COMMIT; UPDATE batches SET created_at = CAST(substr(id, 2) AS INT)"));
  std::sort(all.begin(), all.end(), [](const Job& a, const Job& b) {
    return std::tie(a.run_at, a.created_at) > std::tie(b.run_at, b.created_at);
  });

  // Sorts and full-scan steps of the kept job-list statements since the last look.
  auto work = [&] {
    int sorts = 0, scanned = 0;
    // Walks the statements still prepared on the connection and picks the job lists by a piece of
    // their SQL, so this text must follow the query if its ordering clause changes. The final 1
    // resets each counter on reading, which limits a count to one filter pair.
    for (auto* st = sqlite3_next_stmt(db.get(), nullptr); st;
         st = sqlite3_next_stmt(db.get(), st)) {
      if (std::string_view(sqlite3_sql(st)).find("ORDER BY run_at DESC") == std::string::npos)
        continue;
      sorts += sqlite3_stmt_status(st, SQLITE_STMTSTATUS_SORT, 1);
      scanned += sqlite3_stmt_status(st, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1);
    }
    return std::pair(sorts, scanned);
  };
  const std::pair<std::optional<std::string>, std::optional<std::string>> filters[] = {
      {std::nullopt, std::nullopt},
      {"acc1", std::nullopt},
      {std::nullopt, "b7"},
      {"acc1", "b7"},
      {"acc2", "b7"}};
  for (const auto& [account, batch] : filters) {
    SCOPED_TRACE(account.value_or("-") + " " + batch.value_or("-"));
    std::vector<std::string> expected;
    for (const auto& j : all) {
      if ((!account || j.account_id == *account) && (!batch || j.batch_id == *batch) &&
          expected.size() < 5)
        expected.push_back(j.id);
    }
    std::vector<std::string> got;
    const auto listed = select_jobs(db.get(), account, batch, 5).value();
    for (const auto& j : listed) got.push_back(j.id);
    EXPECT_EQ(got, expected);
    const auto [sorts, scanned] = work();
    EXPECT_EQ(sorts, 0);
    // Five rows are asked for; 10 leaves a little room but rules out walking the 3000 jobs or the
    // 100 of a batch.
    EXPECT_LE(scanned, 10);
  }

  auto newest = select_batch_summaries(db.get(), "acc1", 2).value();
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0].id, "b28");
  EXPECT_EQ(newest[1].id, "b25");
  EXPECT_EQ(newest[0].total, 100);
  EXPECT_EQ(select_batch_summaries(db.get(), std::nullopt, 1).value().at(0).id, "b29");
}

// The list indexes stay out of the other queries' plans: the next run of an account with many
// sent jobs before its pending one is one seek, not a walk over the sent ones.
TEST_F(JobsStore, ListIndexesLeaveTheCountersPlans) {
  ASSERT_TRUE(exec(db.get(), "BEGIN"));
  for (int i = 0; i < 3000; ++i) {
    Job j = job("d" + std::to_string(i), "acc" + std::to_string(i % 3), 1000 + i, "done");
    j.sent_at = 1000 + i;
    add(j);
  }
  add(job("p", "acc1", 900'000));
  ASSERT_TRUE(exec(db.get(), "COMMIT; ANALYZE"));
  for (auto* st = sqlite3_next_stmt(db.get(), nullptr); st; st = sqlite3_next_stmt(db.get(), st)) {
    // Reading with reset zeroes the step counters, so the work of the inserts is not counted
    // below.
    sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 1);
  }
  EXPECT_EQ(next_run_at(db.get(), "acc1").value(), 900'000);
  int steps = 0;
  for (auto* st = sqlite3_next_stmt(db.get(), nullptr); st; st = sqlite3_next_stmt(db.get(), st)) {
    steps += sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 1);
  }
  // Walking the 1000 sent jobs of acc1 would take at least one step per row, so staying under 200
  // shows they were passed over.
  EXPECT_LT(steps, 200);
}

TEST_F(JobsStore, BatchSummariesCountTheirJobs) {
  ASSERT_TRUE(insert_batch(db.get(), "b1", "a", "Một"));
  ASSERT_TRUE(insert_batch(db.get(), "empty", "a", "Trống"));
  ASSERT_TRUE(insert_batch(db.get(), "other", "z", "Khác"));
  const std::pair<const char*, std::int64_t> rows[] = {
      {"pending", 500}, {"pending", 400}, {"running", 1},  {"done", 2},
      {"failed", 3},    {"cancelled", 4}, {"cancelled", 5}};
  int n = 0;
  for (const auto& [status, run_at] : rows) {
    Job j = job("j" + std::to_string(n++), "a", run_at, status);
    j.batch_id = "b1";
    add(j);
  }
  ASSERT_TRUE(exec(db.get(),
                   "UPDATE batches SET created_at = 10 WHERE id = 'b1';"
                   "UPDATE batches SET created_at = 20 WHERE id = 'empty'"));
  auto all = select_batch_summaries(db.get(), "a", -1).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(codec::encode(all[0]),
            R"({"id":"empty","accountId":"a","name":"Trống","createdAt":20,"total":0,"pending":0,)"
            R"("running":0,"done":0,"failed":0,"cancelled":0,"nextRunAt":null})");
  // nextRunAt is the smaller pending time, 400; the earlier times of running and finished jobs do
  // not count.
  EXPECT_EQ(codec::encode(all[1]),
            R"({"id":"b1","accountId":"a","name":"Một","createdAt":10,"total":7,"pending":2,)"
            R"("running":1,"done":1,"failed":1,"cancelled":2,"nextRunAt":400})");
  EXPECT_EQ(select_batch_summaries(db.get(), std::nullopt, -1).value().size(), 3u);
  EXPECT_EQ(select_job_ids_by_batch(db.get(), "b1", "pending").value(),
            (std::vector<std::string>{"j1", "j0"}));
}

TEST_F(JobsStore, AccountFiguresCountFromTheirBoundaries) {
  const std::int64_t day = 1'000'000;
  const std::int64_t week = 900'000;
  auto empty = account_stats(db.get(), "a", day, week).value();
  // An account without rows must encode the same as a default overview, so missing data does not
  // turn into an error.
  EXPECT_EQ(codec::encode(records::AccountOverview{empty, 0, std::nullopt, false, false}),
            codec::encode(records::AccountOverview{}));

  auto done = [&](const char* id, std::int64_t sent_at, bool phone) {
    // The run time is 10 before the send, so d1 was due before the day start but sent on it; it
    // counts as today only if sent_at decides.
    Job j = job(id, "a", sent_at - 10, "done");
    j.sent_at = sent_at;
    if (phone) j.phone = "0901234567";
    add(j);
  };
  done("d1", day, false);     // at the day start: counted
  done("d2", day - 1, true);  // yesterday
  done("d3", day + 50, true);
  add(job("f1", "a", week, "failed"));      // due at the week start: counted
  add(job("f2", "a", week - 1, "failed"));  // due before it: not counted
  Job p = job("p1", "a", day + 500);
  p.batch_id = "b";
  add(p);
  add(job("r1", "a", day + 400, "running"));
  ASSERT_TRUE(exec(db.get(),
                   "INSERT INTO contacts(account_id, id, kind, name, updated_at, unread, pinned)"
                   " VALUES('a', 'c1', 'friend', 'A', 1, 3, 1), ('a', 'c2', 'group', 'G', 1, 4, 0),"
                   " ('a', 'c3', 'friend', 'B', 1, 0, 1), ('z', 'c1', 'friend', 'Z', 1, 9, 1)"));

  auto s = account_stats(db.get(), "a", day, week).value();
  EXPECT_EQ(s.sent_today, 2);
  EXPECT_EQ(s.pending, 1);
  EXPECT_EQ(s.running, 1);
  EXPECT_EQ(s.done_total, 3);
  EXPECT_EQ(s.failed_7d, 1);
  EXPECT_EQ(s.last_sent_at, day + 50);
  // The running job at day + 400 is earlier, but the next run looks at pending jobs only.
  EXPECT_EQ(s.next_run_at, day + 500);
  // No row was inserted into batches, so this figure comes from the batch_id of the pending job.
  EXPECT_EQ(s.batches_active, 1);
  EXPECT_EQ(s.friends, 2);
  EXPECT_EQ(s.groups, 1);
  EXPECT_EQ(s.unread, 7);
  EXPECT_EQ(s.pinned, 2);
  EXPECT_EQ(count_done_since(db.get(), "a", day).value(), 2);
  EXPECT_EQ(count_phone_done_since(db.get(), "a", day).value(), 1);
}

TEST_F(JobsStore, ACountThatCannotBeReadIsAnErrorNotZero) {
  // Zero is a valid count, so an unreadable table must stay distinguishable from an account that
  // has sent nothing.
  ASSERT_TRUE(exec(db.get(), "DROP TABLE jobs"));
  EXPECT_FALSE(count_done_since(db.get(), "a", 0));
  EXPECT_FALSE(count_phone_done_since(db.get(), "a", 0));
  EXPECT_FALSE(account_stats(db.get(), "a", 0, 0));
}

TEST_F(JobsStore, SchedulerListsKeepTheAccountOrder) {
  std::vector<records::Account> accounts(4);
  const char* ids[] = {"paused", "free", "quiet", "capped"};
  for (int i = 0; i < 4; ++i) accounts[i].id = ids[i];
  // The account state comes in through this function, so the lists are tested without any settings
  // in the database. quiet is both blocked and phone-capped and must appear in both lists.
  auto info = [](sqlite3*, const std::string& id) {
    records::SchedulerInfo i;
    i.account_id = id;
    i.paused = id == "paused";
    i.quiet_now = id == "quiet";
    i.capped = id == "capped";
    i.phone_capped = id == "free" || id == "quiet";
    return i;
  };
  // Being paused, quiet or capped is each enough to block. The result follows the input order, not
  // the alphabet, which would put capped first.
  EXPECT_EQ(blocked_account_ids(db.get(), accounts, info),
            (std::vector<std::string>{"paused", "quiet", "capped"}));
  EXPECT_EQ(phone_capped_account_ids(db.get(), accounts, info),
            (std::vector<std::string>{"free", "quiet"}));

  add(job("j1", "a", 100));
  add(job("j2", "b", 900));
  auto st = Stmt::prepare(db.get(),
                          "SELECT DISTINCT account_id FROM jobs WHERE status IN ('pending', "
                          "'running') AND run_at <= ?1")
                .value();
  st.bind_int(1, 500);
  EXPECT_EQ(collect_account_ids(st).value(), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace torvane::db
