// The wait-then-pass thread that the background loops share.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

namespace torvane::periodic {

// Runs `pass` on a thread of its own: first `interval` after start, then `interval` after the end
// of each pass, until the object goes. The wait holds only this object's own lock. A pass that
// throws is logged on `log` as "<name> pass: <what>" and the loop goes on.
class Task {
 public:
  Task(std::string name, std::chrono::milliseconds interval, std::shared_ptr<spdlog::logger> log,
       std::function<void()> pass);
  ~Task();  // stops, then joins
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Ends the current wait at once, or the next one when a pass is running. Any thread may call.
  void wake();
  // Asks the thread to end without waiting for it: a wait ends at once, a running pass finishes
  // and no pass follows. Any thread but the task's own may call.
  void stop();

 private:
  void run(std::stop_token stop);
  void run_pass();

  std::string m_name;
  std::chrono::milliseconds m_interval;
  std::shared_ptr<spdlog::logger> m_log;
  std::function<void()> m_pass;
  std::mutex m_mu;
  std::condition_variable_any m_cv;
  bool m_woken = false;   // guarded by m_mu
  std::jthread m_thread;  // last: starts after the rest is built
};

}  // namespace torvane::periodic
