// How long a short command waits for the database while a large member import runs: a file of
// 800,000 members (fewer in a small run) is imported with friend_import from the interface, and
// meanwhile list_templates, a read that takes the database lock, is sent from the interface every
// few milliseconds. Its longest wait is set against its longest wait over as many calls on the
// idle database right after, in the same run. The first argument sets the rounds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "alternate.h"
#include "app/commands.h"
#include "fixtures.h"
#include "platform/headless/test_app.h"
#include "store/store_accounts.h"

namespace {

using namespace torvane;
using namespace torvane::bench;
using platform::headless::HeadlessApp;
using Steady = std::chrono::steady_clock;

struct Waits {
  std::vector<double> ms;
  double longest() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
  double middle() const { return ms.empty() ? 0 : median(ms); }
};

constexpr auto kPause = std::chrono::milliseconds(5);

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::rounds(argc, argv, 1);
  TempDb dir("import");
  HeadlessApp h(platform::headless::Options{}, dir.open());
  sqlite3* conn = h.state->db_unlocked();
  check(bool(db::insert_account(
            conn,
            records::Account{
                .id = "acc", .name = "Tài khoản", .status = "logged_in", .created_at = 1})),
        "account");
  fill_contacts(conn);

  // Short rows, so that 800,000 members stay within the largest list file an import reads.
  const int members = sized(800'000);
  const std::string path = (dir.dir / "members.csv").string();
  {
    std::ofstream out(path, std::ios::binary);
    out << "User ID,Tên\r\n";
    for (int i = 0; i < members; ++i) out << 2'000'000'000 + i << ",Tv " << i << "\r\n";
  }

  const json::Value probe_args = {{"accountId", "acc"}};
  auto probe = [&] {
    const auto start = Steady::now();
    call_ok(h, "list_templates", probe_args);
    return ms_since(start);
  };

  Waits busy;
  Waits idle;
  for (int round = 0; round < rounds; ++round) {
    {
      auto lock = h.state->lock_db();
      exec(lock, "DELETE FROM friend_requests");
    }
    auto done = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = done->get_future();
    std::atomic<bool> finished{false};
    const std::size_t busy_before = busy.ms.size();
    const auto import_start = Steady::now();
    check(commands::dispatch(
              h.app, "friend_import",
              {{"accountId", "acc"}, {"path", path}, {"groupId", "g"}, {"groupName", "Nhóm"}},
              [done, &finished](Result<std::string> r) {
                finished = true;
                done->set_value(std::move(r));
              }),
          "friend_import");
    while (!finished) {
      busy.ms.push_back(probe());
      std::this_thread::sleep_for(kPause);
    }
    const double import_ms = ms_since(import_start);
    auto result = answer.get();
    if (!result) std::fprintf(stderr, "friend_import: %s\n", result.error().text.c_str());
    check(bool(result), "friend_import");
    std::printf("round %d: %d members imported in %.1f ms, answer %s\n", round + 1, members,
                import_ms, result->c_str());
    // As many calls again on the idle database.
    for (std::size_t i = busy_before; i < busy.ms.size(); ++i) {
      idle.ms.push_back(probe());
      std::this_thread::sleep_for(kPause);
    }
  }

  std::printf("list_templates idle:   %zu calls, median %.3f ms, longest %.3f ms\n", idle.ms.size(),
              idle.middle(), idle.longest());
  std::printf("list_templates import: %zu calls, median %.3f ms, longest %.3f ms\n", busy.ms.size(),
              busy.middle(), busy.longest());
  std::printf("ratio import_800k_interface_wait_vs_idle %.2f\n",
              idle.longest() > 0 ? busy.longest() / idle.longest() : 0.0);
  return 0;
}
