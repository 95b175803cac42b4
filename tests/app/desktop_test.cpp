#include "app/desktop.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include <gtest/gtest.h>

#include "store/db.h"
#include "store/settings.h"
#include "store/store_accounts.h"

namespace torvane::desktop {
namespace {

// Records what the desktop code asks of the platform.
class FakeShell final : public platform::Shell {
 public:
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::pair<std::string, std::string>> notes;
  std::vector<std::string> opened;
  std::vector<std::string> revealed;
  int shown = 0;
  int quits = 0;
  json::Value dialog_answer = nullptr;
  std::optional<platform::OpenDialogOptions> dialog_asked;

  Result<std::string> app_data_dir() override { return std::string("/nowhere"); }
  void post_to_main(std::function<void()> fn) override { fn(); }
  void set_command_sink(platform::CommandSink) override {}
  bool has_main_window() override { return true; }
  Result<void> add_webview(const platform::WebViewSpec&) override { return {}; }
  bool has_webview(std::string_view) override { return false; }
  std::vector<std::string> webview_labels() override { return {}; }
  Result<void> place_webview(std::string_view, const platform::Rect&) override { return {}; }
  Result<void> park_webview(std::string_view) override { return {}; }
  Result<void> close_webview(std::string_view) override { return {}; }
  Result<void> eval(std::string_view, std::string) override { return {}; }
  std::optional<std::string> webview_url(std::string_view) override { return std::nullopt; }
  void emit(std::string_view event, const json::Value& payload) override {
    events.emplace_back(event, json::dump(payload));
  }
  void emit_text(std::string_view event, std::string payload) override {
    events.emplace_back(event, std::move(payload));
  }
  void show_main_window() override { ++shown; }
  void quit() override { ++quits; }
  void restart() override {}
  void notify(std::string title, std::string body) override { notes.emplace_back(title, body); }
  Result<void> set_autostart(bool) override { return {}; }
  Result<bool> autostart_enabled() override { return false; }
  void set_keep_awake(bool) override {}
  Result<json::Value> open_dialog(const platform::OpenDialogOptions& o) override {
    dialog_asked = o;
    return dialog_answer;
  }
  Result<void> open_url(std::string_view url) override {
    opened.emplace_back(url);
    return {};
  }
  Result<void> open_path(std::string_view path) override {
    opened.emplace_back(path);
    return {};
  }
  Result<void> reveal_item(std::string_view path) override {
    revealed.emplace_back(path);
    return {};
  }
};

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    app.manage(
        std::make_shared<AppState>(ConnPtr(db::open_database(":memory:").value().release())));
  }
  sqlite3* conn() { return app.state()->lock_db().get(); }  // tests run on one thread
  void add_account(const std::string& id, std::int64_t created) {
    records::Account a;
    a.id = id;
    a.name = "Tài khoản " + id;
    a.status = "new";
    a.created_at = created;
    ASSERT_TRUE(db::insert_account(conn(), a));
  }
  std::map<std::string, std::string> kv() {
    std::map<std::string, std::string> out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(conn(), "SELECT key, value FROM kv", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
          reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    }
    sqlite3_finalize(st);
    return out;
  }
  using Events = std::vector<std::pair<std::string, std::string>>;
  const Events kBothEvents = {{"settings-changed", R"({"accountId":null})"},
                              {"jobs-changed", "null"}};

  FakeShell shell;
  App app{shell};
};

TEST_F(Desktop, TrayMenuActsOnExactIds) {
  on_tray_menu_event(app, "open");
  EXPECT_EQ(shell.shown, 1);
  on_tray_menu_event(app, "quit");
  EXPECT_EQ(shell.quits, 1);
  on_tray_menu_event(app, "pause");
  EXPECT_EQ(shell.events, kBothEvents);  // no account: the events still go out

  shell.events.clear();
  for (const char* id : {"Open", "open ", "PAUSE", "Quit", "", "Mở Torvane"}) {
    on_tray_menu_event(app, id);
  }
  EXPECT_EQ(shell.shown, 1);
  EXPECT_EQ(shell.quits, 1);
  EXPECT_TRUE(shell.events.empty());
  ASSERT_EQ(kTrayMenu.size(), 4u);
  EXPECT_EQ(kTrayMenu[1].label, "Tạm dừng gửi (mọi tài khoản)");
}

TEST_F(Desktop, PauseAndResumeWriteOnlyThePauseSwitchWhereItChanges) {
  add_account("a", 1);
  add_account("b", 2);
  add_account("c", 3);
  // Account a is paused already; c has every setting saved, its PIN stored protected.
  ASSERT_TRUE(settings::kv_set_account_setting(conn(), "scheduler_paused", "a", "1"));
  auto c = settings::account_settings_default();
  c.hidden_pin = "2468";
  c.daily_cap = 40;
  ASSERT_TRUE(settings::save_account_settings_kv(conn(), "c", c));
  const auto before = kv();

  pause_all_accounts(app, true);
  auto after = kv();
  std::map<std::string, std::string> changed;
  for (const auto& [key, value] : after) {
    if (before.count(key) == 0 || before.at(key) != value) changed[key] = value;
  }
  EXPECT_EQ(changed, (std::map<std::string, std::string>{{"scheduler_paused:b", "1"},
                                                         {"scheduler_paused:c", "1"}}));
  EXPECT_EQ(after.size(), before.size() + 1);  // b's key is new, nothing else appeared
  EXPECT_EQ(settings::load_account_settings(conn(), "c").hidden_pin, "2468");
  EXPECT_EQ(shell.events, kBothEvents);

  shell.events.clear();
  pause_all_accounts(app, false);
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_EQ(kv().at(std::string("scheduler_paused:") + id), "0") << id;
  }
  EXPECT_EQ(shell.events, kBothEvents);
}

TEST_F(Desktop, PauseWithUnreadableAccountsStillReports) {
  add_account("a", 1);
  ASSERT_TRUE(db::exec(conn(), "DROP TABLE accounts"));
  pause_all_accounts(app, true);
  EXPECT_EQ(kv().count("scheduler_paused:a"), 0u);
  EXPECT_EQ(shell.events, kBothEvents);
}

TEST_F(Desktop, CloseHidesOnlyWithTheSettingOnAndATrayHost) {
  struct Case {
    std::optional<const char*> stored;
    bool host;
    bool hides;
  };
  const Case cases[] = {
      {std::nullopt, true, true},   {"1", true, true},   {"0", true, false}, {"true", true, false},
      {std::nullopt, false, false}, {"1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored.value_or("absent")) + (c.host ? " with host" : " alone"));
    ASSERT_TRUE(db::exec(conn(), "DELETE FROM kv"));
    if (c.stored) {
      ASSERT_TRUE(settings::kv_set(conn(), "app:close_to_tray", *c.stored));
    }
    EXPECT_EQ(close_hides_window(app, c.host), c.hides);
  }
}

TEST_F(Desktop, ClosingAsksOnlyWithoutTheWantedTrayWhileJobsWait) {
  add_account("a", 1);
  ASSERT_TRUE(settings::kv_set(conn(), "app:close_to_tray", "1"));
  EXPECT_EQ(answer_close(app, true).kind, CloseAnswer::Kind::kHide);
  EXPECT_EQ(answer_close(app, false).kind, CloseAnswer::Kind::kQuit);

  // Pending and running jobs count, whatever their account; done and failed ones do not.
  for (const char* row :
       {"('j1', 'pending')", "('j2', 'running')", "('j3', 'done')", "('j4', 'failed')"}) {
    const std::string sql = std::string(
                                "INSERT INTO jobs (id, status, account_id, target_id, target_name, "
                                "text, run_at, created_at) SELECT *, 'a', 't', 'T', 'x', 1, 1 "
                                "FROM (VALUES ") +
                            row + ")";
    ASSERT_TRUE(db::exec(conn(), sql.c_str()));
  }
  auto asked = answer_close(app, false);
  EXPECT_EQ(asked.kind, CloseAnswer::Kind::kAsk);
  EXPECT_EQ(asked.question,
            "Còn 2 tin nhắn đang chờ gửi. Thoát Torvane thì lịch gửi sẽ dừng cho đến khi mở lại "
            "ứng dụng. Vẫn thoát?");
  EXPECT_EQ(answer_close(app, true).kind, CloseAnswer::Kind::kHide);

  // With closing to the tray switched off the close goes ahead, jobs or not, host or not.
  ASSERT_TRUE(settings::kv_set(conn(), "app:close_to_tray", "0"));
  EXPECT_EQ(answer_close(app, false).kind, CloseAnswer::Kind::kQuit);
  EXPECT_EQ(answer_close(app, true).kind, CloseAnswer::Kind::kQuit);
  ASSERT_TRUE(settings::kv_set(conn(), "app:close_to_tray", "1"));

  // A count that cannot be read asks too.
  ASSERT_TRUE(db::exec(conn(), "DROP TABLE jobs"));
  asked = answer_close(app, false);
  EXPECT_EQ(asked.kind, CloseAnswer::Kind::kAsk);
  EXPECT_TRUE(asked.question.starts_with("Có thể còn tin nhắn đang chờ gửi.")) << asked.question;
}

TEST(KeepAwake, AppliesOnlyChanges) {
  bool requested = false;
  std::vector<bool> applied;
  KeepAwake ka([&] { return requested; }, [&](bool v) { applied.push_back(v); });
  for (bool r : {false, false, true, true, false, true}) {
    requested = r;
    ka.tick();
  }
  EXPECT_EQ(applied, (std::vector<bool>{true, false, true}));
}

TEST(KeepAwake, ThreadChecksAtOnceAndStopsWithoutWaitingOutItsPeriod) {
  std::promise<bool> first;
  std::atomic<int> calls{0};
  auto thread = spawn_keep_awake(KeepAwake([] { return true; },
                                           [&](bool v) {
                                             if (calls++ == 0) first.set_value(v);
                                           }),
                                 std::chrono::hours(1));
  ASSERT_TRUE(thread.has_value());
  auto f = first.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(f.get());
  const auto t0 = std::chrono::steady_clock::now();
  thread->request_stop();
  thread->join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(calls.load(), 1);
}

TEST(ShellOperations, AnswersAndArgumentErrors) {
  FakeShell shell;
  auto run = [&](std::string_view cmd, json::Value args) {
    std::optional<Result<std::string>> got;
    EXPECT_TRUE(is_shell_operation(cmd));
    run_shell_operation(shell, cmd, args, [&](Result<std::string> r) {
      EXPECT_FALSE(got.has_value()) << "answered twice";
      got = std::move(r);
    });
    EXPECT_TRUE(got.has_value()) << "never answered";
    return got->has_value() ? **got : "error: " + got->error().text;
  };

  EXPECT_EQ(run("shell_app_version", json::Value::object()), "\"0.5.1\"");
  auto first = run("shell_listen", {{"event", "jobs-changed"}});
  EXPECT_NE(first, run("shell_listen", {{"event", "jobs-changed"}}));
  EXPECT_EQ(run("shell_unlisten", {{"event", "jobs-changed"}, {"id", 1}}), "null");
  EXPECT_EQ(run("shell_listen", json::Value::object()),
            "error: invalid args `event` for command `shell_listen`: missing field `event`");

  EXPECT_EQ(run("shell_open_url", {{"url", "https://zalo.me/g/torvane"}}), "null");
  EXPECT_EQ(run("shell_open_url", {{"url", "https://evil.example/"}}),
            "error: Not allowed to open url https://evil.example/");
  EXPECT_EQ(run("shell_open_url", {{"url", 5}}),
            "error: invalid args `url` for command `shell_open_url`: invalid type: integer `5`, "
            "expected a string");
  EXPECT_EQ(run("shell_open_path", {{"path", "/tmp/xuất/conversation.html"}}), "null");
  EXPECT_EQ(shell.opened,
            (std::vector<std::string>{"https://zalo.me/g/torvane", "/tmp/xuất/conversation.html"}));

  EXPECT_EQ(run("shell_reveal_item", {{"paths", {"/tmp/a.csv"}}}), "null");
  EXPECT_EQ(run("shell_reveal_item", {{"path", "/tmp/b.csv"}}), "null");
  EXPECT_EQ(shell.revealed, (std::vector<std::string>{"/tmp/a.csv", "/tmp/b.csv"}));

  shell.dialog_answer = json::Value::array({"/tmp/1.png", "/tmp/2.png"});
  EXPECT_EQ(run("shell_open_dialog",
                json::parse(R"({"multiple":true,"directory":false,"title":null,)"
                            R"("filters":[{"name":"Ảnh","extensions":["png","jpg"]}]})")
                    .value()),
            R"(["/tmp/1.png","/tmp/2.png"])");
  ASSERT_TRUE(shell.dialog_asked.has_value());
  EXPECT_TRUE(shell.dialog_asked->multiple);
  EXPECT_FALSE(shell.dialog_asked->title.has_value());
  ASSERT_EQ(shell.dialog_asked->filters.size(), 1u);
  EXPECT_EQ(shell.dialog_asked->filters[0].extensions, (std::vector<std::string>{"png", "jpg"}));

  EXPECT_FALSE(is_shell_operation("shell_open_urls"));
  EXPECT_FALSE(is_shell_operation("list_accounts"));
}

// Runs in a copy of this test program, started by the test below: the copy replaces its own file
// as an installed update does, and the path it keeps must still name that file.
TEST(ProgramPath, NamesTheInstalledFileAfterAnUpdateReplacedIt) {
  namespace fs = std::filesystem;
  if (const char* copy = std::getenv("TORVANE_REPLACED_PROGRAM")) {
    const std::string at_start = program_path();
    EXPECT_EQ(at_start, copy);
    fs::copy_file(at_start, at_start + ".new");
    fs::rename(at_start + ".new", at_start);
    EXPECT_EQ(fs::read_symlink("/proc/self/exe").string(), at_start + " (deleted)");
    EXPECT_EQ(program_path(), at_start);
    return;
  }
  const fs::path dir = fs::path(testing::TempDir()) / ("program-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path copy = dir / "torvane-copy";
  fs::copy_file(fs::read_symlink("/proc/self/exe"), copy, fs::copy_options::overwrite_existing);
  const std::string command = "TORVANE_REPLACED_PROGRAM='" + copy.string() + "' '" + copy.string() +
                              "' --gtest_filter=ProgramPath.* > /dev/null 2>&1";
  const int status = std::system(command.c_str());
  fs::remove_all(dir);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the copy's checks failed";
}

TEST(Notices, BodiesAreEscapedForMarkup) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(<i>Khuyến mãi</i> & "Tết" <b: đã gửi xong 2 tin)",
       R"(&lt;i&gt;Khuyến mãi&lt;/i&gt; &amp; "Tết" &lt;b: đã gửi xong 2 tin)"},
      {"a &amp; b", "a &amp;amp; b"},
      {"Lan: không tìm thấy", "Lan: không tìm thấy"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(notification_markup(text), want);
}

// Runs `command` through the shell; true when it exits with 0.
bool succeeds(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(DesktopEntry, ExecStartsTheProgramWhateverItsPath) {
  namespace fs = std::filesystem;
  const struct {
    std::string dir;   // the folder of the program, inside a temporary one
    std::string exec;  // the Exec value for `dir`/run.sh, after the temporary folder
  } cases[] = {
      {"plain-1.0_x+y", "/plain-1.0_x+y/run.sh"},
      {"Tor Vane", "/Tor Vane/run.sh\""},
      {"100% off", "/100%% off/run.sh\""},
      {"a\"b`c$d\\e", "/a\\\\\"b\\\\`c\\\\$d\\\\\\\\e/run.sh\""},
      {"it's (x) & y;z", "/it's (x) & y;z/run.sh\""},
      {"tab\tline\nend", "/tab\\tline\\nend/run.sh\""},
  };
  const fs::path root = fs::path(testing::TempDir()) / ("exec-" + std::to_string(::getpid()));
  const bool validator = succeeds("command -v desktop-file-validate > /dev/null 2>&1");
  const bool launcher = succeeds("command -v gio > /dev/null 2>&1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const fs::path program = root / c.dir / "run.sh";
    const std::string exec = exec_value(program.string());
    EXPECT_EQ(exec, (c.exec.ends_with('"') ? "\"" : "") + root.string() + c.exec);

    fs::create_directories(program.parent_path());
    const fs::path marker = root / "started";
    std::ofstream(program) << "#!/bin/sh\nprintf '%s' \"$0\" > '" << marker.string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);
    const fs::path entry = root / "entry.desktop";
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Torvane\nExec=" << exec
                         << "\nTerminal=false\n";
    if (validator) {
      EXPECT_TRUE(succeeds("desktop-file-validate '" + entry.string() + "'"));
    }
    // The launcher of the desktop's own library starts the program with its path intact. It looks
    // the program up before it turns "%%" into "%", so a path with "%" is left to the validator.
    if (launcher && c.dir.find('%') == std::string::npos) {
      fs::remove(marker);
      EXPECT_TRUE(succeeds("gio launch '" + entry.string() + "' > /dev/null 2>&1"));
      // The file exists from the moment the shell opens it, before the path is written in it.
      std::string started;
      for (int i = 0; i < 1000 && started != program.string(); ++i) {
        ::usleep(10'000);
        std::ifstream in(marker);
        started.assign(std::istreambuf_iterator<char>(in), {});
      }
      EXPECT_EQ(started, program.string());
    }
  }
  fs::remove_all(root);
  if (!validator || !launcher) {
    GTEST_SKIP() << "not installed:" << (validator ? "" : " desktop-file-validate")
                 << (launcher ? "" : " gio") << "; only the Exec values were checked";
  }
}

}  // namespace
}  // namespace torvane::desktop
