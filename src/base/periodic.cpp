/*
 * Runs one callback again and again on a single thread, which sleeps between passes and leaves its
 * loop once a stop is requested.
 */
#include "base/periodic.h"

#include <exception>
#include <utility>

namespace torvane::periodic {

Task::Task(std::string name, std::chrono::milliseconds interval,
           std::shared_ptr<spdlog::logger> log, std::function<void()> pass)
    : m_name(std::move(name)),
      m_interval(interval),
      m_log(std::move(log)),
      m_pass(std::move(pass)),
      m_thread([this](std::stop_token stop) { run(stop); }) {}

Task::~Task() { stop(); }

void Task::stop() {
  m_thread.request_stop();
  m_cv.notify_all();
}

void Task::wake() {
  {
    std::lock_guard lock(m_mu);
    m_woken = true;
  }
  m_cv.notify_all();
}

void Task::run(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(m_mu);
      // The stop token ends this wait as well, so the token, not the result, decides whether a
      // pass follows. m_woken keeps a wake that arrives during a pass.
      m_cv.wait_for(lock, stop, m_interval, [this] { return m_woken; });
      m_woken = false;
    }
    if (stop.stop_requested()) return;
    run_pass();
  }
}

void Task::run_pass() {
  try {
    m_pass();
  } catch (const std::exception& e) {
    m_log->error("{} pass: {}", m_name, e.what());
  }
}

}  // namespace torvane::periodic
