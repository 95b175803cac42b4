#include "page/bridge.h"

#include <chrono>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "build_config.h"
#include "page/accounts.h"
#include "page/thread_ui.h"
#include "store/settings.h"
#include "store/store_accounts.h"
#include "store/store_templates.h"

namespace torvane::bridge {

using thread_ui::page_toast;

namespace {

constexpr std::string_view kZaloPrefix = "zalo-";

std::shared_ptr<spdlog::logger> logger() { return log::get("accounts"); }

}  // namespace

std::string zalo_label(std::string_view account_id) {
  std::string label(kZaloPrefix);
  label += account_id;
  return label;
}

std::optional<std::string> account_of_label(std::string_view label) {
  if (label.size() < kZaloPrefix.size() || label.substr(0, kZaloPrefix.size()) != kZaloPrefix) {
    return std::nullopt;
  }
  return std::string(label.substr(kZaloPrefix.size()));
}

std::string host_of(std::string_view origin) {
  auto scheme = origin.find("://");
  if (scheme != std::string_view::npos) origin.remove_prefix(scheme + 3);
  auto end = origin.find_first_of("/?#");
  return std::string(origin.substr(0, end));
}

std::string call_script(std::string_view id, std::string_view method, const json::Value& params) {
  return fmt::format(
      "(function(){{ if(!window.__qx){{ return; }} window.__qx.__handle({}, {}, {}); }})();",
      json::quote(id), json::quote(method), json::dump(params));
}

std::string timeout_text(std::uint64_t timeout_ms, std::string_view method) {
  return fmt::format("{}{}s (method {}). Trang Zalo có thể chưa tải xong hoặc chưa đăng nhập.",
                     kNoReplyPrefix, timeout_ms / 1000, method);
}

std::string dialog_timeout_text(std::uint64_t timeout_ms, std::string_view method) {
  return fmt::format("{}{}s (method {}): {}.", kNoReplyPrefix, timeout_ms / 1000, method,
                     kDialogWaitsText);
}

// ---------------------------------------------------------------- one-shot reply

ReplySender::~ReplySender() {
  if (m_sent) return;
  {
    std::lock_guard lock(m_slot->mu);
    m_slot->sender_gone = true;
  }
  m_slot->cv.notify_all();
}

bool ReplySender::send(PageReply reply) {
  m_sent = true;
  {
    std::lock_guard lock(m_slot->mu);
    if (m_slot->receiver_gone) return false;
    m_slot->reply = std::move(reply);
  }
  m_slot->cv.notify_all();
  return true;
}

// ---------------------------------------------------------------- calls

Result<json::Value> call(App& app, AppState& state, const std::string& account_id,
                         const std::string& method, const json::Value& params,
                         std::uint64_t timeout_ms) {
  auto& shell = app.shell();
  const std::string label = zalo_label(account_id);
  if (!shell.has_webview(label)) return fail(std::string(kNoWindowText));

  const std::string id = ids::new_uuid();
  auto slot = std::make_shared<ReplySlot>();
  {
    std::lock_guard lock(state.pending_mutex);
    state.pending_calls[id] = std::make_unique<ReplySender>(slot, label);
  }
  auto forget = [&] {
    std::unique_ptr<ReplySender> sender;  // dropped outside the lock
    std::lock_guard lock(state.pending_mutex);
    auto it = state.pending_calls.find(id);
    if (it == state.pending_calls.end()) return;
    sender = std::move(it->second);
    state.pending_calls.erase(it);
  };

  auto handed = shell.eval(label, call_script(id, method, params));
  if (!handed) {
    {
      std::lock_guard lock(slot->mu);
      slot->receiver_gone = true;
    }
    forget();
    return fail(fmt::format("eval failed: {}", handed.error().text));
  }

  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  // Deadlines beyond about a hundred years cannot be represented safely: wait without one.
  constexpr std::uint64_t kMaxMs = 100ULL * 365 * 24 * 3600 * 1000;
  std::optional<Clock::time_point> deadline;
  if (timeout_ms <= kMaxMs) deadline = now + std::chrono::milliseconds(timeout_ms);

  std::unique_lock lock(slot->mu);
  auto ready = [&] { return slot->reply.has_value() || slot->sender_gone; };
  if (deadline) {
    slot->cv.wait_until(lock, *deadline, ready);
  } else {
    slot->cv.wait(lock, ready);
  }
  if (slot->reply) return std::move(*slot->reply);
  if (slot->sender_gone) return fail(std::string(kChannelClosedText));
  slot->receiver_gone = true;
  lock.unlock();
  forget();
  if (shell.script_dialog_open(label)) return fail(dialog_timeout_text(timeout_ms, method));
  return fail(timeout_text(timeout_ms, method));
}

Result<json::Value> task_call(App& app, AppState& state, const std::string& account_id,
                              const std::string& method, const json::Value& params,
                              std::uint64_t timeout_ms) {
  auto reply = call(app, state, account_id, method, params, timeout_ms);
  if (!reply && (reply.error().text == timeout_text(timeout_ms, method) ||
                 reply.error().text == dialog_timeout_text(timeout_ms, method))) {
    stop_page_work(app, state, account_id);
  }
  return reply;
}

void stop_page_work(App& app, AppState& state, const std::string& account_id) {
  auto stopped =
      call(app, state, account_id, "cancelTask", json::Value{{"wait", true}}, kStopTimeoutMs);
  if (stopped && stopped->is_boolean() && stopped->get<bool>()) return;
  logger()->warn("the page of {} did not confirm it stopped ({}); reloading it", account_id,
                 log::escaped(stopped ? json::dump(*stopped) : stopped.error().text));
  auto reloaded = app.shell().eval(zalo_label(account_id), "location.reload();");
  if (!reloaded) logger()->warn("reload {}: {}", account_id, reloaded.error().text);
}

std::size_t fail_calls_of(AppState& state, std::string_view label, std::string_view text) {
  std::vector<std::unique_ptr<ReplySender>> senders;  // answered outside the lock
  {
    std::lock_guard lock(state.pending_mutex);
    for (auto it = state.pending_calls.begin(); it != state.pending_calls.end();) {
      if (it->second->label() != label) {
        ++it;
        continue;
      }
      senders.push_back(std::move(it->second));
      it = state.pending_calls.erase(it);
    }
  }
  for (auto& sender : senders) (void)sender->send(fail(std::string(text)));
  return senders.size();
}

bool resolve_reply(AppState& state, const std::string& webview_label, const std::string& id,
                   PageReply reply) {
  std::unique_ptr<ReplySender> sender;
  {
    std::lock_guard lock(state.pending_mutex);
    auto it = state.pending_calls.find(id);
    if (it == state.pending_calls.end()) return false;
    if (it->second->label() != webview_label) return false;
    sender = std::move(it->second);
    state.pending_calls.erase(it);
  }
  return sender->send(std::move(reply));
}

void on_result(AppState& state, const std::string& webview_label, const std::string& id, bool ok,
               const json::Value& data) {
  PageReply reply = data;
  if (!ok) reply = fail(data.is_string() ? data.get<std::string>() : json::dump(data));
  if (!resolve_reply(state, webview_label, id, std::move(reply))) {
    logger()->warn("bridge_result for unknown id {}", log::escaped(id));
  }
}

// ---------------------------------------------------------------- evaluations without answer

void notify_window_busy(App& app, const std::string& account_id, bool busy,
                        const std::string& note) {
  auto& shell = app.shell();
  shell.emit("window-busy", json::Value{{"accountId", account_id}, {"busy", busy}, {"note", note}});
  const std::string label = zalo_label(account_id);
  if (!shell.has_webview(label)) return;
  json::Value params{{"busy", busy}, {"note", note}};
  (void)shell.eval(label,
                   fmt::format("window.__qx && window.__qx.setBusy({});", json::dump(params)));
}

}  // namespace torvane::bridge
