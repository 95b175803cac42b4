#include "app/page_events.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "build_config.h"
#include "contacts/contacts.h"
#include "messaging/jobs.h"
#include "messaging/template.h"
#include "messaging/templates.h"
#include "page/accounts.h"
#include "page/bridge.h"
#include "page/thread_ui.h"
#include "store/settings.h"
#include "store/store_accounts.h"
#include "store/store_templates.h"

namespace torvane::page_events {

using thread_ui::page_toast;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("accounts"); }

std::optional<std::string> text_field(const json::Value& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

bool report_changes_row(const records::Account& row, const std::string& status,
                        const std::optional<std::string>& zalo_name,
                        const std::optional<std::string>& avatar, std::int64_t now) {
  if (row.status != status) return true;
  if (zalo_name && row.zalo_name != zalo_name) return true;
  if (avatar && row.avatar != avatar) return true;
  if (!row.last_seen) return true;
  const std::int64_t age = now - *row.last_seen;
  return age < 0 || age >= kLastSeenRefreshSecs;
}

namespace {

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
  } else if (host && *host == bridge::host_of(build::kZaloLoginOrigin)) {
    status = "logged_out";
  } else {
    return;
  }
  const auto zalo_name = text_field(payload, "zaloName");
  const auto avatar = text_field(payload, "zaloAvatar");
  bool changed = false;
  bool first_sync = false;
  {
    auto db = state.lock_db();
    auto old = db::select_account(db, account_id);
    // The page reports every 10 s; a report that only moves last_seen by less than a minute is
    // not written (each write is a disk sync, and last_seen is shown to the minute).
    if (old && *old && !report_changes_row(**old, status, zalo_name, avatar, timeutil::now_ts())) {
      return;
    }
    auto updated = db::update_account_status(db, account_id, status, zalo_name, avatar);
    changed = updated && (!old || !*old || (*old)->status != status);
    if (changed && status == "logged_in") {
      auto synced = settings::kv_get(db, "contacts_synced:" + account_id);
      first_sync = !synced || !*synced;
    }
  }
  if (changed) app.shell().emit("accounts-changed", nullptr);
  if (first_sync) app.spawn([&app, account_id] { contacts::auto_sync_contacts(app, account_id); });
}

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
      if (it->is_number_unsigned()) {
        // Past the signed range it is beyond every time that can be shown.
        run_at =
            static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
      } else if (it->is_number_integer()) {
        run_at = it->get<std::int64_t>();
      }
    }
  }
  if (!id || text::trim(text).empty() || run_at < 1) {
    page_toast(app, account_id, "Thiếu hội thoại, nội dung hoặc giờ gửi", false, false);
    return;
  }
  if (!timeutil::can_show(run_at)) {
    page_toast(app, account_id, "Không lên lịch được: " + std::string(jobs::kRunTimeOutOfRangeText),
               false, false);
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
  // The account may begin to take part in auto-reply from now on.
  if (mode == "on") state.mark_reply_start(account_id, timeutil::now_ms());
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
  auto account = bridge::account_of_label(webview_label);
  if (!account) return;
  const std::string& account_id = *account;
  logger()->debug("bridge event {} from {}", log::escaped(kind), account_id);

  if (kind == "ready" || kind == "status") login_state_step(app, state, account_id, payload);
  if (kind == "ready") {
    templates::push_quick_replies(app, state, account_id);
    accounts::tell_page_on_screen(app, state, account_id);
  }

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

}  // namespace torvane::page_events
