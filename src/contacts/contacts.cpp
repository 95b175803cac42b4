#include "contacts/contacts.h"

#include <utility>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "page/accounts.h"
#include "page/bridge.h"
#include "page/queue.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/store_accounts.h"
#include "store/store_contacts.h"

namespace torvane::contacts {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("contacts");
  return l;
}

Error db_failure(const Error& error) { return Error{db::db_error_text(error)}; }

// Unicode scalar values of valid UTF-8 text: every byte that does not continue a sequence.
std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

Result<std::vector<records::Contact>> stored_contacts(AppState& state,
                                                      const std::string& account_id) {
  auto db = state.lock_db();
  auto list = db::select_contacts(db, account_id, std::nullopt);
  if (!list) return tl::unexpected(db_failure(list.error()));
  return std::move(*list);
}

}  // namespace

std::string synced_key(std::string_view account_id) {
  return fmt::format("contacts_synced:{}", account_id);
}

records::Contact raw_contact_to_row(const std::string& account_id, const records::RawContact& raw) {
  records::Contact c;
  c.account_id = account_id;
  c.id = raw.id;
  c.kind = raw.kind;
  c.name = raw.name;
  c.avatar = raw.avatar;
  c.source = raw.source;
  c.hidden = raw.hidden;
  if (raw.raw) c.raw = json::Compact{json::dump(*raw.raw)};
  return c;
}

std::string contacts_changed_payload(const std::string& account_id,
                                     const std::vector<records::Contact>& contacts) {
  std::size_t friends = 0;
  for (const auto& c : contacts) {
    if (c.kind == "friend") ++friends;
  }
  return fmt::format(R"({{"accountId":{},"friends":{},"groups":{},"auto":true}})",
                     json::quote(account_id), friends, contacts.size() - friends);
}

// ---------------------------------------------------------------- sync

Result<std::vector<records::Contact>> sync_contacts_from_zalo(App& app, AppState& state,
                                                              const std::string& account_id) {
  // The guard lives to the end of the function: every answer below is given without the lock.
  auto guard = queue::acquire_window(state, account_id, std::string(kSyncNote));

  json::Value params;  // null without a PIN
  {
    auto db = state.lock_db();
    if (auto pin = accounts::account_hidden_pin(db, account_id)) {
      params = json::Value{{"hiddenPin", std::move(*pin)}};
    }
  }

  auto reply = bridge::task_call(app, state, account_id, "contacts", params, kContactsTimeoutMs);
  if (!reply) return tl::unexpected(reply.error());
  auto raws = codec::read_list<records::RawContact>(*reply);
  if (!raws) return fail(fmt::format("parse contacts: {}", raws.error()));
  if (raws->empty()) return fail(std::string(kEmptyContactsText));

  std::vector<records::Contact> rows;
  rows.reserve(raws->size());
  for (const auto& raw : *raws) rows.push_back(raw_contact_to_row(account_id, raw));

  {
    auto db = state.lock_db();
    auto replaced = db::replace_contacts(db, account_id, rows);
    if (!replaced) return tl::unexpected(db_failure(replaced.error()));
    auto marked = settings::kv_set(db, synced_key(account_id), std::to_string(timeutil::now_ts()));
    if (!marked) logger()->debug("sync marker for {}: {}", account_id, marked.error().text);
  }

  if (auto refreshed = refresh_threads_from_zalo(app, state, account_id); !refreshed) {
    logger()->warn("refresh threads after sync: {}", refreshed.error().text);
  }
  return stored_contacts(state, account_id);
}

void auto_sync_contacts(App& app, const std::string& account_id) {
  app.clock.sleep(kAutoSyncDelay);
  AppState* state = app.state();
  if (!state) return;
  auto synced = sync_contacts_from_zalo(app, *state, account_id);
  if (!synced) {
    logger()->warn("auto sync {}: {}", account_id, synced.error().text);
    return;
  }
  std::size_t friends = 0;
  for (const auto& c : *synced) {
    if (c.kind == "friend") ++friends;
  }
  logger()->info("auto sync {}: {} friends, {} groups", account_id, friends,
                 synced->size() - friends);
  app.shell().emit_text("contacts-changed", contacts_changed_payload(account_id, *synced));
}

// ---------------------------------------------------------------- conversation list

Result<std::int64_t> refresh_threads_from_zalo(App& app, AppState& state,
                                               const std::string& account_id) {
  auto reply = bridge::task_call(app, state, account_id, "threads", nullptr, kThreadsTimeoutMs);
  if (!reply) return tl::unexpected(reply.error());
  auto threads = codec::read_list<records::RawThread>(*reply);
  if (!threads) return fail(fmt::format("parse threads: {}", threads.error()));
  auto db = state.lock_db();
  auto written = db::upsert_threads(db, account_id, *threads);
  if (!written) return tl::unexpected(db_failure(written.error()));
  return *written;
}

Result<std::string> refresh_threads(App& app, AppState& state, const std::string& account_id) {
  {
    auto guard = queue::acquire_window(state, account_id, std::string(kThreadsNote));
    auto refreshed = refresh_threads_from_zalo(app, state, account_id);
    if (!refreshed) return tl::unexpected(refreshed.error());
  }
  return list_contacts(state, account_id, std::nullopt);
}

// ---------------------------------------------------------------- list, tags, exclusion

Result<std::string> list_contacts(AppState& state, const std::string& account_id,
                                  const std::optional<std::string>& kind) {
  std::string out = "[";
  auto db = state.lock_db();
  auto walked = db::for_each_contact(db, account_id, kind, [&out](const records::Contact& c) {
    if (out.size() > 1) out.push_back(',');
    codec::write(out, c);
  });
  if (!walked) return tl::unexpected(db_failure(walked.error()));
  out.push_back(']');
  return out;
}

std::optional<std::string> normalize_tag(std::string_view tag) {
  const auto trimmed = text::trim(tag);
  const auto chars = count_chars(trimmed);
  if (chars == 0 || chars > kMaxTagChars) return std::nullopt;
  if (trimmed.find('\x1F') != std::string_view::npos) return std::nullopt;
  return std::string(trimmed);
}

Result<std::int64_t> set_contacts_tag(AppState& state, const std::string& account_id,
                                      const std::vector<std::string>& ids, const std::string& tag,
                                      bool add) {
  const auto normalized = normalize_tag(tag);
  if (!normalized) return fail(std::string(kTagRuleText));
  auto db = state.lock_db();
  auto changed = db::in_transaction(db, [&]() -> Result<std::int64_t> {
    auto st = DB_TRY(db::Stmt::prepare(
        db,
        add ? "INSERT OR IGNORE INTO contact_tags(account_id, contact_id, tag) "
              "VALUES(?1, ?2, ?3)"
            : "DELETE FROM contact_tags WHERE account_id = ?1 AND contact_id = ?2 AND tag = ?3"));
    std::int64_t sum = 0;
    for (const auto& id : ids) {
      st.reset();
      st.bind_text(1, account_id).bind_text(2, id).bind_text(3, *normalized);
      sum += DB_TRY(st.run());
    }
    return sum;
  });
  if (!changed) return tl::unexpected(db_failure(changed.error()));
  return *changed;
}

Result<std::int64_t> set_contacts_excluded(AppState& state, const std::string& account_id,
                                           const std::vector<std::string>& ids, bool excluded) {
  auto db = state.lock_db();
  auto changed = db::in_transaction(db, [&]() -> Result<std::int64_t> {
    auto st = DB_TRY(db::Stmt::prepare(
        db, "UPDATE contacts SET excluded = ?3 WHERE account_id = ?1 AND id = ?2"));
    std::int64_t sum = 0;
    for (const auto& id : ids) {
      st.reset();
      st.bind_text(1, account_id).bind_text(2, id).bind_bool(3, excluded);
      sum += DB_TRY(st.run());
    }
    return sum;
  });
  if (!changed) return tl::unexpected(db_failure(changed.error()));
  return *changed;
}

// ---------------------------------------------------------------- group members

std::vector<records::GroupMember> keep_listed_members(std::vector<records::GroupMember> members) {
  std::vector<records::GroupMember> kept;
  for (auto& m : members) {
    if (!m.uid || m.me || m.name.empty()) continue;
    kept.push_back(std::move(m));
  }
  return kept;
}

Result<std::vector<records::GroupMember>> list_group_members(App& app, AppState& state,
                                                             const std::string& account_id,
                                                             const std::string& group_id,
                                                             const std::string& group_name) {
  bool hidden = false;
  std::optional<std::string> pin;
  {
    auto db = state.lock_db();
    auto account = db::select_account(db, account_id);
    if (!account) return tl::unexpected(db_failure(account.error()));
    if (!*account) return fail(std::string(accounts::kNoAccountText));
    hidden = group_id.starts_with("h:") ||
             db::select_contact_hidden(db, account_id, group_id).value_or(false);
    if (hidden) pin = accounts::account_hidden_pin(db, account_id);
  }

  auto guard = queue::acquire_window(state, account_id, std::string(kMembersNote));
  if (auto ready = accounts::wait_ready(app, state, account_id); !ready) {
    return tl::unexpected(ready.error());
  }
  json::Value params{{"query", group_name}, {"targetId", group_id},
                     {"hidden", hidden},    {"hiddenPin", pin ? json::Value(*pin) : json::Value()},
                     {"withIds", true},     {"maxMembers", kMaxMembers}};
  auto reply = bridge::task_call(app, state, account_id, "groupMembers", params, kMembersTimeoutMs);
  if (!reply) return tl::unexpected(reply.error());
  auto members = codec::read<records::BridgeMembers>(*reply);
  if (!members) return fail(fmt::format("đọc danh sách thành viên: {}", members.error()));
  return keep_listed_members(std::move(members->members));
}

}  // namespace torvane::contacts
