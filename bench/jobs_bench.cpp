// Scheduled-message benchmarks, each beside a baseline measured in the same run. Prints
// "ratio NAME VALUE" lines (ours divided by the baseline) after the table.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db.h"
#include "ids.h"
#include "jobs.h"
#include "phones.h"
#include "platform/headless/test_app.h"
#include "scheduler.h"
#include "store_accounts.h"
#include "store_jobs.h"

namespace {

using namespace torvane;
using platform::headless::HeadlessApp;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    std::abort();
  }
}

ConnPtr memory_db() { return ConnPtr(db::open_database(":memory:").value().release()); }

// ---------------------------------------------------------------- add_jobs, 10,000 x 2

constexpr int kTargets = 10'000;

jobs::AddJobsArgs big_batch() {
  jobs::AddJobsArgs a;
  a.account_id = "acc";
  a.text = "{Chào|Xin chào} {name}, shop có ưu đãi mới!";
  for (int i = 0; i < kTargets; ++i) {
    a.targets.push_back({fmt::format("{}", 100000000 + i), fmt::format("Người nhận {}", i)});
  }
  a.run_at = 1'800'000'000;
  a.repeat = 2;
  a.repeat_every_secs = 86400;
  return a;
}

void BM_AddJobs(benchmark::State& state) {
  const auto args = big_batch();
  for (auto _ : state) {
    state.PauseTiming();
    auto h = std::make_unique<HeadlessApp>(platform::headless::Options{}, memory_db());
    state.ResumeTiming();
    auto made = jobs::add_jobs(h->app, *h->state, args);
    check(made && made->size() == 2 * kTargets, "add_jobs");
    state.PauseTiming();
    h.reset();
    state.ResumeTiming();
  }
}

// The same rows, prepared beforehand, written with one raw statement in one transaction.
void BM_AddJobsRawInserts(benchmark::State& state) {
  const auto args = big_batch();
  for (auto _ : state) {
    state.PauseTiming();
    auto db = db::open_database(":memory:").value();
    std::vector<records::Job> rows;
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < kTargets; ++i) {
        records::Job j;
        j.id = ids::new_uuid();
        j.account_id = "acc";
        j.target_id = args.targets[i].id;
        j.target_name = args.targets[i].name;
        j.text = args.text;
        j.run_at = *args.run_at + round * 86400 + i * 8;
        j.created_at = 1;
        j.batch_id = "b";
        rows.push_back(std::move(j));
      }
    }
    state.ResumeTiming();
    sqlite3* h = db.get();
    sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_exec(h,
                 "INSERT INTO batches(id, account_id, name, created_at) VALUES('b', 'acc', 'x', 1)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h,
                       "INSERT INTO jobs(id, account_id, target_id, target_name, text, run_at,"
                       " status, result, created_at, images, split_images, batch_id, sent_at,"
                       " via_group_id, via_group_name, sent_text, error, attempts, phone)"
                       " VALUES(?1,?2,?3,?4,?5,?6,'pending',NULL,?7,'[]',0,?8,NULL,NULL,NULL,"
                       "NULL,NULL,0,NULL)",
                       -1, &st, nullptr);
    for (const auto& j : rows) {
      sqlite3_bind_text(st, 1, j.id.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 2, j.account_id.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 3, j.target_id.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 4, j.target_name.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 5, j.text.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(st, 6, j.run_at);
      sqlite3_bind_int64(st, 7, j.created_at);
      sqlite3_bind_text(st, 8, j.batch_id->c_str(), -1, SQLITE_STATIC);
      check(sqlite3_step(st) == SQLITE_DONE, "raw insert");
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
}

// ---------------------------------------------------------------- one scheduler pass

constexpr int kAccounts = 10;
constexpr std::int64_t kNow = 1'800'000'000;

// `count` stored jobs over ten accounts: 200 due (20 per account), a tenth pending later, the
// rest sent long ago.
HeadlessApp& scheduler_app(int count) {
  static std::map<int, std::unique_ptr<HeadlessApp>> apps;
  auto& slot = apps[count];
  if (slot) return *slot;
  slot = std::make_unique<HeadlessApp>(platform::headless::Options{}, memory_db());
  auto conn = slot->state->lock_db();
  sqlite3* h = conn.get();
  for (int a = 0; a < kAccounts; ++a) {
    records::Account acc;
    acc.id = fmt::format("acc{}", a);
    acc.name = acc.id;
    acc.status = "logged_in";
    acc.created_at = a;
    check(bool(db::insert_account(h, acc)), "account");
  }
  check(bool(db::exec(h, "BEGIN")), "begin");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h,
                     "INSERT INTO jobs(id, account_id, target_id, target_name, text, run_at,"
                     " status, created_at, sent_at) VALUES(?1, ?2, 't', 'T', 'x', ?3, ?4, 1, ?5)",
                     -1, &st, nullptr);
  const int due = 200;
  const int later = count / 10;
  for (int i = 0; i < count; ++i) {
    const std::string id = fmt::format("j{}", i);
    const std::string account = fmt::format("acc{}", i % kAccounts);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, account.c_str(), -1, SQLITE_TRANSIENT);
    if (i < due) {
      sqlite3_bind_int64(st, 3, kNow - 1000 + i);
      sqlite3_bind_text(st, 4, "pending", -1, SQLITE_STATIC);
      sqlite3_bind_null(st, 5);
    } else if (i < due + later) {
      sqlite3_bind_int64(st, 3, kNow + 3600 + i);
      sqlite3_bind_text(st, 4, "pending", -1, SQLITE_STATIC);
      sqlite3_bind_null(st, 5);
    } else {
      sqlite3_bind_int64(st, 3, kNow - 90 * 86400 - i);
      sqlite3_bind_text(st, 4, "done", -1, SQLITE_STATIC);
      sqlite3_bind_int64(st, 5, kNow - 90 * 86400 - i);
    }
    check(sqlite3_step(st) == SQLITE_DONE, "job insert");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  check(bool(db::exec(h, "COMMIT; ANALYZE")), "commit");
  return *slot;
}

void BM_SchedulerPass(benchmark::State& state) {
  auto& h = scheduler_app(static_cast<int>(state.range(0)));
  const scheduler::StartJob drop = [](records::Job, queue::WindowGuard) {};
  for (auto _ : state) {
    const auto started = scheduler::tick(h.app, *h.state, kNow, drop);
    check(started == kAccounts, "one job per account");
    state.PauseTiming();
    {
      auto conn = h.state->lock_db();
      check(bool(db::exec(conn, "UPDATE jobs SET status = 'pending' WHERE status = 'running'")),
            "reset");
    }
    h.shell.flush();
    h.shell.clear_records();
    state.ResumeTiming();
  }
}

// ---------------------------------------------------------------- a 100,000-line phone list

constexpr int kPhoneLines = 100'000;

const std::string& phone_file() {
  static std::string path;
  if (!path.empty()) return path;
  path = (std::filesystem::temp_directory_path() / fmt::format("jobs-bench-{}.csv", ::getpid()))
             .string();
  std::ofstream out(path, std::ios::binary);
  out << "\xEF\xBB\xBFSTT,Họ và tên,Số điện thoại\r\n";
  for (int i = 0; i < kPhoneLines; ++i) {
    out << i + 1 << ",\"Nguyễn Văn " << i << "\",'+84 9" << fmt::format("{:08}", i) << "\r\n";
  }
  return path;
}

void BM_ImportPhoneList(benchmark::State& state) {
  const auto& path = phone_file();
  for (auto _ : state) {
    auto r = phones::import_phone_targets(path);
    check(r && r->targets.size() == kPhoneLines, "import");
    benchmark::DoNotOptimize(r);
  }
}

void BM_ReadFileLines(benchmark::State& state) {
  const auto& path = phone_file();
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
    check(lines.size() == kPhoneLines + 1, "lines");
    benchmark::DoNotOptimize(lines);
  }
}

BENCHMARK(BM_AddJobs)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_AddJobsRawInserts)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SchedulerPass)
    ->Arg(1'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200);
BENCHMARK(BM_ImportPhoneList)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ReadFileLines)->Unit(benchmark::kMillisecond)->Iterations(10);

// Keeps every run's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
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
  reporter.print_ratio("add_jobs_10k_x2_vs_raw_inserts", "BM_AddJobs/iterations:5",
                       "BM_AddJobsRawInserts/iterations:5");
  reporter.print_ratio("scheduler_pass_1m_vs_1k", "BM_SchedulerPass/1000000/iterations:200",
                       "BM_SchedulerPass/1000/iterations:200");
  reporter.print_ratio("import_100k_phone_lines_vs_reading_lines",
                       "BM_ImportPhoneList/iterations:10", "BM_ReadFileLines/iterations:10");
  std::filesystem::remove(phone_file());
  benchmark::Shutdown();
  return 0;
}
