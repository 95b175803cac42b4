// An in-process shell without windows, for tests and the command runner.
//
// It has its own main thread, which runs what is posted to it in order. Web views are records: the
// shell keeps what is added, placed, parked, evaluated and emitted. A test can attach a scripted
// page to a label: every bridge call evaluated in that web view is handed to the script, which
// answers (at once, later, twice or never) through the command channel, as the bridge script does.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.h"

namespace torvane::platform::headless {

// One bridge call as the page receives it.
struct PageCall {
  std::string id;
  std::string method;
  json::Value params;
};

// Answers a call through `bridge_result`; may be called any number of times, from any thread.
using Respond = std::function<void(bool ok, json::Value data)>;
using PageScript = std::function<void(const PageCall& call, Respond respond)>;

struct WebViewRecord {
  WebViewSpec spec;
  Rect bounds;
  bool parked = false;
};

struct EventRecord {
  std::string name;
  std::string payload_json;
};

struct EvalRecord {
  std::string label;
  std::string script;
};

struct Options {
  std::string app_data_dir;
  bool main_window = true;
  // When false, a web view is kept only when a page is attached to its label; views of other
  // labels are "added" but never exist afterwards, so page calls find no Zalo window.
  bool keep_views_without_page = true;
  // When set, the page of every Zalo web view ("zalo-*") that has no page of its own.
  PageScript default_page;
  // Called on the calling thread when the application asks to be restarted.
  std::function<void()> on_restart;
};

class HeadlessShell final : public Shell {
 public:
  explicit HeadlessShell(Options options = {});
  ~HeadlessShell() override;

  std::thread::id main_thread_id() const { return m_main_id; }
  // Waits until everything posted so far has run.
  void flush();

  // ---- test controls
  // `origin_url` empty: the Zalo Web chat origin's start page.
  void attach_page(const std::string& label, PageScript script, std::string origin_url = "");
  void set_main_window(bool present);
  // The next add_webview fails with `text`, after creating the view when `create_anyway`.
  void fail_next_add(std::string text, bool create_anyway = false);
  void fail_eval(const std::string& label, std::optional<std::string> text);
  // What load_error answers for `label` (none: the page loaded).
  void set_load_error(const std::string& label, std::optional<std::string> text);
  // What script_dialog_open answers for `label`; the attached page keeps answering calls.
  void set_script_dialog(const std::string& label, bool open);
  // Sends a page event from a web view, as the bridge script's `emit` does.
  void page_emit(const std::string& label, const std::string& kind, json::Value payload);

  // ---- records
  std::vector<EventRecord> events();
  std::vector<EventRecord> events_named(std::string_view name);
  std::vector<EvalRecord> evals();
  std::optional<WebViewRecord> webview(std::string_view label);
  std::vector<std::string> closed_labels();
  int add_count();
  void clear_records();

  // ---- Shell
  Result<std::string> app_data_dir() override;
  void post_to_main(std::function<void()> fn) override;
  void set_command_sink(CommandSink sink) override;
  bool has_main_window() override;
  Result<void> add_webview(const WebViewSpec& spec) override;
  bool has_webview(std::string_view label) override;
  std::vector<std::string> webview_labels() override;
  Result<void> place_webview(std::string_view label, const Rect& bounds) override;
  Result<void> close_webview(std::string_view label) override;
  Result<void> eval(std::string_view label, std::string script) override;
  std::optional<std::string> webview_url(std::string_view label) override;
  void emit(std::string_view event, const json::Value& payload) override;
  void emit_text(std::string_view event, std::string payload_json) override;
  void show_main_window() override {}
  void quit() override {}
  void restart() override {
    restart_requested = true;
    if (m_options.on_restart) m_options.on_restart();
  }
  std::atomic<bool> restart_requested{false};
  void notify(std::string title, std::string body) override;
  Result<void> set_autostart(bool enabled) override;
  Result<bool> autostart_enabled() override;
  void set_keep_awake(bool awake) override;
  Result<json::Value> open_dialog(const OpenDialogOptions& options) override;
  Result<void> open_url(std::string_view url) override;
  Result<void> open_path(std::string_view path) override;
  Result<void> reveal_item(std::string_view path) override;
  Result<void> park_webview(std::string_view label) override;
  Result<void> set_webview_title(std::string_view label, std::string title) override;
  std::optional<std::string> load_error(std::string_view label) override;
  bool script_dialog_open(std::string_view label) override;

 private:
  struct Page {
    PageScript script;
    std::string origin_url;
  };
  void main_loop();
  // The page script of `label`, if any. Called with m_mu held.
  const PageScript* page_for(std::string_view label) const;
  void send_command(const std::string& label, std::string cmd, json::Value args);

  Options m_options;
  std::mutex m_mu;
  std::map<std::string, WebViewRecord, std::less<>> m_views;
  std::map<std::string, Page, std::less<>> m_pages;
  std::map<std::string, std::string, std::less<>> m_eval_failures;
  std::map<std::string, std::string, std::less<>> m_load_errors;
  std::set<std::string, std::less<>> m_dialogs;
  std::optional<std::pair<std::string, bool>> m_fail_next_add;
  std::vector<EventRecord> m_events;
  std::vector<EvalRecord> m_evals;
  std::vector<std::string> m_closed;
  int m_adds = 0;
  bool m_autostart = false;
  CommandSink m_sink;

  std::mutex m_queue_mu;
  std::condition_variable m_queue_cv;
  std::deque<std::function<void()>> m_queue;
  bool m_stopping = false;
  std::thread m_main;
  std::thread::id m_main_id;
};

}  // namespace torvane::platform::headless
