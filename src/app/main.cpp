// Start-up: the logger, the built-in configuration on its own thread, the single-instance guard,
// the shell, then on the running event loop the setup step: the data folder, the database with
// seeding and job recovery, the application state, window `main` with the interface, the tray, the
// close handler, keep-awake and the background tasks.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/access.h"
#include "app/assets.h"
#include "app/commands.h"
#include "app/desktop.h"
#include "app/updater.h"
#include "base/app_config.h"
#include "base/log.h"
#include "build_config.h"
#include "friends/friends_run.h"
#include "messaging/autoreply.h"
#include "messaging/scheduler.h"
#include "page/accounts.h"
#include "page/app_state.h"
#include "page/bridge.h"
#include "page/queue.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/single_instance.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/store_accounts.h"
#include "store/store_templates.h"

#ifdef TORVANE_E2E_BUILD
#include "control.h"
#endif

namespace torvane {
namespace {

namespace gtk = platform::gtk;

constexpr int kMainWidth = 1440;
constexpr int kMainHeight = 860;
constexpr size_t kContextStack = 8'388'608;

[[noreturn]] void fatal(const std::string& text) {
  log::get("")->error("{}", text);
  std::fprintf(stderr, "error while running %s: %s\n", build::kProductName, text.c_str());
  std::fflush(stderr);
  _exit(1);
}

// The configuration, the access rules and the asset table, made once on a thread with an 8 MiB
// stack before anything else uses them.
void build_app_context() {
  auto* run = +[](void*) -> void* {
    try {
      (void)app_config::built_in();
      (void)access::rules();
      if (!assets::lookup("/index.html")) throw std::runtime_error("index.html is not embedded");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "failed to build the application context: %s\n", e.what());
      std::fflush(stderr);
      _exit(101);
    }
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStack) != 0 ||
      pthread_create(&thread, &attr, run, nullptr) != 0) {
    fatal("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

// What the setup step starts and the process keeps until it ends.
struct Running {
  std::shared_ptr<AppState> state;
  std::jthread keep_awake;
  std::unique_ptr<scheduler::Loop> scheduler;
  std::unique_ptr<autoreply::Loop> auto_reply;
  std::unique_ptr<friends::FriendLoop> friend_loop;
};

// Web views for end-to-end tests of profile storage, before the account commands drive them:
// TORVANE_TEST_WEBVIEWS="name=url;name=url" opens "zalo-<name>" with the profile accounts/<name>,
// parked beneath the interface.
void open_test_webviews(gtk::GtkShell& shell, const std::string& data_dir) {
  const char* spec = std::getenv("TORVANE_TEST_WEBVIEWS");
  if (spec == nullptr) return;
  std::string rest = spec;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string item = rest.substr(0, semi);
    rest = semi == std::string::npos ? "" : rest.substr(semi + 1);
    auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    platform::WebViewSpec view;
    std::string name = item.substr(0, eq);
    if (name.empty() || name.find('/') != std::string::npos || name.starts_with(".")) continue;
    view.label = "zalo-" + name;
    view.url = item.substr(eq + 1);
    view.profile_dir = data_dir + "/accounts/" + name;
    view.bounds = {0, 0, 800, 600};
    if (auto r = shell.add_webview(view); !r) {
      log::get("")->error("test web view {}: {}", view.label, r.error().text);
      continue;
    }
    (void)shell.park_webview(view.label);
  }
}

Result<void> setup_app(App& app, gtk::GtkShell& shell, Running& running) {
  auto startup = log::get("");

  // 1-4: the data folder and the database.
  auto dir = shell.app_data_dir();
  if (!dir) return fail(dir.error().text);
  if (auto made = db::create_private_folder(*dir); !made) {
    return fail(fmt::format("create data folder {}: {}", *dir, made.error().text));
  }
  const std::string db_path = *dir + "/torvane.db";
  auto handle = db::open_database(db_path);
  if (!handle) return fail(handle.error().text);
  if (auto r = db::ensure_friend_requests_table(handle->get()); !r) return fail(r.error().text);
  startup->info("db at {}", db_path);

  // 5-7: seeding and job recovery, which only log.
  auto accounts = db::select_accounts(handle->get());
  for (const auto& account : accounts ? *accounts : std::vector<records::Account>{}) {
    auto templates = db::seed_default_templates(handle->get(), account.id);
    if (!templates) {
      startup->error("seed templates: {}", templates.error().text);
    } else if (*templates > 0) {
      startup->info("seeded {} default templates for {}", *templates, account.name);
    }
    auto rules = db::seed_default_auto_replies(handle->get(), account.id);
    if (!rules) {
      startup->error("seed auto replies: {}", rules.error().text);
    } else if (*rules > 0) {
      startup->info("seeded {} default auto-reply rules for {}", *rules, account.name);
    }
  }
  auto recovered = db::recover_running_jobs(handle->get());
  if (!recovered) {
    startup->error("recover running jobs: {}", recovered.error().text);
  } else if (*recovered > 0) {
    startup->warn("{} job(s) were left running by a previous run; back to pending", *recovered);
  }
  if (auto r = settings::protect_clear_pins(handle->get()); !r) {
    startup->error("protect stored PINs: {}", r.error().text);
  }

  // 8-9: the state, then the busy hook.
  running.state = std::make_shared<AppState>(ConnPtr(handle->release()));
  app.manage(running.state);
  queue::set_busy_hook(*running.state,
                       [&app](const std::string& account_id, bool busy, const std::string& note) {
                         bridge::notify_window_busy(app, account_id, busy, note);
                       });
  // A Zalo view whose web process ended is reloaded by the shell; the calls waiting on it would
  // otherwise hold their windows until their deadlines.
  shell.set_crash_handler([state = running.state](const std::string& label) {
    const auto failed = bridge::fail_calls_of(*state, label, bridge::kWebProcessGoneText);
    if (failed > 0)
      log::get("")->warn("{} page call(s) of {} ended with the web process", failed, label);
  });

  // 10: window main with the interface.
  if (auto r = shell.create_main_window(build::kProductName, kMainWidth, kMainHeight); !r) {
    return r;
  }
  if (auto r = shell.add_interface_view(); !r) return r;

  // 11-13: tray, close handler, keep-awake.
  std::vector<gtk::TrayEntry> items;
  for (const auto& item : desktop::kTrayMenu) {
    items.push_back({std::string(item.id), std::string(item.label)});
  }
  if (auto r = shell.build_tray(
          items, [&app](const std::string& id) { desktop::on_tray_menu_event(app, id); },
          [&app] { desktop::on_tray_activate(app); });
      !r) {
    return r;
  }
  // The decision reads the database: off the main thread, answered through the shell.
  shell.set_close_handler([&app, &shell] {
    const bool tray = shell.tray_host_present();
    app.spawn([&app, &shell, tray] {
      auto answer = desktop::answer_close(app, tray);
      if (answer.kind == desktop::CloseAnswer::Kind::kHide) {
        shell.hide_main_window();
      } else if (answer.kind == desktop::CloseAnswer::Kind::kAsk) {
        shell.confirm_quit(std::move(answer.question));
      } else {
        shell.quit();
      }
    });
  });
  auto keep_awake = desktop::spawn_keep_awake(desktop::KeepAwake(
      [] { return scheduler::keep_awake_requested().load(std::memory_order_relaxed); },
      [&shell](bool awake) { shell.set_keep_awake(awake); }));
  if (!keep_awake) return fail(keep_awake.error().text);
  running.keep_awake = std::move(*keep_awake);
  updater::spawn_update_check(app);

  // 15: the background tasks.
  auto state = running.state;
  app.spawn([&app, state] { accounts::reopen_windows_at_start(app, *state); });
  running.scheduler = std::make_unique<scheduler::Loop>(app, *state);
  running.auto_reply = std::make_unique<autoreply::Loop>(app, *state);
  running.friend_loop = std::make_unique<friends::FriendLoop>(app, *state);

  open_test_webviews(shell, *dir);
  return {};
}

// `shell_listen`: the id it answers is remembered with the event, so that events reach the
// interface's page only while it listens to them.
void listen(gtk::GtkShell& shell, const platform::Caller& caller, const json::Value& args,
            platform::Reply reply) {
  std::string event;
  if (args.is_object() && args.contains("event") && args["event"].is_string()) {
    event = args["event"].get<std::string>();
  }
  desktop::run_shell_operation(
      shell, "shell_listen", args,
      [&shell, label = caller.webview_label, event, reply](Result<std::string> id) {
        if (id) shell.listener_added(label, event, *id);
        reply(std::move(id));
      });
}

// The command sink: the access check, then the shell's own operations or the dispatcher.
platform::CommandSink make_sink(App& app, gtk::GtkShell& shell) {
  return [&app, &shell](const platform::Caller& caller, std::string cmd, json::Value args,
                        platform::Reply reply) {
    auto allowed = access::check(access::rules(), cmd, caller.window_label, caller.webview_label,
                                 caller.origin_url);
    log::get("shell")->debug("command {} from {}", log::escaped(cmd), caller.webview_label);
    if (!allowed) return reply(fail(allowed.error().text));
    if (desktop::is_shell_operation(cmd)) {
      if (cmd == "shell_listen") return listen(shell, caller, args, std::move(reply));
      if (cmd == "shell_unlisten") {
        if (args.is_object() && args.contains("id")) {
          shell.listener_removed(caller.webview_label, json::dump(args["id"]));
        }
        return desktop::run_shell_operation(shell, cmd, args, reply);
      }
      if (cmd == "shell_app_version") return desktop::run_shell_operation(shell, cmd, args, reply);
      // Dialogs wait for the user and the opener may wait for D-Bus: off the main thread.
      app.spawn([&shell, cmd, args = std::move(args), reply] {
        desktop::run_shell_operation(shell, cmd, args, reply);
      });
      return;
    }
    if (!commands::dispatch(app, caller, cmd, commands::Body{std::move(args)}, reply)) {
      reply(fail(commands::not_found_text(cmd)));
    }
  };
}

int run(int argc, char** argv) {
  gtk::fix_child_malloc_trim();
  // A write past the file-size limit fails with EFBIG, reported as a full disk is, instead of
  // ending the whole process.
  std::signal(SIGXFSZ, SIG_IGN);
  // Before anything can replace the program's file.
  const std::string program = desktop::program_path();
  std::vector<char*> start_args(argv, argv + argc + 1);  // GTK removes its own options from argv
  log::init();
  auto startup = log::get("");
#ifdef TORVANE_E2E_BUILD
  e2e::configure_from_env();
#endif
  build_app_context();
  const auto& config = app_config::built_in();

  auto claim = gtk::claim_instance(config.identifier);
  if (!claim) fatal(claim.error().text);
  if (!claim->has_value()) return 0;  // the running instance shows its window
  gtk::InstanceGuard& guard = **claim;

  // One process per data folder, also for launches that see another runtime folder: its lock is
  // taken before anything opens the database and held until the process ends.
  auto data_dir = app_config::data_dir(app_config::process_env(), config.identifier);
  if (!data_dir) fatal(data_dir.error().text);
  if (auto made = db::create_private_folder(*data_dir); !made) {
    fatal(fmt::format("create data folder {}: {}", *data_dir, made.error().text));
  }
  auto data_claim = gtk::claim_data_folder(*data_dir, guard.socket_path());
  if (!data_claim) {
    startup->error("{}", data_claim.error().text);
    std::fprintf(stderr, "%s: %s\n", build::kProductName, data_claim.error().text.c_str());
    return 1;
  }
  if (!data_claim->has_value()) return 0;  // the process working on the folder shows its window

  if (!gtk_init_check(&argc, &argv)) fatal("cannot open the display");

  gtk::ShellOptions options;
  options.identifier = config.identifier;
  options.product_name = config.product_name;
  options.data_dir = *data_dir;
  options.program_path = program;
  options.sandbox = std::getenv("TORVANE_NO_SANDBOX") == nullptr;
  options.trusted_cert = config.test_trust_cert;
  for (const auto& origin : {config.zalo_chat_origin, config.zalo_login_origin}) {
    if (auto url = access::parse_url(origin)) options.trusted_hosts.push_back(url->host);
  }
  gtk::GtkShell shell(options);
  App app(shell);
#ifdef TORVANE_E2E_BUILD
  app.page_script = std::string(assets::debug_bridge_script());
  // Scenarios drive the fixture page through the debugging methods.
  if (std::getenv("TORVANE_E2E_PAGE_DEBUG") != nullptr) {
    app.page_script = "window.__QX_DEBUG = true;\n" + app.page_script;
  }
#else
  app.page_script = std::string(assets::bridge_script());
#endif
  shell.set_command_sink(make_sink(app, shell));

  guard.listen([&shell, startup] {
    startup->info("second instance launched; focusing the running one");
    shell.show_main_window();
  });
  for (int sig : {SIGTERM, SIGINT}) {
    g_unix_signal_add(
        sig,
        +[](gpointer data) -> gboolean {
          static_cast<gtk::GtkShell*>(data)->quit();
          return G_SOURCE_CONTINUE;
        },
        &shell);
  }

  Running running;
  struct SetupCall {
    App* app;
    gtk::GtkShell* shell;
    Running* running;
  } call{&app, &shell, &running};
  g_idle_add_full(
      G_PRIORITY_HIGH,
      +[](gpointer data) -> gboolean {
        auto* c = static_cast<SetupCall*>(data);
        if (auto r = setup_app(*c->app, *c->shell, *c->running); !r) fatal(r.error().text);
#ifdef TORVANE_E2E_BUILD
        e2e::start_control(make_sink(*c->app, *c->shell),
                           [shell = c->shell](std::string label, std::string script) {
                             return shell->evaluate(label, std::move(script));
                           });
#endif
        return G_SOURCE_REMOVE;
      },
      &call, nullptr);
  shell.run();

  // The views are gone and their processes have ended. Background tasks may be waiting on pages
  // that no longer exist; nothing they could still write matters, so the process ends here.
  if (running.keep_awake.joinable()) {
    running.keep_awake.request_stop();
    running.keep_awake.join();
  }
  // Whatever ended the loop (the tray, the window, a signal, an update's restart), the database is
  // closed once the step that holds it has ended, so its file alone is complete. Tasks still
  // running wait on the held locks until the process ends.
  std::optional<AppState::Closed> closed;
  if (running.state) closed.emplace(running.state->close_connections());
  startup->debug("exit");
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  if (shell.restart_requested()) {
    // After an installed update: the program's file as it was named at start, which now holds
    // the new version, with the same arguments. /proc/self/exe would name the replaced file.
    execv(program.empty() ? "/proc/self/exe" : program.c_str(), start_args.data());
    std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
  }
  _exit(0);
}

}  // namespace
}  // namespace torvane

int main(int argc, char** argv) { return torvane::run(argc, argv); }
