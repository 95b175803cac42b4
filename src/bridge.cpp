#include "bridge.h"

#include <chrono>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "accounts.h"
#include "build_config.h"
#include "contacts.h"
#include "ids.h"
#include "jobs.h"
#include "log.h"
#include "settings.h"
#include "store_accounts.h"
#include "store_templates.h"
#include "template.h"
#include "templates.h"
#include "thread_ui.h"
#include "timeutil.h"

namespace torvane::bridge {

using thread_ui::page_toast;

namespace {

constexpr std::string_view kZaloPrefix = "zalo-";

std::shared_ptr<spdlog::logger> logger() { return log::get("accounts"); }

std::optional<std::string> text_field(const json::Value& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Records the login state that a "ready" or "status" report shows.
void login_state_step(App& app, AppState& state, const std::string& account_id,
                      const json::Value& payload) {
  bool logged_in = false;
  if (payload.is_object()) {
    auto it = payload.find("loggedIn");
    logged_in = it != payload.end() && it->is_boolean() && it->get<bool>();
  }
  const auto host = text_field(payload, "host");
  std::string status;
  if (logged_in) {
    status = "logged_in";
  } else if (host && *host == host_of(build::kZaloLoginOrigin)) {
    status = "logged_out";
  } else {
    return;
  }
  bool changed = false;
  bool first_sync = false;
  {
    auto db = state.lock_db();
    auto old = db::select_account(db, account_id);
    auto updated = db::update_account_status(
        db, account_id, status, text_field(payload, "zaloName"), text_field(payload, "zaloAvatar"));
    changed = updated && (!old || !*old || (*old)->status != status);
    if (changed && status == "logged_in") {
      auto synced = settings::kv_get(db, "contacts_synced:" + account_id);
      first_sync = !synced || !*synced;
    }
  }
  if (changed) app.shell().emit("accounts-changed", nullptr);
  if (first_sync) app.spawn([&app, account_id] { contacts::auto_sync_contacts(app, account_id); });
}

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
  return fmt::format(
      "Bridge không trả lời sau {}s (method {}). Trang Zalo có thể chưa tải xong hoặc chưa đăng "
      "nhập.",
      timeout_ms / 1000, method);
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
  return fail(timeout_text(timeout_ms, method));
}

Result<json::Value> task_call(App& app, AppState& state, const std::string& account_id,
                              const std::string& method, const json::Value& params,
                              std::uint64_t timeout_ms) {
  auto reply = call(app, state, account_id, method, params, timeout_ms);
  if (!reply && reply.error().text == timeout_text(timeout_ms, method)) {
    stop_page_work(app, state, account_id);
  }
  return reply;
}

void stop_page_work(App& app, AppState& state, const std::string& account_id) {
  auto stopped =
      call(app, state, account_id, "cancelTask", json::Value{{"wait", true}}, kStopTimeoutMs);
  if (stopped && stopped->is_boolean() && stopped->get<bool>()) return;
  logger()->warn("the page of {} did not confirm it stopped ({}); reloading it", account_id,
                 stopped ? json::dump(*stopped) : stopped.error().text);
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
    logger()->warn("bridge_result for unknown id {}", id);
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

// ---------------------------------------------------------------- page events

namespace {

// "quick-reply": renders the template for the open conversation and fills the composer.
void quick_reply(App& app, AppState& state, const std::string& account_id,
                 const json::Value& payload) {
  const std::string template_id = text_field(payload, "id").value_or("");
  const std::string thread = text_field(payload, "thread").value_or("");
  std::string text;
  {
    auto db = state.lock_db();
    auto found = db::select_template(db, account_id, template_id);
    if (!found || !*found) return;
    text = tmpl::render_template((*found)->text, thread);
  }
  app.spawn([&app, &state, account_id, text = std::move(text)] {
    accounts::quick_reply_task(app, state, account_id, text);
  });
}

// "schedule": one message to the page's conversation, through the jobs code.
void schedule_from_page(App& app, AppState& state, const std::string& account_id,
                        const std::optional<std::string>& id, const std::string& name,
                        const json::Value& payload) {
  const std::string text = text_field(payload, "text").value_or("");
  std::int64_t run_at = 0;
  if (payload.is_object()) {
    auto it = payload.find("runAt");
    if (it != payload.end()) {
      if (it->is_number_integer()) {
        run_at = it->get<std::int64_t>();
      } else if (it->is_number_unsigned() &&
                 it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        run_at = static_cast<std::int64_t>(it->get<std::uint64_t>());
      }
    }
  }
  if (!id || db::trim_white_space(text).empty() || run_at < 1) {
    page_toast(app, account_id, "Thiếu hội thoại, nội dung hoặc giờ gửi", false, false);
    return;
  }
  jobs::AddJobsArgs args;
  args.account_id = account_id;
  records::NewJobTarget target;
  target.id = *id;
  target.name = name;
  args.targets.push_back(std::move(target));
  args.text = text;
  args.run_at = run_at;
  args.batch_name = "Gửi sau: " + name;
  auto added = jobs::add_jobs(app, state, args);
  if (!added) {
    page_toast(app, account_id, "Không lên lịch được: " + added.error().text, false, false);
    return;
  }
  page_toast(app, account_id,
             fmt::format("Đã lên lịch gửi cho {} lúc {} (xem tab Lịch gửi)", name,
                         timeutil::format_local(run_at, "%H:%M %d/%m")),
             true, true);
}

// "autoreply-set": the conversation's own auto-reply choice.
void autoreply_from_page(App& app, AppState& state, const std::string& account_id,
                         const std::optional<std::string>& id, const std::string& name,
                         const json::Value& payload) {
  const std::string mode = text_field(payload, "mode").value_or("");
  Result<void> saved;
  {
    auto db = state.lock_db();
    if (mode == "default" || !id) {
      auto deleted = db::delete_thread_autoreply(db, account_id, id.value_or(""));
      if (!deleted) saved = tl::unexpected(deleted.error());
    } else {
      db::ThreadAutoReply entry;
      entry.account_id = account_id;
      entry.target_id = *id;
      entry.target_name = name;
      entry.mode = mode;
      entry.source = text_field(payload, "source").value_or("");
      entry.ref_id = text_field(payload, "refId").value_or("");
      entry.updated_at = timeutil::now_ts();
      saved = db::upsert_thread_autoreply(db, entry);
    }
  }
  if (!saved) {
    page_toast(app, account_id, "Không lưu được: " + saved.error().text, false, false);
    thread_ui::push_thread_info(app, state, account_id, id.value_or(""), name);
    return;
  }
  std::string text;
  if (mode == "on") {
    text = "Đã bật tự trả lời riêng cho " + name;
  } else if (mode == "off") {
    text = "Đã tắt tự trả lời cho " + name;
  } else {
    text = name + ": theo luật chung";
  }
  page_toast(app, account_id, text, true, false);
  app.shell().emit("thread-autoreply", json::Value{{"accountId", account_id}});
  thread_ui::push_thread_info(app, state, account_id, id.value_or(""), name);
}

}  // namespace

void on_page_event(App& app, AppState& state, const std::string& webview_label,
                   const std::string& kind, const json::Value& payload) {
  auto account = account_of_label(webview_label);
  if (!account) return;
  const std::string& account_id = *account;
  logger()->debug("bridge event {} from {}", kind, account_id);

  if (kind == "ready" || kind == "status") login_state_step(app, state, account_id, payload);
  if (kind == "ready") templates::push_quick_replies(app, state, account_id);

  std::optional<std::string> id = text_field(payload, "id");
  if (id && id->empty()) id.reset();
  const std::string name = text_field(payload, "name").value_or("");

  if (kind == "quick-reply") {
    quick_reply(app, state, account_id, payload);
  } else if (kind == "export") {
    if (!id) {
      page_toast(app, account_id, "Không xác định được hội thoại", false, false);
      return;
    }
    app.shell().emit("zalo-export",
                     json::Value{{"accountId", account_id}, {"targetId", *id}, {"name", name}});
    return;
  }
  if (kind == "schedule") return schedule_from_page(app, state, account_id, id, name, payload);
  if (kind == "note-save") {
    const std::string text = text_field(payload, "text").value_or("");
    Result<void> saved;
    {
      auto db = state.lock_db();
      saved = db::save_thread_note(db, account_id, id.value_or(""), text);
    }
    if (!saved)
      page_toast(app, account_id, "Không lưu được ghi chú: " + saved.error().text, false, false);
    return;
  }
  if (kind == "autoreply-set")
    return autoreply_from_page(app, state, account_id, id, name, payload);
  if (kind == "thread-open") {
    if (id) thread_ui::push_thread_info(app, state, account_id, *id, name);
    return;
  }

  app.shell().emit("bridge-event", json::Value{{"accountId", account_id},
                                               {"kind", kind},
                                               {"payload", payload},
                                               {"t", timeutil::now_ts()}});
}

}  // namespace torvane::bridge
