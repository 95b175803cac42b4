/*
 * Turns tray clicks, close requests and the interface's shell calls into decisions, then hands the
 * visible work to the platform shell. Pausing and closing go through the application state:
 * settings and job counts are read under its database lock, and a missing state has its own
 * fallback on each path. Shell calls pass through argument helpers that produce either a value or
 * a ready error text, and the answer goes back through `reply` as JSON text. Keep-awake polling
 * runs apart from this on a thread of its own.
 */
#include "app/desktop.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "app/access.h"
#include "base/app_config.h"
#include "base/log.h"
#include "store/settings.h"
#include "store/store_accounts.h"
#include "store/store_jobs.h"

namespace torvane::desktop {

// The static local is filled by the first call and kept, so later calls return the same text even
// after the link has changed. An empty result makes the restart in main fall back to
// /proc/self/exe.
const std::string& program_path() {
  static const std::string path = [] {
    std::error_code ec;
    auto link = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : link.string();
  }();
  return path;
}

// Works in two passes: quoting first, then the key file escapes over the quoted text. For
// `/opt/a$b` the first pass gives `"/opt/a\$b"` and the second `"/opt/a\\$b"`; a backslash in the
// path therefore ends up as four.
std::string exec_value(std::string_view program) {
  auto plain_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+").find(c) != std::string_view::npos;
  };
  // `all_of` is true for an empty range, so the empty program is excluded here and comes out as a
  // pair of quotes.
  const bool plain = !program.empty() && std::all_of(program.begin(), program.end(), plain_char);
  if (plain) return std::string(program);
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The key file format escapes backslashes and control characters once more.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// A single pass over the input, so the "&" of an entity just written is not escaped again: `a<b&c`
// becomes `a&lt;b&amp;c`.
std::string notification_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

// The ids must match the comparisons in on_tray_menu_event; a label can change freely.
const std::vector<TrayItem> kTrayMenu = {
    {"open", "Mở Torvane"},
    {"pause", "Tạm dừng gửi (mọi tài khoản)"},
    {"resume", "Tiếp tục gửi (mọi tài khoản)"},
    {"quit", "Thoát Torvane"},
};

void on_tray_menu_event(App& app, std::string_view id) {
  if (id == "open") {
    app.shell().show_main_window();
  } else if (id == "pause") {
    pause_all_accounts(app, true);
  } else if (id == "resume") {
    pause_all_accounts(app, false);
  } else if (id == "quit") {
    // Quits directly, without answer_close: waiting jobs raise no question on this path.
    app.shell().quit();
  }
}

void on_tray_activate(App& app) { app.shell().show_main_window(); }

void pause_all_accounts(App& app, bool paused) {
  AppState* state = app.state();
  if (state == nullptr) return;
  // Held until the function returns, so the list, the comparisons and the writes see no other
  // change made under this lock.
  auto conn = state->lock_db();
  auto accounts = db::select_accounts(conn);
  if (accounts) {
    for (const auto& account : *accounts) {
      if (settings::load_account_settings(conn, account.id).scheduler_paused == paused) continue;
      // Only the pause switch: rewriting the whole record would also rewrite the PIN.
      (void)settings::kv_set_account_setting(conn, "scheduler_paused", account.id,
                                             paused ? "1" : "0");
    }
  }
  // Sent even when no account changed or the list failed; only a missing state returns without
  // events.
  app.shell().emit("settings-changed", json::Value{{"accountId", nullptr}});
  app.shell().emit("jobs-changed", nullptr);
}

namespace {

// Without a state the setting counts as on. The lock ends with this call, so answer_close can take
// it again for the job count.
bool close_to_tray(App& app) {
  AppState* state = app.state();
  if (state == nullptr) return true;
  auto conn = state->lock_db();
  return settings::load_app_settings(conn).close_to_tray;
}

}  // namespace

bool close_hides_window(App& app, bool tray_host_present) {
  return close_to_tray(app) && tray_host_present;
}

CloseAnswer answer_close(App& app, bool tray_host_present) {
  // Off: the user chose that closing quits.
  if (!close_to_tray(app)) return {CloseAnswer::Kind::kQuit, ""};
  if (tray_host_present) return {CloseAnswer::Kind::kHide, ""};
  // On, but nothing could bring a hidden window back: quitting would stop waiting sends.
  AppState* state = app.state();
  // Reached without a state because close_to_tray answers true then; there are no jobs to count,
  // so closing quits.
  if (state == nullptr) return {CloseAnswer::Kind::kQuit, ""};
  Result<std::int64_t> waiting = 0;
  {
    auto conn = state->lock_db();
    waiting = db::count_waiting_jobs(conn);
  }
  // A failed count does not pass as zero: it falls through to the question, with the wording that
  // names no number.
  if (waiting && *waiting == 0) return {CloseAnswer::Kind::kQuit, ""};
  const std::string product = app_config::built_in().product_name;
  const std::string count = waiting ? fmt::format("Còn {} tin nhắn đang chờ gửi.", *waiting)
                                    : "Có thể còn tin nhắn đang chờ gửi.";
  return {CloseAnswer::Kind::kAsk,
          fmt::format("{} Thoát {} thì lịch gửi sẽ dừng cho đến khi mở lại ứng dụng. Vẫn thoát?",
                      count, product)};
}

// Calls `m_apply` only on a change: requests of true, true, false give one call with true and one
// with false.
void KeepAwake::tick() {
  bool want = m_requested();
  if (want == m_applied) return;
  m_apply(want);
  log::get("desktop")->info("keep awake: {}", want);
  m_applied = want;
}

Result<std::jthread> spawn_keep_awake(KeepAwake keep_awake, std::chrono::milliseconds period) {
  try {
    // The thread owns the KeepAwake it ticks, so `m_applied` needs no lock; `mutable` lets tick
    // change it.
    return std::jthread([ka = std::move(keep_awake), period](std::stop_token stop) mutable {
      pthread_setname_np(pthread_self(), "keep-awake");
      std::mutex mu;
      std::condition_variable_any cv;
      while (!stop.stop_requested()) {
        ka.tick();
        std::unique_lock lock(mu);
        // Nothing notifies `cv`, and the predicate stays false so that a spurious wake-up does not
        // shorten the period. Only the timeout or the stop token ends the wait.
        cv.wait_for(lock, stop, period, [] { return false; });
      }
    });
  } catch (const std::exception&) {
    return fail("spawn keep-awake thread");
  }
}

// ---- shell operations

namespace {

std::atomic<std::int64_t> g_next_listener{1};

std::string bad_arg(std::string_view cmd, std::string_view key, std::string detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, detail);
}

// The string under `key`, or the argument error.
Result<std::string> string_arg(std::string_view cmd, const json::Value& args,
                               std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) return fail(bad_arg(cmd, key, json::missing_field(key)));
  // A key that is present with null is a type error, not a missing field.
  if (!it->is_string()) {
    return fail(bad_arg(cmd, key, json::invalid_type(json::found(*it), "a string")));
  }
  return it->get<std::string>();
}

// Lenient, unlike string_arg: a missing or non-boolean value reads as false.
bool bool_arg(const json::Value& args, std::string_view key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

Result<platform::OpenDialogOptions> dialog_options(const json::Value& args) {
  platform::OpenDialogOptions o;
  o.multiple = bool_arg(args, "multiple");
  o.directory = bool_arg(args, "directory");
  if (auto t = args.find("title"); t != args.end() && t->is_string())
    o.title = t->get<std::string>();
  auto f = args.find("filters");
  if (f == args.end() || f->is_null()) return o;
  if (!f->is_array()) {
    return fail(
        bad_arg("shell_open_dialog", "filters", json::invalid_type(json::found(*f), "a sequence")));
  }
  for (const auto& item : *f) {
    platform::DialogFilter filter;
    // Malformed entries are skipped, while an object without name or extensions still adds a
    // filter with those parts empty.
    if (!item.is_object()) continue;
    if (auto n = item.find("name"); n != item.end() && n->is_string()) {
      filter.name = n->get<std::string>();
    }
    if (auto e = item.find("extensions"); e != item.end() && e->is_array()) {
      for (const auto& ext : *e) {
        if (ext.is_string()) filter.extensions.push_back(ext.get<std::string>());
      }
    }
    o.filters.push_back(std::move(filter));
  }
  return o;
}

}  // namespace

bool is_shell_operation(std::string_view cmd) {
  for (auto name : access::kShellOperations) {
    if (name == cmd) return true;
  }
  return false;
}

// A `cmd` that matches no branch gets no reply, so the command sink tests is_shell_operation
// first.
void run_shell_operation(platform::Shell& shell, std::string_view cmd, const json::Value& args,
                         const platform::Reply& reply) {
  auto answer = [&](const Result<void>& r) {
    if (r) {
      reply(std::string("null"));
    } else {
      reply(fail(r.error().text));
    }
  };
  // Arguments that are not an object are read as an empty one, so a required key is then reported
  // as missing.
  const json::Value empty = json::Value::object();
  const json::Value& a = args.is_object() ? args : empty;
  if (cmd == "shell_app_version") {
    reply(json::quote(app_config::built_in().version));
  } else if (cmd == "shell_listen") {
    auto event = string_arg(cmd, a, "event");
    if (!event) return reply(fail(event.error().text));
    // Only hands out the number, starting at 1 and shared by all events; the caller in main ties
    // it to the event when the reply arrives.
    reply(std::to_string(g_next_listener.fetch_add(1)));
  } else if (cmd == "shell_unlisten") {
    // Checks the argument and answers; the sink has removed the listener by its id before this
    // call.
    auto event = string_arg(cmd, a, "event");
    if (!event) return reply(fail(event.error().text));
    reply(std::string("null"));
  } else if (cmd == "shell_open_dialog") {
    auto options = dialog_options(a);
    if (!options) return reply(fail(options.error().text));
    auto chosen = shell.open_dialog(*options);
    if (!chosen) return reply(fail(chosen.error().text));
    reply(json::dump(*chosen));
  } else if (cmd == "shell_open_url") {
    auto url = string_arg(cmd, a, "url");
    if (!url) return reply(fail(url.error().text));
    // The access check sees the command and its caller but not the arguments, so the address is
    // tested here before it is opened.
    if (!access::open_url_allowed(access::rules(), *url)) {
      return reply(fail(access::open_url_refusal(*url)));
    }
    answer(shell.open_url(*url));
  } else if (cmd == "shell_tray_host") {
    reply(std::string(shell.tray_host_present() ? "true" : "false"));
  } else if (cmd == "shell_toast") {
    auto text = string_arg(cmd, a, "text");
    if (!text) return reply(fail(text.error().text));
    shell.show_toast(*text);
    reply(std::string("null"));
  } else if (cmd == "shell_open_path") {
    auto path = string_arg(cmd, a, "path");
    if (!path) return reply(fail(path.error().text));
    answer(shell.open_path(*path));
  } else if (cmd == "shell_reveal_item") {
    std::vector<std::string> paths;
    // `paths` wins over `path` when it is an array; an empty array reveals nothing and still
    // answers null. All entries are checked before the first is revealed, so one of the wrong type
    // stops the whole call.
    if (auto p = a.find("paths"); p != a.end() && p->is_array()) {
      for (const auto& item : *p) {
        if (!item.is_string()) {
          return reply(
              fail(bad_arg(cmd, "paths", json::invalid_type(json::found(item), "a string"))));
        }
        paths.push_back(item.get<std::string>());
      }
    } else {
      auto path = string_arg(cmd, a, "path");
      if (!path) return reply(fail(path.error().text));
      paths.push_back(*path);
    }
    for (const auto& path : paths) {
      // The first failure ends the loop and becomes the answer; items already revealed stay so.
      if (auto r = shell.reveal_item(path); !r) return reply(fail(r.error().text));
    }
    reply(std::string("null"));
  }
}

}  // namespace torvane::desktop
