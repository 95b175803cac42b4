/*
 * Drives the command dispatcher through a headless application, from the reading of arguments to
 * the answer text that the interface receives. The first tests compare exact answers for many
 * argument shapes and names, and for an application with no managed state. The later ones hold the
 * database connection, or write in the middle of a read, to pin down threading: changing commands
 * wait and keep their order, while the main thread, page events and short reads go on. Tests that
 * need the separate read connection use a database file, the others a database in memory.
 */
#include "app/commands.h"

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/timeutil.h"
#include "build_config.h"
#include "platform/headless/test_app.h"
#include "store/db.h"
#include "store/store_accounts.h"
#include "store/store_jobs.h"

namespace torvane::commands {
namespace {

using platform::headless::err;
using platform::headless::HeadlessApp;
using platform::headless::ok;
using platform::headless::outcome;

// Ownership of the connection passes from the opened database to the ConnPtr: release gives up the
// handle, so it is closed once.
ConnPtr memory_db() { return ConnPtr(db::open_database(":memory:").value().release()); }

// A caller whose label and origin both fit the Zalo rules, for the cases that reach the bridge's
// commands; the origin comes from the build's own configuration.
platform::Caller zalo_page() {
  return {"main", "zalo-A", std::string(build::kZaloChatOrigin) + "/"};
}

// Builds the full refusal for one argument, so that each case spells out only the key, the command
// and the detail.
std::string bad(std::string_view key, std::string_view cmd, std::string_view detail) {
  return err("invalid args `" + std::string(key) + "` for command `" + std::string(cmd) +
             "`: " + std::string(detail));
}

// A body sent as raw bytes, which has no keys to look up. The flag and not the null value marks it
// as such, since a JSON null is also possible.
Body bytes() { return Body{nullptr, true}; }
Body args(json::Value v) { return Body{std::move(v), false}; }

// Each case gives a body and the exact answer. Where several arguments are wrong or absent, the
// answer names the first one in the command's own order: add_jobs without text but with an
// incomplete target complains about targets, and save_auto_reply without an account complains
// about accountId although other keys are absent too.
TEST(Dispatcher, ArgumentsAreReadInOrderAndTheFirstFailureAnswers) {
  // One application serves all the cases, so a case that changed stored data would show in those
  // after it. The list cases expect [] and rely on no earlier case adding an account or a job.
  HeadlessApp h({}, memory_db());
  struct Case {
    const char* cmd;
    Body body;
    std::string expected;
    // Cases that name no caller are sent as the interface; those meant for the bridge's commands
    // override it.
    platform::Caller caller = interface_caller();
  };
  // Complete except for hiddenPin, so that the first settings case fails on that one field.
  const json::Value without_pin = {
      {"schedulerPaused", false}, {"quietEnabled", false}, {"quietFrom", "22:00"},
      {"quietTo", "07:00"},       {"dailyCap", 0},         {"autoReplyEnabled", false}};
  json::Value with_pin = without_pin;
  // An empty text counts as present: with it the settings are accepted and reading moves on to
  // clearHiddenPin, which is the argument that then fails.
  with_pin["hiddenPin"] = "";
  const Case cases[] = {
      // integers refuse fractions; null and absent are none
      {"list_jobs", args({{"limit", 2.5}}),
       bad("limit", "list_jobs", "invalid type: floating point `2.5`, expected i64")},
      {"list_jobs", args({{"limit", 2.0}}),
       bad("limit", "list_jobs", "invalid type: floating point `2.0`, expected i64")},
      {"list_jobs", args({{"limit", nullptr}, {"accountId", nullptr}}), ok("[]")},
      {"list_jobs", args(json::Value::object()), ok("[]")},
      {"export_conversation",
       args({{"accountId", "A"},
             {"targetId", "t"},
             {"targetName", "n"},
             {"outDir", "/tmp"},
             {"maxMessages", 10.5}}),
       bad("maxMessages", "export_conversation",
           "invalid type: floating point `10.5`, expected i64")},
      // required texts
      {"cancel_job", args({{"id", nullptr}}),
       bad("id", "cancel_job", "invalid type: null, expected a string")},
      {"cancel_job", args(json::Value::object()),
       bad("id", "cancel_job", "command cancel_job missing required key id")},
      {"cancel_job", args({{"ID", "x"}}),
       bad("id", "cancel_job", "command cancel_job missing required key id")},
      {"save_auto_reply", args({{"matchMode", "contains"}}),
       bad("accountId", "save_auto_reply",
           "command save_auto_reply missing required key accountId")},
      {"set_contacts_excluded", args({{"accountId", "A"}, {"ids", {"x"}}}),
       bad("excluded", "set_contacts_excluded",
           "command set_contacts_excluded missing required key excluded")},
      {"set_contacts_tag",
       args({{"accountId", "A"}, {"ids", json::Value::array()}, {"tag", "t"}, {"add", "true"}}),
       bad("add", "set_contacts_tag", "invalid type: string \"true\", expected a boolean")},
      // unsigned
      {"zalo_call", args({{"accountId", "A"}, {"method", "ping"}, {"timeoutMs", -5}}),
       bad("timeoutMs", "zalo_call", "invalid value: integer `-5`, expected u64")},
      // numbers take integers and fractions; booleans must be booleans
      {"set_zalo_viewport",
       args({{"accountId", "A"}, {"x", 10}, {"y", 0}, {"w", 0}, {"h", 0}, {"visible", false}}),
       ok("null")},
      {"set_zalo_viewport",
       args({{"accountId", "A"}, {"x", 10.5}, {"y", 0}, {"w", 0}, {"h", 0}, {"visible", false}}),
       ok("null")},
      {"set_zalo_viewport",
       args({{"accountId", "A"}, {"x", "10"}, {"y", 0}, {"w", 0}, {"h", 0}, {"visible", false}}),
       bad("x", "set_zalo_viewport", "invalid type: string \"10\", expected f64")},
      {"set_zalo_viewport",
       args({{"accountId", "A"}, {"x", 0}, {"y", 0}, {"w", 0}, {"h", 0}, {"visible", 1}}),
       bad("visible", "set_zalo_viewport", "invalid type: integer `1`, expected a boolean")},
      // lists: every element must fit
      {"add_jobs",
       args({{"accountId", "A"},
             {"targets", {{{"id", "1"}, {"name", "a"}}}},
             {"text", "x"},
             {"roundStarts", {1, 1.5}}}),
       bad("roundStarts", "add_jobs", "invalid type: floating point `1.5`, expected i64")},
      {"add_jobs", args({{"accountId", "A"}, {"targets", {{{"id", "1"}}}}, {"text", "x"}}),
       bad("targets", "add_jobs", "missing field `name`")},
      {"add_jobs", args({{"accountId", "A"}, {"targets", {{{"id", "1"}, {"name", "a"}}}}}),
       bad("text", "add_jobs", "command add_jobs missing required key text")},
      {"run_jobs_now", args({{"ids", {"a", 1}}}),
       bad("ids", "run_jobs_now", "invalid type: integer `1`, expected a string")},
      // records
      {"save_account_settings", args({{"accountId", "A"}, {"settings", without_pin}}),
       bad("settings", "save_account_settings", "missing field `hiddenPin`")},
      {"save_account_settings",
       args({{"accountId", "A"}, {"settings", with_pin}, {"clearHiddenPin", "yes"}}),
       bad("clearHiddenPin", "save_account_settings",
           "invalid type: string \"yes\", expected a boolean")},
      {"save_app_settings", args({{"settings", nullptr}}),
       bad("settings", "save_app_settings", "invalid type: null, expected struct AppSettings")},
      // JSON: null is a value, absence is not
      {"bridge_event", args({{"kind", "ready"}}),
       bad("payload", "bridge_event", "command bridge_event missing required key payload"),
       zalo_page()},
      {"bridge_event", args({{"kind", "ready"}, {"payload", nullptr}}), ok("null"), zalo_page()},
      {"bridge_result", args({{"id", "nobody"}, {"ok", true}, {"data", nullptr}}), ok("null"),
       zalo_page()},
      // a body that is not an object has no keys
      {"list_accounts", args(json::Value::array()), ok("[]")},
      {"list_jobs", args(json::Value::array()), ok("[]")},
      {"cancel_job", args({1, 2}),
       bad("id", "cancel_job", "command cancel_job missing required key id")},
      // raw bytes: fine without sent arguments, refused at the first sent one
      {"list_accounts", bytes(), ok("[]")},
      {"cancel_export", bytes(), ok("null")},
      // this build carries no update key, so the updater cannot be made
      {"check_update", bytes(),
       err("Bản này không có khoá cập nhật nên không kiểm tra được bản mới.")},
      {"app_settings", bytes(),
       ok(R"({"notifications":true,"preventSleep":true,"closeToTray":true,"autostart":false})")},
      {"cancel_job", bytes(),
       bad("id", "cancel_job",
           "command cancel_job expected a value for key id but the IPC call used a bytes payload")},
      {"list_jobs", bytes(),
       bad("accountId", "list_jobs",
           "command list_jobs expected a value for key accountId but the IPC call used a bytes "
           "payload")},
      // access is decided first
      {"bridge_result", args({{"id", "x"}, {"ok", true}, {"data", nullptr}}),
       err("Command bridge_result not allowed by ACL")},
      {"list_accounts", args(json::Value::object()),
       err("Command list_accounts not allowed by ACL"), zalo_page()},
  };
  // The call goes through the access rules before the dispatcher, so a refused caller gets the ACL
  // text even when the arguments are in order.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + (c.body.bytes ? "<bytes>" : json::dump(c.body.value)));
    EXPECT_EQ(outcome(h.call(c.caller, c.cmd, c.body)), c.expected);
  }
  // The cancel_export case sent bytes and takes no sent arguments, so it ran in full; the flag
  // shows that its effect took place and not only its answer.
  EXPECT_TRUE(h.state->export_cancel.load());
}

// Calls dispatch directly, without the access rules, which would refuse these names first. A name
// must match in letter case and length, with no trimming of spaces.
TEST(Dispatcher, NamesMatchExactly) {
  HeadlessApp h({}, memory_db());
  for (const char* name : {"List_accounts", "list_accounts ", "list_acount", "list_accountss", "",
                           "plugin:event|listen"}) {
    SCOPED_TRACE(name);
    bool answered = false;
    // For an unknown name the return value is the whole answer and the callback is left uncalled,
    // so the caller has to answer with the not-found text itself.
    EXPECT_FALSE(dispatch(h.app, name, json::Value::object(),
                          [&](Result<std::string>) { answered = true; }));
    EXPECT_FALSE(answered);
  }
  EXPECT_EQ(not_found_text("list_acount"), "Command list_acount not found");

  // The table: every name once, within the lengths the access rules expect.
  std::set<std::string_view> seen;
  for (const auto& c : command_table()) {
    // Insertion reports false for a name that is already in the set, which is how a duplicate
    // entry shows.
    EXPECT_TRUE(seen.insert(c.name).second) << c.name;
    // The shortest and longest allowed names are 8 and 23 characters; list_jobs has 9, for
    // instance, and set_contacts_excluded has 21.
    EXPECT_GE(c.name.size(), 8u) << c.name;
    EXPECT_LE(c.name.size(), 23u) << c.name;
  }
}

// Builds the application by hand in order to leave out the state that the other tests get from
// HeadlessApp.
TEST(Dispatcher, StateMustBeManaged) {
  platform::headless::HeadlessShell shell;
  App app(shell);
  app.set_main_thread(shell.main_thread_id());
  std::promise<Result<std::string>> answer;
  // The name is known, so dispatch accepts the call and returns true; the missing state is
  // reported through the callback as a failed answer.
  ASSERT_TRUE(dispatch(app, "list_accounts", json::Value::object(),
                       [&](Result<std::string> r) { answer.set_value(std::move(r)); }));
  EXPECT_EQ(outcome(answer.get_future().get()),
            err("state not managed for field `state` on command `list_accounts`. You must call "
                "`.manage()` before using this command"));
}

// A synchronous command that waits for the database keeps neither the main thread nor the pages
// waiting; the interface's commands still answer in the order they were sent.
TEST(Dispatcher, SynchronousCommandsLeaveTheMainThreadAndThePagesFree) {
  using namespace std::chrono_literals;
  HeadlessApp h({}, memory_db());
  // Gives the account a page to emit from. Its handler ignores calls, because this test only sends
  // events in the other direction.
  h.shell.attach_page("zalo-A",
                      [](const platform::headless::PageCall&, platform::headless::Respond) {});
  {
    // The block releases the connection before the next part takes it again on this same thread.
    auto conn = h.state->lock_db();
    ASSERT_TRUE(db::insert_account(
        conn, records::Account{.id = "A", .name = "Cũ", .status = "logged_in", .created_at = 1}));
  }
  std::promise<Result<std::string>> renamed;
  std::promise<Result<std::string>> renamed_again;
  {
    // Stands in for a long piece of database work. Everything up to the end of this block has to
    // happen while the lock is held, or the test would show nothing about waiting.
    auto held = h.state->lock_db();  // the interface's commands now wait for the database
    // That this line returns at all is part of the test: running the command in place would block
    // here on the lock that this thread already holds.
    ASSERT_TRUE(dispatch(h.app, "rename_account", json::Value{{"id", "A"}, {"name", "Mới"}},
                         [&](Result<std::string> r) { renamed.set_value(std::move(r)); }));
    ASSERT_TRUE(dispatch(h.app, "rename_account", json::Value{{"id", "A"}, {"name", "Mới nhất"}},
                         [&](Result<std::string> r) { renamed_again.set_value(std::move(r)); }));

    std::promise<void> ran;
    // A task posted after the two renames runs on the main thread although both are still waiting,
    // so neither of them occupies that thread.
    h.shell.post_to_main([&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);

    // The page's event has to travel on to the interface as zalo-export while the database is
    // still held.
    h.shell.page_emit("zalo-A", "export", json::Value{{"id", "t1"}, {"name", "Lan"}});
    // The event arrives on another thread, so the test polls for it and gives up after five
    // seconds instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (h.shell.events_named("zalo-export").empty() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(h.shell.events_named("zalo-export").size(), 1u);
  }
  // The lock is free from here on, so both renames can finish and their answers can be waited for
  // without a limit.
  EXPECT_EQ(outcome(renamed.get_future().get()), ok("null"));
  EXPECT_EQ(outcome(renamed_again.get_future().get()), ok("null"));
  auto accounts = h.call_value("list_accounts", json::Value::object()).value();
  // Both commands write the same row, so the final name tells the order: had the second run first,
  // the name would be Mới.
  EXPECT_EQ(accounts.at(0).at("name"), "Mới nhất");
}

// The short reads the interface polls answer on a database file while a long command holds the
// connection inside an open transaction, and see what was answered before it, not what is still
// uncommitted.
TEST(Dispatcher, ShortReadsAnswerWhileACommandHoldsTheDatabase) {
  using namespace std::chrono_literals;
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("torvane-reads-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    HeadlessApp h({}, ConnPtr(db::open_database((dir / "torvane.db").string()).value().release()));
    // The rest depends on a second connection for reading. Without it the reads would wait for the
    // lock that this test holds.
    ASSERT_TRUE(h.state->has_reader());
    {
      auto conn = h.state->lock_db();
      ASSERT_TRUE(db::insert_account(
          conn, records::Account{.id = "A", .name = "Cũ", .status = "logged_in", .created_at = 1}));
    }
    // Waiting for this answer makes Mới a committed name, the one that the reads below have to
    // return.
    ASSERT_EQ(outcome(h.call("rename_account", json::Value{{"id", "A"}, {"name", "Mới"}})),
              ok("null"));

    // Shared with the callback because a failed assertion can leave this scope while the command
    // is still waiting; the callback then still has a live promise to set.
    auto renamed = std::make_shared<std::promise<Result<std::string>>>();
    {
      auto held = h.state->lock_db();
      // BEGIN IMMEDIATE takes SQLite's write lock at once, and the update stays uncommitted. Three
      // names are now in play: Mới is committed, Chưa lưu is only in this transaction, and Sau
      // waits in the rename sent next.
      ASSERT_TRUE(db::exec(held, "BEGIN IMMEDIATE; UPDATE accounts SET name = 'Chưa lưu'"));
      // In flight on the command thread, waiting for the connection.
      ASSERT_TRUE(dispatch(h.app, "rename_account", json::Value{{"id", "A"}, {"name", "Sau"}},
                           [renamed](Result<std::string> r) { renamed->set_value(std::move(r)); }));
      // The same arguments are sent to all three, although list_accounts also answers without any;
      // keys that a command does not read do no harm.
      for (const char* cmd : {"list_accounts", "account_overview", "scheduler_info"}) {
        SCOPED_TRACE(cmd);
        // Shared for the same reason as the rename's promise: a read that misses its time limit
        // may still answer after the test has returned.
        auto read = std::make_shared<std::promise<Result<std::string>>>();
        auto answer = read->get_future();
        ASSERT_TRUE(dispatch(h.app, cmd, json::Value{{"accountId", "A"}},
                             [read](Result<std::string> r) { read->set_value(std::move(r)); }));
        // The time limit is the point of the test: a read that needed the held connection would
        // not answer before the end of this block.
        ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
        auto value = answer.get();
        ASSERT_TRUE(value) << value.error().text;
        if (std::string_view(cmd) == "list_accounts") {
          // Chưa lưu here would mean that the read saw uncommitted data, and Sau that the waiting
          // rename had got through.
          EXPECT_EQ(json::parse(*value).value().at(0).at("name"), "Mới");
        }
      }
      // The transaction must end before the lock is released, because the waiting rename uses this
      // same connection and would otherwise run inside it.
      ASSERT_TRUE(db::exec(held, "ROLLBACK"));
    }
    EXPECT_EQ(outcome(renamed->get_future().get()), ok("null"));
    auto accounts = h.call_value("list_accounts", json::Value::object()).value();
    // The rename sent during the transaction was delayed and not lost, and the rolled back name
    // has left no trace.
    EXPECT_EQ(accounts.at(0).at("name"), "Sau");
  }
  fs::remove_all(dir);
}

// A read answer made of several statements shows one moment of the database: a write committed
// while it reads (here from inside one of its statements) shows in none of its figures.
TEST(Dispatcher, ReadAnswersShowOneMomentWhileWritesLandBetweenTheirStatements) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("torvane-moment-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Taken once, so that the jobs and the write that marks them as sent use the same time.
  const std::int64_t now = timeutil::now_ts();
  struct Case {
    const char* cmd;
    const char* during;  // the statement inside which the write lands
    std::string write;
  };
  const Case cases[] = {
      // The batch's jobs are sent between the count of pending jobs and the rest.
      {"account_overview", "AND status = ?2",
       fmt::format("UPDATE jobs SET status = 'done', sent_at = {} WHERE batch_id = 'B'", now)},
      // The account is paused and capped between its first setting and the rest.
      {"scheduler_info", "FROM kv",
       "INSERT INTO kv(key, value) VALUES('scheduler_paused:A', '1'), ('daily_cap:A', '1')"},
  };
  // Each case starts from a new database with one account and a batch of three pending jobs, so
  // the first case's write cannot affect the second.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    fs::remove_all(dir / "torvane.db");
    HeadlessApp h({}, ConnPtr(db::open_database((dir / "torvane.db").string()).value().release()));
    ASSERT_TRUE(h.state->has_reader());
    {
      auto conn = h.state->lock_db();
      ASSERT_TRUE(db::insert_account(
          conn, records::Account{.id = "A", .name = "An", .status = "logged_in", .created_at = 1}));
      ASSERT_TRUE(db::insert_batch(conn, "B", "A", "Tết"));
      std::vector<records::Job> jobs(3);
      for (std::size_t i = 0; i < jobs.size(); ++i) {
        // All three are due an hour from now, so they are still waiting when the write marks them
        // as done.
        jobs[i] = records::Job{.id = "j" + std::to_string(i),
                               .account_id = "A",
                               .target_id = "t",
                               .target_name = "T",
                               .text = "x",
                               .run_at = now + 3600,
                               .status = "pending",
                               .created_at = now,
                               .batch_id = "B"};
      }
      ASSERT_TRUE(db::insert_jobs(conn, jobs));
    }
    const json::Value request{{"accountId", "A"}};
    const std::string before = outcome(h.call(c.cmd, request));

    // Only the bare handle is kept. The object returned by read_db ends with this statement, so
    // the command can use the read connection afterwards.
    sqlite3* reader = h.state->read_db().get();
    // Carries what the progress handler needs, since a C callback takes a single pointer and the
    // lambda cannot capture anything.
    struct Hook {
      AppState* state;
      sqlite3* reader;
      const Case* c;
      bool written = false;
    } hook{h.state.get(), reader, &c};
    // With an interval of 1, SQLite calls the handler after about every virtual machine
    // instruction, often enough to catch a statement that runs only briefly. Returning 0 lets the
    // statement go on; any other value would interrupt it.
    sqlite3_progress_handler(
        reader, 1,
        [](void* data) -> int {
          auto* hook = static_cast<Hook*>(data);
          // The write is made once; later calls return at once, and so does a later statement with
          // the same text.
          if (hook->written) return 0;
          // Walks the prepared statements of the read connection, because the handler is not told
          // which of them is running.
          for (auto* st = sqlite3_next_stmt(hook->reader, nullptr); st != nullptr;
               st = sqlite3_next_stmt(hook->reader, st)) {
            // Busy means stepped but neither finished nor reset, so a matching statement that is
            // merely kept prepared does not set off the write early.
            if (!sqlite3_stmt_busy(st) || !std::strstr(sqlite3_sql(st), hook->c->during)) continue;
            hook->written = true;
            // The write goes through the main connection and commits before the handler returns,
            // so the remaining statements of the read run after it. This needs the reading command
            // not to hold the main connection's lock.
            auto conn = hook->state->lock_db();
            EXPECT_TRUE(db::exec(conn, hook->c->write.c_str()));
            break;
          }
          return 0;
        },
        &hook);
    const std::string during = outcome(h.call(c.cmd, request));
    // Removed before the last read and before hook goes out of scope, as the connection would
    // otherwise keep a pointer to it.
    sqlite3_progress_handler(reader, 0, nullptr, nullptr);
    const std::string after = outcome(h.call(c.cmd, request));

    // If the searched text no longer occurs in the command's SQL, the write is not made; this
    // stops the case there instead of letting equal answers pass as proof.
    ASSERT_TRUE(hook.written);
    // Shows that the write does change this command's answer. Without that, equal answers before
    // and during would say nothing about the moment that was read.
    EXPECT_NE(after, before);
    EXPECT_EQ(during, before);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace torvane::commands
