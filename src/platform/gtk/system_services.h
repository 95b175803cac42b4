// Desktop services outside the window: notifications through libnotify on a thread of their own,
// the logind sleep inhibitor, the XDG autostart entry and the opener (GIO, never a shell string).
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/result.h"

namespace torvane::platform::gtk {

// Shows notifications one after another on its own thread: showing is a synchronous D-Bus call.
// Each carries the application's icon (install_icon_file of `identifier`). A failure is logged as
// "notification: {}" and dropped.
class Notifier {
 public:
  Notifier(std::string app_name, std::string identifier)
      : m_app_name(std::move(app_name)), m_identifier(std::move(identifier)) {}
  ~Notifier();  // stops the thread; notifications not yet shown are dropped
  void show(std::string title, std::string body);

 private:
  void loop(std::stop_token stop);
  std::string m_app_name;
  std::string m_identifier;
  std::mutex m_mu;
  std::condition_variable_any m_cv;
  std::deque<std::pair<std::string, std::string>> m_queue;
  std::jthread m_thread;
};

// Holds a logind "idle:sleep" inhibitor while awake is requested. Without a system bus or logind
// the first failure is logged once and the request is otherwise ignored. Any thread.
class SleepInhibitor {
 public:
  explicit SleepInhibitor(std::string who) : m_who(std::move(who)) {}
  ~SleepInhibitor();
  void set(bool awake);
  bool held() const;

 private:
  std::string m_who;
  mutable std::mutex m_mu;
  int m_fd = -1;
  bool m_reported = false;
};

// The autostart entry <config home>/autostart/<identifier>.desktop (app_config::config_home).
Result<std::string> autostart_path(const std::string& identifier);
// Writes the entry (starting `program` with no arguments, with the application's icon) or
// removes it.
Result<void> write_autostart(const std::string& identifier, const std::string& product_name,
                             const std::string& program, bool enabled);
bool autostart_present(const std::string& identifier);

// GIO launches: the default handler of a URI, the default application of a file, and the file
// manager showing an item (or its folder when no file manager answers). The failures of the last
// two name the file or folder in Vietnamese, and say so when no program on the machine opens it.
Result<void> launch_uri(const std::string& uri);
Result<void> launch_path(const std::string& path);
Result<void> show_item(const std::string& path);

}  // namespace torvane::platform::gtk
