// What the core asks of the desktop platform. The core includes only this header; `gtk/` implements
// it for the application and `headless/` for tests and the command runner.
//
// Threads: every method may be called from any thread unless its comment says otherwise. An
// implementation hands GTK and WebKit work to its main thread; a method that needs the outcome
// waits for it (never call such a method while holding the database lock).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace torvane::platform {

// A rectangle in logical pixels of window `main`.
struct Rect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

struct WebViewSpec {
  std::string label;        // "zalo-<account id>"
  std::string url;          // start page
  std::string profile_dir;  // the view's own profile (cookies, storage, cache)
  std::string init_script;  // top frame, document start, main world, after the command channel
  Rect bounds;              // first placement
  std::string title;        // titles the view's script dialogs; empty: the product's name
};

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct OpenDialogOptions {
  bool multiple = false;
  bool directory = false;
  std::optional<std::string> title;
  std::vector<DialogFilter> filters;
};

// Who sent a command: the labels come from the shell, never from the message; `origin_url` is the
// committed URI of the calling web view's top document at receipt.
struct Caller {
  std::string window_label;
  std::string webview_label;
  std::string origin_url;
};

// The answer to a command: the JSON text of its result, or its error text.
using Reply = std::function<void(Result<std::string>)>;

// Receives every command a page sends (after the shell has checked the channel's secret). It may
// answer later and from any thread; `reply` must be called exactly once.
using CommandSink =
    std::function<void(const Caller& caller, std::string cmd, json::Value args, Reply reply)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // The per-user application-data folder of the build's identifier (not created here).
  virtual Result<std::string> app_data_dir() = 0;

  // Runs `fn` on the main thread, soon. Never runs it inline.
  virtual void post_to_main(std::function<void()> fn) = 0;

  // Installs the receiver of page commands. Called once at start-up before any web view exists.
  virtual void set_command_sink(CommandSink sink) = 0;

  // ---- web views of window `main`
  virtual bool has_main_window() = 0;
  virtual Result<void> add_webview(const WebViewSpec& spec) = 0;
  virtual bool has_webview(std::string_view label) = 0;
  virtual std::vector<std::string> webview_labels() = 0;
  // Moves and resizes a web view and shows it; failures are reported, callers may ignore them.
  virtual Result<void> place_webview(std::string_view label, const Rect& bounds) = 0;
  virtual Result<void> close_webview(std::string_view label) = 0;
  // Hands a script to the web view for evaluation; does not wait for the page.
  virtual Result<void> eval(std::string_view label, std::string script) = 0;
  // The committed URI of the web view's top document, if the view exists.
  virtual std::optional<std::string> webview_url(std::string_view label) = 0;

  // Broadcasts an app event to every listener of the interface web view `ui`.
  virtual void emit(std::string_view event, const json::Value& payload) = 0;
  // The same with a payload that is already JSON text (a record's form).
  virtual void emit_text(std::string_view event, std::string payload_json) = 0;

  // ---- window and desktop
  virtual void show_main_window() = 0;  // show, restore and focus
  virtual void quit() = 0;
  // Quits like quit(), then the process starts again (after an update was installed).
  virtual void restart() = 0;
  // Never blocks the caller; a missing notification service is logged, never fatal.
  virtual void notify(std::string title, std::string body) = 0;
  virtual Result<void> set_autostart(bool enabled) = 0;
  virtual Result<bool> autostart_enabled() = 0;
  // Holds or releases the "keep the machine awake" request.
  virtual void set_keep_awake(bool awake) = 0;

  // ---- shell operations the interface calls
  // null when cancelled, a path, or a list of paths when `multiple`.
  virtual Result<json::Value> open_dialog(const OpenDialogOptions& options) = 0;
  virtual Result<void> open_url(std::string_view url) = 0;  // the caller checks the scope
  virtual Result<void> open_path(std::string_view path) = 0;
  virtual Result<void> reveal_item(std::string_view path) = 0;

  // ---- parking
  // Keeps a web view alive, shown and at its size, but out of the user's sight: inside window
  // `main` beneath the interface view (a view outside the window or hidden would count as hidden
  // to the engine and stop its animation frames). `place_webview` brings it back above `ui`.
  virtual Result<void> park_webview(std::string_view label) = 0;

  // ---- window layers and page failures
  // Retitles the script dialogs of a web view (an account renamed).
  virtual Result<void> set_webview_title(std::string_view label, std::string title) {
    (void)label;
    (void)title;
    return {};
  }
  // Whether a script dialog of the web view's page (alert, confirm, prompt, leave question) waits
  // for the user. Until it is answered the page runs no script, so it answers no call.
  virtual bool script_dialog_open(std::string_view label) {
    (void)label;
    return false;
  }
  // While a web view shows the shell's page for a failed load: why the load failed. None once a
  // page has loaded again, or when the view does not exist.
  virtual std::optional<std::string> load_error(std::string_view label) {
    (void)label;
    return std::nullopt;
  }
  // Whether a tray host shows the tray icon now (without one, a hidden window cannot come back).
  virtual bool tray_host_present() { return false; }
  // Shows `text` for a few seconds above every web view of window `main`, replacing the one shown.
  virtual void show_toast(std::string text) { (void)text; }
};

}  // namespace torvane::platform
