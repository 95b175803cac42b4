// The desktop shell on GTK 3 and WebKitGTK: window `main` holding a GtkOverlay with the interface
// web view `ui` and one web view per account, the secret-guarded page channel, the embedded
// assets served through torvane://, the tray, notifications, keep-awake and the opener.
//
// GTK and WebKit are touched only on the main thread (the thread that made the shell). Methods
// called from another thread hand their work to it and wait; once the shell has shut down they
// fail at once instead.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/status_notifier.h"
#include "platform/gtk/system_services.h"
#include "platform/shell.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GDBusConnection GDBusConnection;

namespace torvane::platform::gtk {

struct ShellOptions {
  std::string identifier;  // names the data folder and the autostart entry
  std::string product_name;
  std::string data_dir;                    // resolved application-data folder
  std::string program_path;                // this program's file, read at start-up
  bool sandbox = true;                     // WebKit's web-process sandbox
  std::string trusted_cert;                // test builds: a certificate the Zalo views trust
  std::vector<std::string> trusted_hosts;  // ... for these hosts
};

// Fixes glibc's malloc trim threshold for the WebKit processes this program starts (they inherit
// its environment), unless the user set one. Call first thing in main, before any thread runs.
void fix_child_malloc_trim();

class GtkShell final : public Shell {
 public:
  explicit GtkShell(ShellOptions options);
  ~GtkShell() override;

  // ---- start-up (main thread)
  // Window `main`: title, the application's icon, inner size in logical pixels where the
  // monitor's work area allows it with the window manager's frame around it (otherwise maximised),
  // resizable down to 1024 x 640 or as much of that as fits in the work area beside the frame,
  // centred. Shown at once; the frame is known once it is shown, and the sizes follow it.
  Result<void> create_main_window(const std::string& title, int width, int height);
  // The interface web view `ui` filling the window, showing torvane://localhost/index.html.
  Result<void> add_interface_view();
  // The tray icon with the application's icon, the tooltip `product_name` and its menu;
  // `on_item` receives the id of a chosen item, `on_activate` the host's left click.
  Result<void> build_tray(const std::vector<TrayEntry>& items,
                          std::function<void(const std::string& id)> on_item,
                          std::function<void()> on_activate);
  // Receives a close request of window `main` on the main thread and answers it later, from any
  // thread, with hide_main_window(), confirm_quit() or quit(). Without a handler the application
  // ends. Requests that arrive before the answer are dropped.
  void set_close_handler(std::function<void()> on_close);
  void hide_main_window();
  // Asks `question` in a native dialog above window `main`; "Thoát" quits, "Huỷ" keeps running.
  void confirm_quit(std::string question);
  // Runs the event loop until the shell has shut down.
  void run();
  // Evaluates `script` in a web view and answers its value as JSON text. Not on the main thread.
  Result<std::string> evaluate(std::string_view label, std::string script);
  // Called after each web process crash of a view, on the main thread, after the reload started.
  void set_crash_handler(std::function<void(const std::string& label)> handler);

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
  // The interface's event listeners, as its page registers and drops them (`shell_listen`,
  // `shell_unlisten` from the web view `webview_label`; other views are not counted). An event
  // that the interface does not listen to is not handed to its page; a new document starts with
  // none. Any thread.
  void listener_added(std::string_view webview_label, std::string_view event, std::string id);
  void listener_removed(std::string_view webview_label, std::string_view id);
  void show_main_window() override;
  void quit() override;
  void restart() override;
  // True once restart() was called: the process starts itself again after run() returned.
  bool restart_requested() const { return m_restart.load(); }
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
  bool tray_host_present() override;
  void show_toast(std::string text) override;

  struct View;  // one web view with its profile, content manager and channel secret

 private:
  bool on_main_thread() const { return std::this_thread::get_id() == m_main_thread; }
  // Runs `fn` on the main thread and answers its result; fails when the shell has shut down.
  template <class T>
  Result<T> on_main(std::function<Result<T>()> fn);

  Result<void> create_view(const WebViewSpec& spec, bool interface_view);
  View* find(std::string_view label);
  void restack(View* view);
  void shutdown();
  void on_close_request();
  void hide_toast();
  void fit_frame();
  void on_work_area_changed();
  void on_tray_host(bool present);

  ShellOptions m_options;
  std::thread::id m_main_thread;
  std::atomic<bool> m_stopped{false};
  std::atomic<bool> m_restart{false};
  bool m_shutting_down = false;

  GtkWidget* m_window = nullptr;
  GtkWidget* m_overlay = nullptr;
  GtkWidget* m_base = nullptr;  // the overlay's base child: its size request is the minimum
  int m_frame_width = 0;        // the window manager's frame around the window, once known
  int m_frame_height = 0;
  bool m_area_changed = false;  // the work area changed since the window was last fitted
  std::unique_ptr<StatusNotifier> m_tray;
  GDBusConnection* m_session_bus = nullptr;
  std::map<std::string, std::unique_ptr<View>, std::less<>> m_views;
  std::function<void()> m_close_handler;
  bool m_close_pending = false;  // a close request waits for its answer
  GtkWidget* m_toast = nullptr;  // overlay child above every web view
  GtkWidget* m_toast_label = nullptr;
  unsigned m_toast_timer = 0;
  std::function<void(const std::string&)> m_crash_handler;

  std::mutex m_sink_mu;
  CommandSink m_sink;

  std::mutex m_listeners_mu;
  std::map<std::string, std::string, std::less<>> m_listeners;  // listener id -> event name

  Notifier m_notifier;
  SleepInhibitor m_inhibitor;

  friend struct ShellAccess;
};

}  // namespace torvane::platform::gtk
