#include "friends/friends_run.h"

#include <exception>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/random.h"
#include "base/timeutil.h"
#include "friends/friends.h"
#include "page/accounts.h"
#include "page/bridge.h"
#include "page/queue.h"
#include "store/db.h"
#include "store/sent_counts.h"
#include "store/settings.h"
#include "store/store_accounts.h"
#include "store/store_jobs.h"

namespace torvane::friends {

namespace {

// ---------------------------------------------------------------- helpers

std::shared_ptr<spdlog::logger> logger() { return log::get("friends"); }

bool is_true(const json::Value& reply, const char* key) {
  if (!reply.is_object()) return false;
  auto it = reply.find(key);
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> text_field(const json::Value& reply, const char* key) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The account, "Không tìm thấy tài khoản" when there is none, or the bare database text.
Result<records::Account> find_account(AppState& state, const std::string& account_id) {
  auto db = state.lock_db();
  auto found = db::select_account(db, account_id);
  if (!found) return tl::unexpected(found.error());
  if (!*found) return fail(std::string(accounts::kNoAccountText));
  return std::move(**found);
}

// Clears the bulk claim when it goes, on every path.
class BulkClaim {
 public:
  BulkClaim() = default;
  BulkClaim(const BulkClaim&) = delete;
  BulkClaim& operator=(const BulkClaim&) = delete;
  ~BulkClaim() { end(); }
  void end() {
    if (m_held) bulk_running().store(false);
    m_held = false;
  }

 private:
  bool m_held = true;
};

}  // namespace

// ---------------------------------------------------------------- one invitation

json::Value friend_bridge_params(const records::FriendRequest& request) {
  json::Value params = json::Value::object();
  params["groupQuery"] = request.group_name;
  params["groupId"] = request.group_id;
  params["name"] = request.name;
  params["uid"] = request.uid;
  params["phone"] = request.phone ? json::Value(*request.phone) : json::Value(nullptr);
  return params;
}

Result<void> send_friend_request(App& app, AppState& state, const records::Account& account,
                                 const records::FriendRequest& request) {
  records::FriendSettings settings;
  {
    auto db = state.lock_db();
    settings = load_friend_settings(db, account.id);
  }
  const bool by_phone = request.phone.has_value();
  const std::string& me = account.zalo_name ? *account.zalo_name : account.name;
  const std::string greeting = render_friend_message(
      by_phone ? settings.phone_message : settings.message, request.name, me, request.group_name);
  auto params = friend_bridge_params(request);
  params["message"] = greeting;
  auto reply =
      bridge::task_call(app, state, request.account_id, by_phone ? "addFriendByPhone" : "addFriend",
                        params, kInviteCallTimeoutMs);

  auto db = state.lock_db();
  if (!reply) {
    auto written = set_friend_status(db, request.id, "failed", reply.error().text);
    if (!written) return tl::unexpected(written.error());
    return tl::unexpected(reply.error());
  }
  std::string status = "failed";
  std::optional<std::string> error = std::string(kNoAddButtonText);
  const auto already = text_field(*reply, "already");
  if (is_true(*reply, "sent")) {
    auto st = db::Stmt::prepare(
        db, "UPDATE friend_requests SET message = ?2, updated_at = ?3 WHERE id = ?1");
    if (st) {
      st->bind_text(1, request.id).bind_text(2, greeting).bind_int(3, timeutil::now_ts());
      (void)st->run();  // the status below is what matters
    }
    status = "sent";
    error.reset();
  } else if (already == "pending") {
    status = "sent";
    error.reset();
  } else if (already == "friend") {
    status = "accepted";
    error.reset();
  }
  auto written = set_friend_status(db, request.id, status, error);
  if (!written) return tl::unexpected(written.error());
  return {};
}

Result<void> recall_friend_request(App& app, AppState& state,
                                   const records::FriendRequest& request) {
  auto reply =
      bridge::task_call(app, state, request.account_id,
                        request.phone ? "recallFriendRequestByPhone" : "recallFriendRequest",
                        friend_bridge_params(request), kInviteCallTimeoutMs);
  if (!reply) {
    auto db = state.lock_db();
    auto st = db::Stmt::prepare(
        db, "UPDATE friend_requests SET error = ?2, updated_at = ?3 WHERE id = ?1");
    if (st) {
      st->bind_text(1, request.id)
          .bind_text(2, fmt::format("thu hồi: {}", reply.error().text))
          .bind_int(3, timeutil::now_ts());
      (void)st->run();  // the page's failure is the answer either way
    }
    return tl::unexpected(reply.error());
  }
  std::string status;
  std::optional<std::string> error;
  const auto state_text = text_field(*reply, "state");
  if (is_true(*reply, "recalled")) {
    status = "recalled";
  } else if (state_text == "not_pending") {
    status = "recalled";
    error = std::string(kNoLongerPendingText);
  } else if (state_text == "friend") {
    status = "accepted";
  } else {
    return fail(std::string(kNoRecallButtonText));
  }
  auto db = state.lock_db();
  auto written = set_friend_status(db, request.id, status, error);
  if (!written) return tl::unexpected(written.error());
  return {};
}

Result<std::int64_t> check_accepted(App& app, AppState& state, const std::string& account_id) {
  auto reply = bridge::call(app, state, account_id, "friendIds", nullptr, kFriendIdsTimeoutMs);
  if (!reply) return tl::unexpected(reply.error());
  std::unordered_set<std::string> ids;
  if (reply->is_array()) {
    for (const auto& id : *reply) {
      if (!id.is_string()) {
        ids.clear();  // not a list of ids at all
        break;
      }
      ids.insert(id.get<std::string>());
    }
  }
  if (ids.empty()) return 0;
  auto db = state.lock_db();
  return mark_friends_accepted(db, account_id, ids);
}

Result<void> run_friend_request_now(App& app, AppState& state,
                                    const records::FriendRequest& request, bool recall) {
  auto account = find_account(state, request.account_id);
  if (!account) return tl::unexpected(account.error());
  auto guard = queue::acquire_window(state, request.account_id, std::string(kRunNowNote));
  if (auto ready = accounts::wait_ready(app, state, request.account_id); !ready) return ready;
  if (recall) return recall_friend_request(app, state, request);
  return send_friend_request(app, state, *account, request);
}

// ---------------------------------------------------------------- commands

Result<records::FriendRequest> friend_run_now(App& app, AppState& state, const std::string& id,
                                              bool recall) {
  auto read = [&]() -> Result<records::FriendRequest> {
    auto db = state.lock_db();
    auto found = get_friend_request(db, id);
    if (!found) return tl::unexpected(found.error());
    if (!*found) return fail(std::string(kNoRequestText));
    return std::move(**found);
  };
  auto request = read();
  if (!request) return request;
  if (auto done = run_friend_request_now(app, state, *request, recall); !done) {
    return tl::unexpected(done.error());
  }
  emit_friends_changed(app);
  return read();
}

Result<std::int64_t> friend_check_accepted(App& app, AppState& state,
                                           const std::string& account_id) {
  auto account = find_account(state, account_id);
  if (!account) return tl::unexpected(account.error());
  auto guard = queue::acquire_window(state, account_id, std::string(kAcceptedCheckNote));
  if (auto ready = accounts::wait_ready(app, state, account_id); !ready) {
    return tl::unexpected(ready.error());
  }
  auto marked = check_accepted(app, state, account_id);
  if (!marked) return marked;
  emit_friends_changed(app);
  return marked;
}

// ---------------------------------------------------------------- the loop

LoopSeams default_loop_seams() {
  return LoopSeams{[] { return timeutil::now_ts(); },
                   [](std::int64_t lo, std::int64_t hi) { return random::uniform_int(lo, hi); }};
}

std::int64_t spacing_jitter_max(std::int64_t gap_secs) {
  const std::int64_t half = gap_secs / 2;
  return half >= 2 ? half : 1;
}

namespace {

// One account's turn, its window lock held by the caller.
void account_step(App& app, AppState& state, LoopMemory& memory, const records::Account& account,
                  const records::FriendSettings& settings, const LoopSeams& seams) {
  bool changed = false;
  const std::int64_t now = seams.now();

  auto stamp = memory.last_accepted_check.find(account.id);
  const std::int64_t last_check = stamp == memory.last_accepted_check.end() ? 0 : stamp->second;
  if (now - last_check >= kAcceptedCheckEverySecs) {
    memory.last_accepted_check[account.id] = now;  // a failed check waits its 300 s too
    auto marked = check_accepted(app, state, account.id);
    if (marked && *marked > 0) changed = true;
  }

  if (settings.auto_recall && settings.recall_days > 0) {
    Result<std::optional<records::FriendRequest>> due = std::nullopt;
    {
      auto db = state.lock_db();
      due = next_friend_to_recall(db, account.id, now - settings.recall_days * timeutil::kDaySecs);
    }
    if (!due) {
      logger()->warn("friend loop {}: {}", account.name, due.error().text);
      return;
    }
    if (*due) {
      auto recalled = recall_friend_request(app, state, **due);
      if (!recalled) {
        auto db = state.lock_db();
        (void)set_friend_status(
            db, (*due)->id, "failed",
            fmt::format("Không tự thu hồi được ({}). Thu hồi tay trên Zalo nếu cần.",
                        recalled.error().text));
      }
      emit_friends_changed(app);
      return;  // one page write per account and pass
    }
  }

  if (settings.enabled) {
    Result<std::int64_t> sent_today = 0;
    Result<std::optional<std::int64_t>> last_sent = std::nullopt;
    Result<std::optional<records::FriendRequest>> candidate = std::nullopt;
    {
      auto db = state.lock_db();
      const std::int64_t midnight = timeutil::local_day_start(now);
      // What was sent today counts even when its rows are gone.
      sent_today = friend_sent_today(db, account.id, now);
      last_sent = last_friend_sent_at(db, account.id);
      const std::int64_t phone_cap =
          settings::load_account_settings(db, account.id).phone_daily_cap;
      auto phone_invites =
          sent_counts::sent_today(db, sent_counts::kPhoneInvites, account.id, midnight,
                                  count_phone_friend_sent_since(db, account.id, midnight));
      auto phone_jobs =
          sent_counts::sent_today(db, sent_counts::kPhoneJobs, account.id, midnight,
                                  db::count_phone_done_since(db, account.id, midnight));
      // Invitations and messages to phone numbers share one cap; a count that cannot be read
      // counts as the cap reached.
      const bool phone_allowed = phone_cap == 0 || (phone_invites && phone_jobs &&
                                                    *phone_invites + *phone_jobs < phone_cap);
      candidate = next_friend_to_send(db, account.id, phone_allowed);
    }
    if (!candidate) {
      logger()->warn("friend loop {}: {}", account.name, candidate.error().text);
      return;
    }
    if (*candidate) {
      const std::int64_t jitter = seams.draw(0, spacing_jitter_max(settings.gap_secs));
      // Unreadable figures hold the send back rather than let it through.
      const bool under_cap = sent_today && *sent_today < settings.per_day;
      const bool spaced = last_sent && now - last_sent->value_or(0) >= settings.gap_secs + jitter;
      if (under_cap && spaced) {
        (void)send_friend_request(app, state, account, **candidate);  // the row holds the outcome
        changed = true;
      }
    }
  }

  if (changed) emit_friends_changed(app);
}

}  // namespace

void friend_loop_pass(App& app, AppState& state, LoopMemory& memory, const LoopSeams& seams) {
  std::vector<records::Account> list;
  {
    auto db = state.lock_db();
    auto all = db::select_accounts(db);
    if (all) list = std::move(*all);
  }
  for (const auto& account : list) {
    records::FriendSettings settings;
    {
      auto db = state.lock_db();
      settings = load_friend_settings(db, account.id);
    }
    if (!settings.enabled && !settings.auto_recall) continue;
    if (!accounts::has_zalo_window(app, account.id)) continue;
    auto guard = queue::try_window(state, account.id, std::string(kLoopNote));
    if (!guard) continue;
    // A page that is not signed in would fail every invitation it was given: leave it alone.
    if (!accounts::page_signed_in(app, state, account.id)) continue;
    account_step(app, state, memory, account, settings, seams);
  }
}

FriendLoop::FriendLoop(App& app, AppState& state)
    : m_app(app),
      m_state(state),
      m_task("friend loop", kLoopPause, logger(), [this, seams = default_loop_seams()] {
        friend_loop_pass(m_app, m_state, m_memory, seams);
      }) {}

FriendLoop::~FriendLoop() = default;

// ---------------------------------------------------------------- bulk recalls

std::atomic<bool>& bulk_running() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& bulk_cancel_requested() {
  static std::atomic<bool> flag{false};
  return flag;
}

Result<void> begin_friend_bulk() {
  if (bulk_running().exchange(true)) return fail(std::string(kBulkBusyText));
  bulk_cancel_requested().store(false);
  return {};
}

void emit_friends_bulk(App& app, const std::string& account_id, std::string_view kind,
                       std::int64_t done, std::int64_t total, bool running,
                       const std::optional<std::string>& note) {
  json::Value payload = json::Value::object();
  payload["accountId"] = account_id;
  payload["kind"] = std::string(kind);
  payload["done"] = done;
  payload["total"] = total;
  payload["running"] = running;
  payload["note"] = note ? json::Value(*note) : json::Value(nullptr);
  app.shell().emit("friends-bulk", payload);
}

std::vector<records::FriendRequest> keep_sent_requests(std::vector<records::FriendRequest> list) {
  std::erase_if(list, [](const records::FriendRequest& r) { return r.status != "sent"; });
  return list;
}

Result<std::int64_t> friend_recall_tool_sent(App& app, AppState& state,
                                             const std::string& account_id) {
  auto account = find_account(state, account_id);
  if (!account) return tl::unexpected(account.error());
  std::vector<records::FriendRequest> sent;
  {
    auto db = state.lock_db();
    auto list = list_friend_requests(db, account_id);
    if (!list) return tl::unexpected(list.error());
    sent = keep_sent_requests(std::move(*list));
  }
  if (sent.empty()) return fail(std::string(kNothingToRecallText));
  if (auto claimed = begin_friend_bulk(); !claimed) return tl::unexpected(claimed.error());
  const auto count = static_cast<std::int64_t>(sent.size());
  app.spawn([&app, &state, account = std::move(*account), sent = std::move(sent)] {
    recall_tool_task(app, state, account, sent);
  });
  return count;
}

void recall_tool_task(App& app, AppState& state, const records::Account& account,
                      const std::vector<records::FriendRequest>& requests) {
  BulkClaim claim;  // taken by the command
  constexpr std::string_view kind = "tool";
  const auto total = static_cast<std::int64_t>(requests.size());
  std::int64_t done = 0;
  std::optional<std::string> waiting;
  if (queue::is_window_busy(state, account.id)) waiting = std::string(kWindowQueuedNote);
  emit_friends_bulk(app, account.id, kind, 0, total, true, waiting);
  auto guard = queue::acquire_window(state, account.id, std::string(kToolRecallNote));
  emit_friends_bulk(app, account.id, kind, 0, total, true, std::nullopt);

  std::optional<std::string> failure;
  if (auto ready = accounts::wait_ready(app, state, account.id); !ready) {
    failure = ready.error().text;
  } else {
    for (const auto& request : requests) {
      if (bulk_cancel_requested().load()) break;
      (void)recall_friend_request(app, state, request);  // the row holds the outcome
      ++done;
      emit_friends_bulk(app, account.id, kind, done, total, true, std::nullopt);
      emit_friends_changed(app);
      app.clock.sleep(kToolRecallPause);
    }
  }
  claim.end();
  emit_friends_bulk(app, account.id, kind, done, total, false, failure);
  emit_friends_changed(app);
}

namespace {

records::RecallAllResult read_recall_all(const json::Value& reply) {
  records::RecallAllResult result;
  if (!reply.is_object()) return result;
  if (auto it = reply.find("recalled"); it != reply.end()) {
    if (it->is_number_unsigned()) {
      result.recalled = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      result.recalled = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }
  if (auto it = reply.find("names"); it != reply.end() && it->is_array()) {
    for (const auto& name : *it) {
      if (!name.is_string()) {
        result.names.clear();
        break;
      }
      result.names.push_back(name.get<std::string>());
    }
  }
  result.empty_after = is_true(reply, "emptyAfter");
  return result;
}

}  // namespace

Result<records::RecallAllResult> friend_recall_all_zalo(App& app, AppState& state,
                                                        const std::string& account_id) {
  auto account = find_account(state, account_id);
  if (!account) return tl::unexpected(account.error());
  if (auto claimed = begin_friend_bulk(); !claimed) return tl::unexpected(claimed.error());
  BulkClaim claim;
  constexpr std::string_view kind = "zalo";
  if (queue::is_window_busy(state, account_id)) {
    emit_friends_bulk(app, account_id, kind, 0, 0, true, std::string(kWindowQueuedNote));
  }
  auto guard = queue::acquire_window(state, account_id, std::string(kZaloRecallNote));
  emit_friends_bulk(app, account_id, kind, 0, 0, true, std::string(kOpeningInvitesNote));

  std::optional<std::string> failure;
  records::RecallAllResult result;
  if (auto ready = accounts::wait_ready(app, state, account_id); !ready) {
    failure = ready.error().text;
  } else if (auto reply = bridge::task_call(app, state, account_id, "recallAllPending", nullptr,
                                            kRecallAllTimeoutMs);
             !reply) {
    failure = reply.error().text;
  } else {
    result = read_recall_all(*reply);
    if (result.empty_after) {
      auto db = state.lock_db();
      auto st = db::Stmt::prepare(
          db,
          "UPDATE friend_requests SET status = 'recalled', recalled_at = ?2, error = 'Thu hồi "
          "hàng loạt trên Zalo', updated_at = ?2 WHERE account_id = ?1 AND status = 'sent'");
      if (st) {
        st->bind_text(1, account_id).bind_int(2, timeutil::now_ts());
        (void)st->run();  // the page's answer stands either way
      }
    }
  }
  claim.end();
  emit_friends_bulk(app, account_id, kind, 0, 0, false, failure);
  emit_friends_changed(app);
  if (failure) return fail(*failure);
  return result;
}

void friend_bulk_cancel(App& app, AppState& state, const std::string& account_id) {
  bulk_cancel_requested().store(true);
  (void)bridge::call(app, state, account_id, "cancelTask", nullptr, kCancelTaskTimeoutMs);
}

}  // namespace torvane::friends
