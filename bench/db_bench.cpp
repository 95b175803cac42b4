// Database benchmarks, each beside a baseline measured in the same run. Prints "ratio NAME VALUE"
// lines (ours divided by the baseline) after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "db.h"
#include "store_contacts.h"
#include "store_jobs.h"

namespace {

using namespace torvane;

records::Job make_job(int i, const std::string& account, std::int64_t run_at) {
  records::Job j;
  j.id = "job-" + std::to_string(i);
  j.account_id = account;
  j.target_id = "target-" + std::to_string(i % 500);
  j.target_name = "Người nhận " + std::to_string(i % 500);
  j.text = "{Chào|Xin chào} {name}, shop có ưu đãi mới!";
  j.run_at = run_at;
  j.status = "pending";
  j.created_at = 1'700'000'000;
  j.images = {"/home/u/a.png"};
  j.batch_id = "batch-" + std::to_string(i / 1000);
  return j;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    std::abort();
  }
}

constexpr int kInsertCount = 20'000;

void BM_InsertJobsStore(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto db = db::open_database(":memory:").value();
    std::vector<records::Job> jobs;
    for (int i = 0; i < kInsertCount; ++i) jobs.push_back(make_job(i, "acc", 1000 + i));
    state.ResumeTiming();
    check(bool(db::exec(db.get(), "BEGIN")), "begin");
    for (const auto& j : jobs) check(bool(db::insert_job(db.get(), j)), "insert_job");
    check(bool(db::exec(db.get(), "COMMIT")), "commit");
  }
}

void BM_InsertJobsRaw(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto db = db::open_database(":memory:").value();
    std::vector<records::Job> jobs;
    for (int i = 0; i < kInsertCount; ++i) jobs.push_back(make_job(i, "acc", 1000 + i));
    state.ResumeTiming();
    sqlite3* h = db.get();
    sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        h,
        "INSERT INTO jobs(id, account_id, target_id, target_name, text, run_at,"
        " status, result, created_at, images, split_images, batch_id, sent_at,"
        " via_group_id, via_group_name, sent_text, error, attempts, phone)"
        " VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19)",
        -1, &st, nullptr);
    for (const auto& j : jobs) {
      sqlite3_bind_text(st, 1, j.id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, j.account_id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, j.target_id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 4, j.target_name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 5, j.text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 6, j.run_at);
      sqlite3_bind_text(st, 7, j.status.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_null(st, 8);
      sqlite3_bind_int64(st, 9, j.created_at);
      sqlite3_bind_text(st, 10, "[\"/home/u/a.png\"]", -1, SQLITE_STATIC);
      sqlite3_bind_int64(st, 11, 0);
      sqlite3_bind_text(st, 12, j.batch_id->c_str(), -1, SQLITE_TRANSIENT);
      for (int k = 13; k <= 17; ++k) sqlite3_bind_null(st, k);
      sqlite3_bind_int64(st, 18, 0);
      sqlite3_bind_null(st, 19);
      check(sqlite3_step(st) == SQLITE_DONE, "raw insert");
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
  }
}

// A table of `count` pending jobs, all overdue, over ten accounts; the first nine (blocked below)
// own nearly all of them, the tenth one job at the very end.
db::Handle& due_table(int count) {
  static std::map<int, db::Handle> tables;
  auto& slot = tables[count];
  if (slot) return slot;
  slot = db::open_database(":memory:").value();
  sqlite3* h = slot.get();
  check(bool(db::exec(h, "BEGIN")), "begin");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(
      h,
      "INSERT INTO jobs(id, account_id, target_id, target_name, text, run_at,"
      " status, created_at, phone) VALUES(?1, ?2, 't', 'T', 'x', ?3, 'pending', 1, ?4)",
      -1, &st, nullptr);
  for (int i = 0; i < count; ++i) {
    const std::string id = "j" + std::to_string(i);
    const std::string account = i == count - 1 ? "free" : "acc" + std::to_string(i % 9);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, account.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, 1000 + i);
    if (i % 3 == 0 && i != count - 1) {
      sqlite3_bind_text(st, 4, "0901234567", -1, SQLITE_STATIC);
    } else {
      sqlite3_bind_null(st, 4);
    }
    check(sqlite3_step(st) == SQLITE_DONE, "due insert");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  check(bool(db::exec(h, "COMMIT; ANALYZE")), "commit");
  return slot;
}

void BM_DueJobs(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  sqlite3* h = due_table(count).get();
  std::vector<std::string> blocked;
  for (int a = 0; a < 9; ++a) blocked.push_back("acc" + std::to_string(a));
  const std::vector<std::string> phone_capped = {"free"};
  for (auto _ : state) {
    auto job = db::select_due_jobs(h, 1'000'000'000, blocked, phone_capped);
    check(job && *job && (*job)->account_id == "free", "due job of the free account");
    benchmark::DoNotOptimize(job);
  }
}

constexpr int kContactCount = 50'000;

db::Handle& contacts_table() {
  static db::Handle db;
  if (db) return db;
  db = db::open_database(":memory:").value();
  std::vector<records::Contact> contacts;
  for (int i = 0; i < kContactCount; ++i) {
    records::Contact c;
    c.account_id = "acc";
    c.id = "c" + std::to_string(i);
    c.kind = i % 5 ? "friend" : "group";
    c.name = (i % 2 ? "Nguyễn " : "Trần ") + std::to_string((i * 7919) % kContactCount);
    c.avatar = "https://s120.zalo.example/avatar/" + std::to_string(i) + ".jpg";
    c.source = "contacts";
    contacts.push_back(std::move(c));
  }
  check(bool(db::replace_contacts(db.get(), "acc", contacts)), "contacts");
  sqlite3* h = db.get();
  check(bool(db::exec(h,
                      "INSERT INTO contact_tags SELECT account_id, id, 'khách quen' FROM contacts;"
                      "INSERT INTO contact_tags SELECT account_id, id, 'vip' FROM contacts"
                      " WHERE rowid % 3 = 0;")),
        "tags");
  return db;
}

void BM_ListContactsStore(benchmark::State& state) {
  sqlite3* h = contacts_table().get();
  for (auto _ : state) {
    auto list = db::select_contacts(h, "acc", std::nullopt);
    check(list && list->size() == kContactCount, "list");
    benchmark::DoNotOptimize(list);
  }
}

void BM_ListContactsRaw(benchmark::State& state) {
  sqlite3* h = contacts_table().get();
  const std::string sql = std::string("SELECT ") + db::kContactCols +
                          ", (SELECT group_concat(t.tag, char(31)) FROM contact_tags t"
                          " WHERE t.account_id = c.account_id AND t.contact_id = c.id)"
                          " FROM contacts c WHERE c.account_id = ?1 AND (?2 IS NULL OR c.kind = ?2)"
                          " ORDER BY c.name COLLATE NOCASE";
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr);
    sqlite3_bind_text(st, 1, "acc", -1, SQLITE_STATIC);
    sqlite3_bind_null(st, 2);
    std::size_t rows = 0, bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++rows;
      for (int c = 0; c < 13; ++c) bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
    }
    sqlite3_finalize(st);
    check(rows == kContactCount, "raw list");
    benchmark::DoNotOptimize(bytes);
  }
}

BENCHMARK(BM_InsertJobsStore)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_InsertJobsRaw)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DueJobs)->Arg(1'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_ListContactsStore)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ListContactsRaw)->Unit(benchmark::kMillisecond)->Iterations(10);

// Keeps every run's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}  // no colour codes before the ratio lines
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      m_ns[run.benchmark_name()] = run.real_accumulated_time * 1e9 / double(run.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio(const char* name, const std::string& ours, const std::string& base) const {
    const auto a = m_ns.find(ours);
    const auto b = m_ns.find(base);
    if (a == m_ns.end() || b == m_ns.end() || b->second <= 0) return;
    std::printf("ratio %s %.2f\n", name, a->second / b->second);
  }

 private:
  std::map<std::string, double> m_ns;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("insert_20k_jobs_store_vs_raw", "BM_InsertJobsStore/iterations:5",
                       "BM_InsertJobsRaw/iterations:5");
  reporter.print_ratio("due_jobs_1m_vs_1k", "BM_DueJobs/1000000/iterations:2000",
                       "BM_DueJobs/1000/iterations:2000");
  reporter.print_ratio("list_50k_contacts_store_vs_raw", "BM_ListContactsStore/iterations:10",
                       "BM_ListContactsRaw/iterations:10");
  benchmark::Shutdown();
  return 0;
}
