#include "app/commands.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/access.h"
#include "app/page_events.h"
#include "app/updater.h"
#include "base/app_config.h"
#include "base/codec.h"
#include "base/records.h"
#include "base/timeutil.h"
#include "contacts/contacts.h"
#include "contacts/export_cmd.h"
#include "friends/friends.h"
#include "friends/friends_run.h"
#include "messaging/autoreply.h"
#include "messaging/jobs.h"
#include "messaging/scheduler.h"
#include "messaging/templates.h"
#include "page/accounts.h"
#include "page/bridge.h"
#include "page/thread_ui.h"
#include "store/settings.h"

namespace torvane::commands {

namespace {

using Answer = Result<std::string>;  // the JSON text of the result, or the error text

// ---------------------------------------------------------------- argument reading

std::string args_error(std::string_view key, std::string_view cmd, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, detail);
}

// Reads one present, non-null value of kind T; the reader's message on failure.
template <class T>
std::optional<std::string> convert(const json::Value& v, T& out) {
  if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) return json::invalid_type(json::found(v), "f64");
    out = v.get<double>();
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, json::Value>) {
    out = v;
    return std::nullopt;
  } else {
    return codec::read_kind(v, out);
  }
}

// One call being answered: who called, the command, its body, and the readers of its arguments.
struct Ctx {
  App& app;
  platform::Caller caller;
  std::string cmd;
  Body body;

  // The managed state, or the guard's text.
  Result<AppState*> state() const {
    if (auto* s = app.state()) return s;
    return fail(fmt::format(
        "state not managed for field `state` on command `{}`. You must call `.manage()` before "
        "using this command",
        cmd));
  }

  // The value under `key`: nullptr when absent. Fails for a raw byte payload.
  Result<const json::Value*> lookup(std::string_view key) const {
    if (body.bytes) {
      return fail(args_error(
          key, cmd,
          fmt::format(
              "command {} expected a value for key {} but the IPC call used a bytes payload", cmd,
              key)));
    }
    if (!body.value.is_object()) return nullptr;
    auto it = body.value.find(key);
    if (it == body.value.end()) return nullptr;
    return &*it;
  }

  Error missing(std::string_view key) const {
    return Error{args_error(key, cmd, fmt::format("command {} missing required key {}", cmd, key))};
  }

  // A required argument. For json::Value, null is a value.
  template <class T>
  Result<T> need(std::string_view key) const {
    auto found = lookup(key);
    if (!found) return tl::unexpected(found.error());
    if (!*found) return tl::unexpected(missing(key));
    T out{};
    if (auto err = convert(**found, out)) return fail(args_error(key, cmd, *err));
    return out;
  }

  // An optional argument: absent and null are none.
  template <class T>
  Result<std::optional<T>> maybe(std::string_view key) const {
    auto found = lookup(key);
    if (!found) return tl::unexpected(found.error());
    if (!*found || (*found)->is_null()) return std::optional<T>();
    T out{};
    if (auto err = convert(**found, out)) return fail(args_error(key, cmd, *err));
    return std::optional<T>(std::move(out));
  }

  // A record argument, read by the record's reader.
  template <class R>
  Result<R> record(std::string_view key) const {
    auto found = lookup(key);
    if (!found) return tl::unexpected(found.error());
    if (!*found) return tl::unexpected(missing(key));
    auto r = codec::read<R>(**found);
    if (!r) return fail(args_error(key, cmd, r.error()));
    return std::move(*r);
  }

  template <class R>
  Result<std::vector<R>> records(std::string_view key) const {
    auto found = lookup(key);
    if (!found) return tl::unexpected(found.error());
    if (!*found) return tl::unexpected(missing(key));
    auto r = codec::read_list<R>(**found);
    if (!r) return fail(args_error(key, cmd, r.error()));
    return std::move(*r);
  }
};

// Early return of a failed read; binds the value otherwise.
#define ARG(var, expr)                                                   \
  auto var##_read = (expr);                                              \
  if (!var##_read) return tl::unexpected(std::move(var##_read.error())); \
  [[maybe_unused]] auto& var = *var##_read

// ---------------------------------------------------------------- answers

Answer null_answer() { return std::string("null"); }

template <class T>
Answer encoded(const T& value) {
  return codec::encode(value);
}

Answer json_answer(const json::Value& v) { return json::dump(v); }

Answer from_count(const Result<std::int64_t>& r) {
  if (!r) return tl::unexpected(r.error());
  return std::to_string(*r);
}

Answer from_void(const Result<void>& r) {
  if (!r) return tl::unexpected(r.error());
  return null_answer();
}

template <class T>
Answer from_record(const Result<T>& r) {
  if (!r) return tl::unexpected(r.error());
  return codec::encode(*r);
}

// ---------------------------------------------------------------- the table

using Run = Answer (*)(Ctx&);

// How a command runs: S in arrival order on its caller's command thread; R, a short read the
// interface polls, in arrival order on the reads thread with the read connection (it sees every
// write already answered, and waits behind no other command); A on the worker pool.
enum class Kind { kSync, kRead, kAsync };

struct Command {
  std::string_view name;
  Kind kind;
  Run run;
};

constexpr Kind S = Kind::kSync;
constexpr Kind R = Kind::kRead;
constexpr Kind A = Kind::kAsync;

const Command kCommands[] = {
    // ---- accounts
    {"list_accounts", R,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       return from_record(accounts::list_accounts(*st));
     }},
    {"add_account", A,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(name, c.maybe<std::string>("name"));
       return from_record(accounts::add_account(c.app, *st, name));
     }},
    {"rename_account", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(id, c.need<std::string>("id"));
       ARG(name, c.need<std::string>("name"));
       return from_void(accounts::rename_account(c.app, *st, id, name));
     }},
    {"remove_account", A,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(id, c.need<std::string>("id"));
       return from_void(accounts::remove_account(c.app, *st, id));
     }},
    {"account_overview", R,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       return from_record(scheduler::account_overview(*st, account_id));
     }},
    // ---- Zalo windows
    {"open_zalo", A,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       return from_void(accounts::open_zalo(c.app, *st, account_id));
     }},
    {"close_zalo", A,
     [](Ctx& c) -> Answer {
       ARG(account_id, c.need<std::string>("accountId"));
       accounts::close_zalo(c.app, account_id);
       return null_answer();
     }},
    {"zalo_status", A,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       return json_answer(accounts::zalo_status(c.app, *st, account_id));
     }},
    {"zalo_call", A,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       ARG(method, c.need<std::string>("method"));
       ARG(params, c.maybe<json::Value>("params"));
       ARG(timeout_ms, c.maybe<std::uint64_t>("timeoutMs"));
       auto r = accounts::zalo_call(c.app, *st, account_id, method, params, timeout_ms);
       if (!r) return tl::unexpected(r.error());
       return json_answer(*r);
     }},
    {"set_zalo_viewport", A,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       ARG(x, c.need<double>("x"));
       ARG(y, c.need<double>("y"));
       ARG(w, c.need<double>("w"));
       ARG(h, c.need<double>("h"));
       ARG(visible, c.need<bool>("visible"));
       return from_void(
           accounts::set_zalo_viewport(c.app, *st, Viewport{account_id, x, y, w, h, visible}));
     }},
    // ---- page bridge
    {"bridge_event", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(kind, c.need<std::string>("kind"));
       ARG(payload, c.need<json::Value>("payload"));
       page_events::on_page_event(c.app, *st, c.caller.webview_label, kind, payload);
       return null_answer();
     }},
    {"bridge_result", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(id, c.need<std::string>("id"));
       ARG(ok, c.need<bool>("ok"));
       ARG(data, c.need<json::Value>("data"));
       bridge::on_result(*st, c.caller.webview_label, id, ok, data);
       return null_answer();
     }},
    // ---- application and account settings, updates
    {"app_settings", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       return encoded(settings::app_settings(st->db_mutex(), st->db_unlocked(), c.app.shell()));
     }},
    {"save_app_settings", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(values, c.record<records::AppSettings>("settings"));
       return from_record(
           settings::save_app_settings(st->db_mutex(), st->db_unlocked(), c.app.shell(), values));
     }},
    {"account_settings", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       return settings::encode_account_settings(
           settings::account_settings(st->db_mutex(), st->db_unlocked(), account_id));
     }},
    {"save_account_settings", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       ARG(values, c.record<records::AccountSettings>("settings"));
       ARG(clear_pin, c.maybe<bool>("clearHiddenPin"));
       const auto empty_pin =
           clear_pin.value_or(false) ? settings::EmptyPin::kClear : settings::EmptyPin::kKeep;
       const bool was_on = settings::account_settings(st->db_mutex(), st->db_unlocked(), account_id)
                               .auto_reply_enabled;
       auto saved = settings::save_account_settings(st->db_mutex(), st->db_unlocked(),
                                                    c.app.shell(), account_id, values, empty_pin);
       if (!saved) return tl::unexpected(saved.error());
       // Switched on: auto-reply answers what comes from this moment on.
       if (!was_on && saved->auto_reply_enabled) {
         st->mark_reply_start(account_id, timeutil::now_ms());
       }
       return settings::encode_account_settings(*saved);
     }},
    {"check_update", A,
     [](Ctx& c) -> Answer {
       auto info =
           updater::check_update(c.app, updater::default_factory(), app_config::built_in().version);
       if (!info) return tl::unexpected(info.error());
       if (!*info) return null_answer();
       return encoded(**info);
     }},
    {"install_update", A,
     [](Ctx& c) -> Answer {
       if (auto r = updater::install_update(c.app, updater::default_factory()); !r) {
         return tl::unexpected(r.error());
       }
       // The application is restarting; this call is never answered.
       while (true) std::this_thread::sleep_for(std::chrono::hours(1));
     }},

    // ---- scheduled messages and batches
    {"add_jobs", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       ARG(targets, c.records<records::NewJobTarget>("targets"));
       ARG(text, c.need<std::string>("text"));
       ARG(run_at, c.maybe<std::int64_t>("runAt"));
       ARG(gap_secs, c.maybe<std::int64_t>("gapSecs"));
       ARG(images, c.maybe<std::vector<std::string>>("images"));
       ARG(repeat, c.maybe<std::int64_t>("repeat"));
       ARG(repeat_every, c.maybe<std::int64_t>("repeatEverySecs"));
       ARG(round_starts, c.maybe<std::vector<std::int64_t>>("roundStarts"));
       ARG(split_images, c.maybe<bool>("splitImages"));
       ARG(batch_name, c.maybe<std::string>("batchName"));
       return from_record(jobs::add_jobs(
           c.app, *st,
           jobs::AddJobsArgs{account_id, targets, text, run_at, gap_secs, images, repeat,
                             repeat_every, round_starts, split_images, batch_name}));
     }},
    {"list_jobs", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.maybe<std::string>("accountId"));
       ARG(batch_id, c.maybe<std::string>("batchId"));
       ARG(limit, c.maybe<std::int64_t>("limit"));
       return from_record(jobs::list_jobs(*st, account_id, batch_id, limit));
     }},
    {"list_batches", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.maybe<std::string>("accountId"));
       ARG(limit, c.maybe<std::int64_t>("limit"));
       return from_record(jobs::list_batches(*st, account_id, limit));
     }},
    {"run_jobs_now", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(ids, c.need<std::vector<std::string>>("ids"));
       return from_count(jobs::run_jobs_now(c.app, *st, ids));
     }},
    {"cancel_job", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(id, c.need<std::string>("id"));
       return from_count(jobs::cancel_job(c.app, *st, id));
     }},
    {"clear_jobs", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.maybe<std::string>("accountId"));
       ARG(status, c.maybe<std::string>("status"));
       return from_count(jobs::clear_jobs(c.app, *st, account_id, status));
     }},
    {"count_jobs", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       ARG(status, c.maybe<std::string>("status"));
       return from_count(jobs::count_jobs(*st, account_id, status));
     }},
    {"delete_jobs", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(ids, c.need<std::vector<std::string>>("ids"));
       return from_count(jobs::delete_jobs(c.app, *st, ids));
     }},
    {"delete_job", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(id, c.need<std::string>("id"));
       return from_count(jobs::delete_job(c.app, *st, id));
     }},
    {"delete_batch", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(id, c.need<std::string>("id"));
       return from_count(jobs::delete_batch(c.app, *st, id));
     }},
    {"retry_batch", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(id, c.need<std::string>("id"));
       return from_count(jobs::retry_batch(c.app, *st, id));
     }},
    {"cancel_batch", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(id, c.need<std::string>("id"));
       return from_count(jobs::cancel_batch(c.app, *st, id));
     }},
    {"rename_batch", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(id, c.need<std::string>("id"));
       ARG(name, c.need<std::string>("name"));
       return from_void(jobs::rename_batch(c.app, *st, id, name));
     }},
    // ---- scheduler state
    {"scheduler_info", R,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       return encoded(scheduler::scheduler_info(*st, account_id));
     }},
    // ---- templates and preview
    {"list_templates", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       return from_record(templates::list_templates(*st, account_id));
     }},
    {"save_template", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       ARG(id, c.maybe<std::string>("id"));
       ARG(name, c.need<std::string>("name"));
       ARG(text, c.need<std::string>("text"));
       ARG(images, c.maybe<std::vector<std::string>>("images"));
       ARG(split_images, c.maybe<bool>("splitImages"));
       return from_record(templates::save_template(
           c.app, *st,
           templates::SaveTemplateArgs{account_id, id, name, text, images, split_images}));
     }},
    {"delete_template", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(id, c.need<std::string>("id"));
       return from_count(templates::delete_template(c.app, *st, id));
     }},
    {"render_preview", S,
     [](Ctx& c) -> Answer {
       ARG(text, c.need<std::string>("text"));
       ARG(name, c.need<std::string>("name"));
       return json_answer(json::Value(jobs::render_preview(text, name)));
     }},
    // ---- phone-number lists
    {"import_phone_targets", A,
     [](Ctx& c) -> Answer {
       ARG(path, c.need<std::string>("path"));
       return from_record(jobs::import_phone_targets(path));
     }},
    // ---- keyword auto-reply
    {"list_auto_replies", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       return from_record(autoreply::list_auto_replies(*st, account_id));
     }},
    {"save_auto_reply", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       ARG(id, c.maybe<std::string>("id"));
       ARG(keywords, c.need<std::string>("keywords"));
       ARG(match_mode, c.need<std::string>("matchMode"));
       ARG(scope, c.need<std::string>("scope"));
       ARG(reply, c.need<std::string>("reply"));
       ARG(cooldown_secs, c.maybe<std::int64_t>("cooldownSecs"));
       ARG(enabled, c.maybe<bool>("enabled"));
       return from_record(autoreply::save_auto_reply(
           *st, {account_id, id, keywords, match_mode, scope, reply, cooldown_secs, enabled}));
     }},
    {"delete_auto_reply", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(id, c.need<std::string>("id"));
       return from_count(autoreply::delete_auto_reply(*st, id));
     }},
    {"auto_reply_log", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       ARG(limit, c.maybe<std::int64_t>("limit"));
       return from_record(autoreply::auto_reply_log(*st, account_id, limit));
     }},
    // ---- per-conversation auto-reply
    {"list_thread_autoreply", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       return from_record(thread_ui::list_thread_autoreply(*st, account_id));
     }},
    {"clear_thread_autoreply", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       ARG(target_id, c.need<std::string>("targetId"));
       return from_void(thread_ui::clear_thread_autoreply(c.app, *st, account_id, target_id));
     }},

    // ---- friend invitations
    {"friend_list", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       return from_record(friends::friend_list(*st, account_id));
     }},
    {"friend_settings", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       return encoded(friends::friend_settings(*st, account_id));
     }},
    {"friend_save_settings", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       ARG(settings, c.record<records::FriendSettings>("settings"));
       return from_record(friends::friend_save_settings(c.app, *st, account_id, settings));
     }},
    {"friend_preview_message", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       ARG(tmpl, c.need<std::string>("template"));
       return json_answer(json::Value(friends::friend_preview_message(*st, account_id, tmpl)));
     }},
    {"friend_import", A,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       ARG(path, c.need<std::string>("path"));
       ARG(group_id, c.maybe<std::string>("groupId"));
       ARG(group_name, c.maybe<std::string>("groupName"));
       return from_record(friends::friend_import(*st, account_id, path, group_id, group_name));
     }},
    {"friend_import_phones", A,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       ARG(path, c.need<std::string>("path"));
       return from_record(friends::friend_import_phones(*st, account_id, path));
     }},
    {"import_member_targets", A,
     [](Ctx& c) -> Answer {
       ARG(path, c.need<std::string>("path"));
       return from_record(friends::import_member_targets(path));
     }},
    {"friend_requeue", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(ids, c.need<std::vector<std::string>>("ids"));
       return from_count(friends::friend_requeue(c.app, *st, ids));
     }},
    {"friend_delete", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(ids, c.need<std::vector<std::string>>("ids"));
       return from_count(friends::friend_delete(c.app, *st, ids));
     }},
    {"friend_send_now", A,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(id, c.need<std::string>("id"));
       return from_record(friends::friend_run_now(c.app, *st, id, false));
     }},
    {"friend_recall_now", A,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(id, c.need<std::string>("id"));
       return from_record(friends::friend_run_now(c.app, *st, id, true));
     }},
    {"friend_check_accepted", A,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       return from_count(friends::friend_check_accepted(c.app, *st, account_id));
     }},
    {"friend_recall_tool_sent", A,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       return from_count(friends::friend_recall_tool_sent(c.app, *st, account_id));
     }},
    {"friend_recall_all_zalo", A,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       return from_record(friends::friend_recall_all_zalo(c.app, *st, account_id));
     }},
    {"friend_bulk_cancel", A,
     [](Ctx& c) -> Answer {
       ARG(account_id, c.need<std::string>("accountId"));
       if (auto* st = c.app.state()) {
         friends::friend_bulk_cancel(c.app, *st, account_id);
       } else {
         friends::bulk_cancel_requested() = true;
       }
       return null_answer();
     }},
    // ---- contacts and conversation list
    {"list_contacts", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       ARG(kind, c.maybe<std::string>("kind"));
       return contacts::list_contacts(*st, account_id, kind);
     }},
    {"set_contacts_tag", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       ARG(ids, c.need<std::vector<std::string>>("ids"));
       ARG(tag, c.need<std::string>("tag"));
       ARG(add, c.need<bool>("add"));
       return from_count(contacts::set_contacts_tag(*st, account_id, ids, tag, add));
     }},
    {"set_contacts_excluded", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       ARG(ids, c.need<std::vector<std::string>>("ids"));
       ARG(excluded, c.need<bool>("excluded"));
       return from_count(contacts::set_contacts_excluded(*st, account_id, ids, excluded));
     }},
    {"sync_contacts", A,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       return from_record(contacts::sync_contacts_from_zalo(c.app, *st, account_id));
     }},
    {"refresh_threads", A,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       return contacts::refresh_threads(c.app, *st, account_id);
     }},
    // ---- group members and exports
    {"list_group_members", A,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       ARG(group_id, c.need<std::string>("groupId"));
       ARG(group_name, c.need<std::string>("groupName"));
       return from_record(
           contacts::list_group_members(c.app, *st, account_id, group_id, group_name));
     }},
    {"export_conversation", A,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       ARG(target_id, c.need<std::string>("targetId"));
       ARG(target_name, c.need<std::string>("targetName"));
       ARG(out_dir, c.need<std::string>("outDir"));
       ARG(max_messages, c.maybe<std::int64_t>("maxMessages"));
       ARG(with_images, c.maybe<bool>("withImages"));
       return from_record(export_cmd::export_conversation(
           c.app, *st,
           export_cmd::ConversationArgs{account_id, target_id, target_name, out_dir, max_messages,
                                        with_images}));
     }},
    {"export_group_members", A,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       ARG(target_id, c.need<std::string>("targetId"));
       ARG(target_name, c.need<std::string>("targetName"));
       ARG(out_dir, c.need<std::string>("outDir"));
       ARG(with_ids, c.maybe<bool>("withIds"));
       return from_record(export_cmd::export_members_csv(
           c.app, *st,
           export_cmd::MembersArgs{account_id, target_id, target_name, out_dir, with_ids}));
     }},
    {"cancel_export", S,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       st->export_cancel.store(true);
       return null_answer();
     }},
    {"cancel_members_export", A,
     [](Ctx& c) -> Answer {
       ARG(st, c.state());
       ARG(account_id, c.need<std::string>("accountId"));
       export_cmd::cancel_members_export(c.app, *st, account_id);
       return null_answer();
     }},
};

#undef ARG

const Command* find_command(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Runs a command to its answer; a thrown exception becomes its text rather than ending the thread.
void run(const Command& command, Ctx& ctx, const platform::Reply& reply) {
  Answer answer;
  try {
    answer = command.run(ctx);
  } catch (const std::exception& e) {
    answer = fail(fmt::format("command {} failed: {}", ctx.cmd, e.what()));
  }
  reply(std::move(answer));
}

}  // namespace

std::vector<CommandInfo> command_table() {
  std::vector<CommandInfo> out;
  for (const auto& c : kCommands) {
    out.push_back({c.name, c.kind == Kind::kAsync ? Mode::kAsync : Mode::kSync});
  }
  return out;
}

std::string not_found_text(std::string_view cmd) {
  return fmt::format("Command {} not found", cmd);
}

platform::Caller interface_caller() {
  return {"main", "ui", fmt::format("{}://{}/", access::kLocalScheme, access::kLocalHost)};
}

bool dispatch(App& app, const platform::Caller& caller, const std::string& cmd, Body body,
              platform::Reply reply) {
  const Command* command = find_command(cmd);
  if (!command) return false;
  auto task = [&app, command, caller, cmd, body = std::move(body),
               reply = std::move(reply)]() mutable {
    Ctx ctx{app, std::move(caller), std::move(cmd), std::move(body)};
    run(*command, ctx, reply);
  };
  switch (command->kind) {
    case Kind::kSync: {
      const bool from_page = bridge::account_of_label(caller.webview_label).has_value();
      app.run_in_order(from_page ? App::Lane::kPages : App::Lane::kInterface, std::move(task));
      break;
    }
    case Kind::kRead:
      app.run_in_order(App::Lane::kReads, std::move(task));
      break;
    case Kind::kAsync:
      app.spawn(std::move(task));
      break;
  }
  return true;
}

bool check_and_dispatch(App& app, const platform::Caller& caller, const std::string& cmd, Body body,
                        platform::Reply reply) {
  auto allowed = access::check(access::rules(), cmd, caller.window_label, caller.webview_label,
                               caller.origin_url);
  if (!allowed) {
    reply(tl::unexpected(allowed.error()));
    return true;
  }
  return dispatch(app, caller, cmd, std::move(body), std::move(reply));
}

platform::CommandSink make_sink(App& app) {
  return [&app](const platform::Caller& caller, std::string cmd, json::Value args,
                platform::Reply reply) {
    if (!check_and_dispatch(app, caller, cmd, Body{std::move(args), false}, reply)) {
      reply(fail(not_found_text(cmd)));
    }
  };
}

bool dispatch(App& app, const std::string& cmd, json::Value args, platform::Reply reply) {
  return dispatch(app, interface_caller(), cmd, Body{std::move(args), false}, std::move(reply));
}

}  // namespace torvane::commands
