// Scheduled-message benchmarks: each of our paths beside a baseline doing the same work with bare
// calls, both run in turn in the same process (see alternate.h). The first argument sets the
// rounds.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "alternate.h"
#include "base/ids.h"
#include "fixtures.h"
#include "messaging/phones.h"
#include "messaging/scheduler.h"
#include "platform/headless/test_app.h"
#include "store/db.h"
#include "store/store_accounts.h"
#include "store/store_jobs.h"

namespace {

using namespace torvane;
using namespace torvane::bench;
using platform::headless::HeadlessApp;

// ---------------------------------------------------------------- add_jobs, 10,000 x 2

constexpr std::int64_t kRunAt = 1'800'000'000;
constexpr std::int64_t kGap = 8;
const char* const kText = "{Chào|Xin chào} {name}, shop có ưu đãi mới!";

json::Value add_jobs_args() {
  json::Value targets = json::Value::array();
  const int count = sized(10'000);
  for (int i = 0; i < count; ++i) {
    targets.push_back(
        {{"id", fmt::format("{}", 100000000 + i)}, {"name", fmt::format("Người nhận {}", i)}});
  }
  return {{"accountId", "acc"},       {"targets", targets}, {"text", kText},
          {"runAt", kRunAt},          {"gapSecs", kGap},    {"repeat", 2},
          {"repeatEverySecs", 86400}, {"batchName", "Đợt"}};
}

// The same rows from the same arguments: read, inserted with one statement in one transaction
// and answered as the command answers them, by hand.
std::string raw_add_jobs(sqlite3* h, const json::Value& args) {
  struct Row {
    std::string id;
    const std::string* target_id;
    const std::string* target_name;
    std::int64_t run_at;
  };
  const auto& targets = args.at("targets");
  std::vector<Row> rows;
  rows.reserve(2 * targets.size());
  for (int round = 0; round < 2; ++round) {
    std::int64_t i = 0;
    for (const auto& t : targets) {
      rows.push_back({ids::new_uuid(), &t.at("id").get_ref<const std::string&>(),
                      &t.at("name").get_ref<const std::string&>(),
                      kRunAt + round * 86400 + i++ * kGap});
    }
  }
  const std::string batch = ids::new_hex_id();
  const std::int64_t now = 1'700'000'000;
  exec(h, "BEGIN");
  sqlite3_stmt* b = prepare(
      h, "INSERT INTO batches(id, account_id, name, created_at) VALUES(?1, 'acc', 'Đợt', ?2)");
  sqlite3_bind_text(b, 1, batch.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_int64(b, 2, now);
  check(sqlite3_step(b) == SQLITE_DONE, "batch");
  sqlite3_finalize(b);
  sqlite3_stmt* st =
      prepare(h,
              "INSERT INTO jobs(id, account_id, target_id, target_name, text, run_at,"
              " status, result, created_at, images, split_images, batch_id, sent_at,"
              " via_group_id, via_group_name, sent_text, error, attempts, phone)"
              " VALUES(?1,'acc',?2,?3,?4,?5,'pending',NULL,?6,'[]',0,?7,NULL,NULL,"
              "NULL,NULL,NULL,0,NULL)");
  std::string out = "[";
  for (const auto& r : rows) {
    sqlite3_bind_text(st, 1, r.id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, r.target_id->c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, r.target_name->c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, kText, -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 5, r.run_at);
    sqlite3_bind_int64(st, 6, now);
    sqlite3_bind_text(st, 7, batch.c_str(), -1, SQLITE_STATIC);
    check(sqlite3_step(st) == SQLITE_DONE, "raw insert");
    sqlite3_reset(st);
    if (out.size() > 1) out += ',';
    out += "{\"id\":";
    json::write_string(out, r.id);
    out += ",\"accountId\":\"acc\",\"targetId\":";
    json::write_string(out, *r.target_id);
    out += ",\"targetName\":";
    json::write_string(out, *r.target_name);
    out += ",\"text\":";
    json::write_string(out, kText);
    fmt::format_to(std::back_inserter(out),
                   ",\"runAt\":{},\"status\":\"pending\",\"result\":null,\"sentText\":null,"
                   "\"error\":null,\"attempts\":0,\"createdAt\":{},\"images\":[],"
                   "\"splitImages\":false,\"batchId\":",
                   r.run_at, now);
    json::write_string(out, batch);
    out += ",\"sentAt\":null,\"viaGroupId\":null,\"viaGroupName\":null,\"phone\":null}";
  }
  sqlite3_finalize(st);
  exec(h, "COMMIT");
  out += ']';
  return out;
}

void add_jobs(int reps) {
  TempDb dir("add-jobs");
  HeadlessApp h({}, dir.open());
  const json::Value args = add_jobs_args();
  auto clear = [&] {
    auto conn = h.state->lock_db();
    exec(conn, "DELETE FROM jobs; DELETE FROM batches");
  };
  std::size_t ours_size = 0, raw_size = 0;
  bench::compare("add_jobs_20k_answer_vs_raw", reps,
                 {clear, [&] { ours_size = call_ok(h, "add_jobs", args).size(); }},
                 {clear, [&] {
                    auto conn = h.state->lock_db();
                    raw_size = raw_add_jobs(conn, args).size();
                  }});
  // The answers differ only in the digits of their times and random ids.
  check(ours_size > raw_size * 9 / 10 && ours_size < raw_size * 11 / 10, "answers alike");
}

// ---------------------------------------------------------------- one scheduler pass

constexpr int kAccounts = 10;
constexpr std::int64_t kNow = 1'800'000'000;

// `count` stored jobs over ten accounts: 200 due (20 per account), a tenth pending later, the
// rest sent long ago.
std::unique_ptr<HeadlessApp> scheduler_app(int count) {
  auto app = std::make_unique<HeadlessApp>(
      platform::headless::Options{}, ConnPtr(db::open_database(":memory:").value().release()));
  auto conn = app->state->lock_db();
  sqlite3* h = conn.get();
  for (int a = 0; a < kAccounts; ++a) {
    records::Account acc;
    acc.id = fmt::format("acc{}", a);
    acc.name = acc.id;
    acc.status = "logged_in";
    acc.created_at = a;
    check(bool(db::insert_account(h, acc)), "account");
  }
  exec(h, "BEGIN");
  sqlite3_stmt* st =
      prepare(h,
              "INSERT INTO jobs(id, account_id, target_id, target_name, text, run_at,"
              " status, created_at, sent_at) VALUES(?1, ?2, 't', 'T', 'x', ?3, ?4, 1, ?5)");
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
  exec(h, "COMMIT; ANALYZE");
  return app;
}

void scheduler_pass(int reps) {
  auto big = scheduler_app(sized(1'000'000));
  auto small = scheduler_app(sized(1'000));
  const scheduler::StartJob drop = [](records::Job, queue::WindowGuard) {};
  auto side = [&](HeadlessApp& h) {
    return bench::Side{
        [&h] {
          {
            auto conn = h.state->lock_db();
            exec(conn, "UPDATE jobs SET status = 'pending' WHERE status = 'running'");
          }
          h.shell.flush();
          h.shell.clear_records();
        },
        [&h, &drop] {
          check(scheduler::tick(h.app, *h.state, kNow, drop) == kAccounts, "one job per account");
        }};
  };
  bench::compare("scheduler_pass_1m_vs_1k", reps, side(*big), side(*small));
}

// ---------------------------------------------------------------- a 100,000-line phone list

const std::size_t kPhoneLines = static_cast<std::size_t>(sized(100'000));

std::string phone_file() {
  auto path =
      (std::filesystem::temp_directory_path() / fmt::format("jobs-bench-{}.csv", ::getpid()))
          .string();
  std::ofstream out(path, std::ios::binary);
  out << "\xEF\xBB\xBFSTT,Họ và tên,Số điện thoại\r\n";
  for (std::size_t i = 0; i < kPhoneLines; ++i) {
    out << i + 1 << ",\"Nguyễn Văn " << i << "\",'+84 9" << fmt::format("{:08}", i) << "\r\n";
  }
  return path;
}

// The same file read and parsed by the shortest code that gives the same list: lines, quoted
// fields, the number's digits completed to ten, repeats dropped.
std::size_t raw_phone_list(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  std::getline(in, line);  // the header
  std::unordered_set<std::string> seen;
  std::vector<std::pair<std::string, std::string>> targets;
  std::vector<std::string> fields;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    fields.assign(1, std::string());
    bool quoted = false;
    for (char c : line) {
      if (c == '"') {
        quoted = !quoted;
      } else if (c == ',' && !quoted) {
        fields.emplace_back();
      } else {
        fields.back().push_back(c);
      }
    }
    if (fields.size() < 3) continue;
    std::string digits;
    for (char c : fields[2]) {
      if (c >= '0' && c <= '9') digits.push_back(c);
    }
    if (digits.size() == 11 && digits.starts_with("84")) digits = "0" + digits.substr(2);
    if (digits.size() != 10 || digits[0] != '0' || !seen.insert(digits).second) continue;
    targets.emplace_back(std::move(digits), std::move(fields[1]));
  }
  return targets.size();
}

void phone_import(int reps) {
  const std::string path = phone_file();
  check(raw_phone_list(path) == kPhoneLines, "raw list");
  bench::compare("import_100k_phone_lines_vs_raw_parse", reps,
                 {[] {},
                  [&] {
                    auto r = phones::import_phone_targets(path);
                    check(r && r->targets.size() == kPhoneLines, "import");
                  }},
                 {[] {}, [&] { check(raw_phone_list(path) == kPhoneLines, "raw list"); }});
  std::filesystem::remove(path);
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = bench::rounds(argc, argv, 7);
  add_jobs(reps);
  scheduler_pass(reps);
  phone_import(reps);
  return 0;
}
