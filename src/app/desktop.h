// Desktop integration: the tray menu and its actions, pausing and resuming every account, the
// close-to-tray decision, desktop notifications, keep-awake and the shell operations that the
// interface calls. The platform does the drawing; the decisions live here.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "page/app_state.h"
#include "platform/shell.h"

namespace torvane::desktop {

struct TrayItem {
  std::string_view id;
  std::string_view label;
};

// The program's own file, read from /proc/self/exe once, by the first call; "" when the link
// cannot be read. main calls it first thing: an installed update replaces the file, and the link
// read after that names the replaced one ("… (deleted)"). The restart and the autostart entry
// start this path.
const std::string& program_path();

// The Exec value of a desktop entry that starts `program` with no arguments: quoted when it holds
// anything but letters, digits and "/._-+", with the escapes of the desktop entry format ("%%"
// for "%", a backslash before '"', '`', '$' and '\\' inside the quotes, then the escapes of its
// key file format).
std::string exec_value(std::string_view program);

// The body of a desktop notice for a notification server that reads markup in bodies (it says
// "body-markup"): "&", "<" and ">" as entities, so that the text shows as written. Titles are
// plain text to every server and are sent as they are.
std::string notification_markup(std::string_view text);

// The tray menu, in order; items are recognised by id, never by label.
extern const std::vector<TrayItem> kTrayMenu;

// Acts on a tray menu item: "open" shows window `main`, "pause" and "resume" switch every
// account, "quit" ends the application. Any other id (letter case and spaces count) does nothing.
// Main thread.
void on_tray_menu_event(App& app, std::string_view id);

// The tray icon's primary action (the release of a left click): shows window `main`. The other
// buttons and the wheel do nothing; the host opens the menu itself. Main thread.
void on_tray_activate(App& app);

// Sets `schedulerPaused` of every account to `paused`, writing only that switch and only where it
// changes, then emits `settings-changed` {"accountId":null} and `jobs-changed` null, all under the
// database lock. A failed account list counts as empty; a failed write skips that account.
void pause_all_accounts(App& app, bool paused);

// Whether a close request of window `main` should hide it instead: `closeToTray` is on (absent or
// unreadable counts as on) and a tray host shows the tray icon (without one a hidden window could
// never come back).
bool close_hides_window(App& app, bool tray_host_present);

// What a close request of window `main` does: hide it (see close_hides_window); with
// `closeToTray` off, quit at once; with it on but no tray host, quit at once when no job waits,
// else only after the user confirmed `question` (jobs are waiting to be sent, or their number
// cannot be read). Reads the database: never on the main thread.
struct CloseAnswer {
  enum class Kind { kHide, kQuit, kAsk };
  Kind kind = Kind::kQuit;
  std::string question;
};
CloseAnswer answer_close(App& app, bool tray_host_present);

// The keep-awake step: applies the requested value when it differs from the one last applied
// (false at first) and logs "keep awake: {}".
class KeepAwake {
 public:
  KeepAwake(std::function<bool()> requested, std::function<void(bool)> apply)
      : m_requested(std::move(requested)), m_apply(std::move(apply)) {}
  void tick();
  bool applied() const { return m_applied; }

 private:
  std::function<bool()> m_requested;
  std::function<void(bool)> m_apply;
  bool m_applied = false;
};

inline constexpr std::chrono::seconds kKeepAwakePoll{15};

// Starts the thread "keep-awake": a tick at once, then one every `period` until stopped; stopping
// interrupts the wait. Fails with "spawn keep-awake thread" when the thread cannot start.
Result<std::jthread> spawn_keep_awake(KeepAwake keep_awake,
                                      std::chrono::milliseconds period = kKeepAwakePoll);

// The shell operations the interface calls (`shell_app_version`, `shell_listen`,
// `shell_unlisten`, `shell_open_dialog`, `shell_open_url`, `shell_open_path`,
// `shell_reveal_item`). False when `cmd` is none of them; otherwise `reply` is called once. The
// access check has already let the call through. The open dialog waits for the user: call this
// off the main thread.
bool is_shell_operation(std::string_view cmd);
void run_shell_operation(platform::Shell& shell, std::string_view cmd, const json::Value& args,
                         const platform::Reply& reply);

}  // namespace torvane::desktop
