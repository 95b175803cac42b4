// How long a short call waits while heavy commands run, against the same call on an idle core:
// list_contacts of 50,000 contacts, add_jobs of 10,000 targets twice and friend_import of a
// 5,000-member file are sent from the interface, then, once they run, a list_accounts from the
// interface, a task posted to the main thread and a page's call answer. Idle and busy rounds
// alternate. The first argument sets the rounds.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "alternate.h"
#include "app/commands.h"
#include "base/app_config.h"
#include "fixtures.h"
#include "platform/headless/test_app.h"
#include "store/store_accounts.h"

namespace {

using namespace torvane;
using namespace torvane::bench;
using platform::headless::HeadlessApp;
using Clock = std::chrono::steady_clock;

struct Scene {
  TempDb dir{"commands"};
  std::unique_ptr<HeadlessApp> h;
  std::string members_path;
  json::Value add_jobs_args;

  Scene() {
    h = std::make_unique<HeadlessApp>(platform::headless::Options{}, dir.open());
    sqlite3* conn = h->state->db_unlocked();
    check(bool(db::insert_account(
              conn,
              records::Account{
                  .id = "acc", .name = "Tài khoản", .status = "logged_in", .created_at = 1})),
          "account");
    fill_contacts(conn);
    members_path = (dir.dir / "members.csv").string();
    std::ofstream out(members_path, std::ios::binary);
    out << "STT,Tên,User ID,Vai trò,Bạn bè,Ghi chú,Nhóm,Nhóm ID,Avatar\r\n";
    for (int i = 0; i < sized(5'000); ++i) {
      out << i + 1 << ",Thành viên " << i << "," << 2'000'000'000 + i << ",Thành viên,,,,,\r\n";
    }
    json::Value targets = json::Value::array();
    for (int i = 0; i < sized(10'000); ++i) {
      targets.push_back(
          {{"id", fmt::format("{}", 100000000 + i)}, {"name", fmt::format("Người nhận {}", i)}});
    }
    add_jobs_args = {{"accountId", "acc"},      {"targets", targets}, {"text", "Chào {name}"},
                     {"runAt", 1'800'000'000},  {"gapSecs", 8},       {"repeat", 2},
                     {"repeatEverySecs", 86400}};
  }

  // Sends the heavy commands without waiting; the futures answer when each is done.
  std::vector<std::future<Result<std::string>>> start_heavy() {
    std::vector<std::future<Result<std::string>>> answers;
    auto send = [&](const char* cmd, json::Value args) {
      auto p = std::make_shared<std::promise<Result<std::string>>>();
      answers.push_back(p->get_future());
      check(commands::dispatch(h->app, cmd, std::move(args),
                               [p](Result<std::string> r) { p->set_value(std::move(r)); }),
            cmd);
    };
    send("list_contacts", {{"accountId", "acc"}});
    send("add_jobs", add_jobs_args);
    send("friend_import",
         {{"accountId", "acc"}, {"path", members_path}, {"groupId", "g"}, {"groupName", "Nhóm"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the first one is running
    return answers;
  }

  void finish(std::vector<std::future<Result<std::string>>>& answers) {
    for (auto& a : answers) check(bool(a.get()), "heavy command");
    auto conn = h->state->lock_db();
    exec(conn, "DELETE FROM jobs; DELETE FROM batches; DELETE FROM friend_requests");
  }

  // One measured call on a quiet core or behind the heavy commands.
  double measure(bool busy, const std::function<void()>& call) {
    std::vector<std::future<Result<std::string>>> heavy;
    if (busy) heavy = start_heavy();
    const auto start = Clock::now();
    call();
    const double ms = ms_since(start);
    if (busy) finish(heavy);
    return ms;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int reps = bench::rounds(argc, argv, 7);
  Scene scene;
  auto& h = *scene.h;

  auto list_accounts = [&] { call_ok(h, "list_accounts", json::Value::object()); };
  bench::compare_measured(
      "probe_during_heavy_vs_idle", reps, [&] { return scene.measure(true, list_accounts); },
      [&] { return scene.measure(false, list_accounts); });

  auto main_task = [&] {
    std::promise<void> ran;
    h.shell.post_to_main([&ran] { ran.set_value(); });
    ran.get_future().wait();
  };
  bench::compare_measured(
      "main_thread_during_heavy_vs_idle", reps, [&] { return scene.measure(true, main_task); },
      [&] { return scene.measure(false, main_task); });

  const platform::Caller page{"main", "zalo-acc", app_config::built_in().zalo_chat_origin + "/"};
  auto page_answer = [&] {
    auto r = h.call(page, "bridge_result",
                    commands::Body{{{"id", "nobody"}, {"ok", true}, {"data", nullptr}}, false});
    check(r && *r == "null", "bridge_result");
  };
  bench::compare_measured(
      "page_call_during_heavy_vs_idle", reps, [&] { return scene.measure(true, page_answer); },
      [&] { return scene.measure(false, page_answer); });
  return 0;
}
