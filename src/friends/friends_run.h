// Friend invitations driven through an account's Zalo page: one invitation sent or recalled, the
// acceptance check, the run-now and accepted-check commands, the background loop that works the
// queue, and the bulk recalls.
//
// Every operation writes what concerns a request into its row before it returns. The page
// operations (`send_friend_request`, `recall_friend_request`, `check_accepted`) neither take the
// account's window lock nor wait for the page: their caller holds the lock for the whole call.
// The database lock is taken only for short reads and writes, never across a page call, a wait or
// an event.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/periodic.h"
#include "base/records.h"
#include "base/result.h"
#include "page/app_state.h"

namespace torvane::friends {

// Page-call time-outs.
inline constexpr std::uint64_t kInviteCallTimeoutMs = 120'000;  // add and recall one invitation
inline constexpr std::uint64_t kFriendIdsTimeoutMs = 20'000;
inline constexpr std::uint64_t kRecallAllTimeoutMs = 900'000;
inline constexpr std::uint64_t kCancelTaskTimeoutMs = 5'000;

// Row texts.
inline constexpr std::string_view kNoAddButtonText = "Zalo không hiện nút Kết bạn";
inline constexpr std::string_view kNoLongerPendingText = "Lời mời không còn chờ trên Zalo";
inline constexpr std::string_view kNoRecallButtonText = "Không thấy nút thu hồi";
inline constexpr std::string_view kBulkRecalledText = "Thu hồi hàng loạt trên Zalo";

// Command texts.
inline constexpr std::string_view kNoRequestText = "Không thấy lời mời";
inline constexpr std::string_view kBulkBusyText =
    "Đang có một lượt thu hồi hàng loạt chạy, chờ xong đã";
inline constexpr std::string_view kNothingToRecallText =
    "Không có lời mời nào do tool gửi đang chờ";

// Busy notes of the window and progress notes.
inline constexpr std::string_view kRunNowNote = "Đang gửi lời mời kết bạn";
inline constexpr std::string_view kAcceptedCheckNote = "Đang kiểm tra ai đã chấp nhận kết bạn";
inline constexpr std::string_view kLoopNote = "Đang kết bạn tự động";
inline constexpr std::string_view kToolRecallNote = "Đang thu hồi các lời mời kết bạn";
inline constexpr std::string_view kZaloRecallNote = "Đang thu hồi mọi lời mời trên Zalo";
inline constexpr std::string_view kWindowQueuedNote = "Cửa sổ Zalo đang bận, xếp hàng chờ…";
inline constexpr std::string_view kOpeningInvitesNote =
    "Đang mở Lời mời kết bạn trong cửa sổ Zalo…";

// Loop timing.
inline constexpr std::chrono::seconds kLoopPause{20};
inline constexpr std::int64_t kAcceptedCheckEverySecs = 300;
inline constexpr std::chrono::milliseconds kToolRecallPause{1500};

// ---------------------------------------------------------------- one invitation

// {groupQuery, groupId, name, uid, phone}: the row's texts; phone is null for a member row.
json::Value friend_bridge_params(const records::FriendRequest& request);

// Sends the invitation with the account's greeting (the phone greeting for a phone row) and
// writes the outcome into the row. An answer without an add button is a success whose row says
// `failed`; only a failed page call (its text) or a failed write (the database text) is an error.
Result<void> send_friend_request(App& app, AppState& state, const records::Account& account,
                                 const records::FriendRequest& request);

// Recalls the invitation and writes the outcome. A failed page call keeps the status and puts
// "thu hồi: " and its text into the error column; the result is the bare text.
Result<void> recall_friend_request(App& app, AppState& state,
                                   const records::FriendRequest& request);

// Reads the account's Zalo friends from its page and marks their queued and sent requests
// `accepted`; answers the number marked. An answer that is not a non-empty array of texts marks
// nothing and does not touch the database.
Result<std::int64_t> check_accepted(App& app, AppState& state, const std::string& account_id);

// Looks the account up, waits for its window lock (in arrival order) and a ready page, then sends
// (recall false) or recalls the invitation, whatever its status.
Result<void> run_friend_request_now(App& app, AppState& state,
                                    const records::FriendRequest& request, bool recall);

// ---------------------------------------------------------------- commands

// `friend_send_now` (recall false) and `friend_recall_now` (recall true): the row as read after
// the operation.
Result<records::FriendRequest> friend_run_now(App& app, AppState& state, const std::string& id,
                                              bool recall);
// `friend_check_accepted`: the number of requests marked accepted.
Result<std::int64_t> friend_check_accepted(App& app, AppState& state,
                                           const std::string& account_id);

// ---------------------------------------------------------------- the loop

// Draws a whole number uniformly from [lo, hi], both ends included.
using Draw = std::function<std::int64_t(std::int64_t lo, std::int64_t hi)>;

// What a pass reads from outside; tests replace both.
struct LoopSeams {
  std::function<std::int64_t()> now;  // Unix seconds
  Draw draw;
};
LoopSeams default_loop_seams();

// Lives as long as the loop: account id to the Unix time its last acceptance check started.
struct LoopMemory {
  std::map<std::string, std::int64_t> last_accepted_check;
};

// The upper end of the random part added to the send spacing: gapSecs / 2, or 1 when that is
// below 2.
std::int64_t spacing_jitter_max(std::int64_t gap_secs);

// One pass over every account: accounts whose sender and automatic recall are both off, whose
// Zalo web view is not open, whose window lock is taken or whose page does not report a signed-in
// Zalo (one status question) are skipped; every other account gets
// its acceptance check (at most every 300 s), at most one automatic recall or else at most one
// send under its daily cap, phone cap and spacing.
void friend_loop_pass(App& app, AppState& state, LoopMemory& memory, const LoopSeams& seams);

// The background task: a pass 20 s after start and 20 s after the end of each pass, until the
// object goes.
class FriendLoop {
 public:
  FriendLoop(App& app, AppState& state);
  ~FriendLoop();  // stops and joins
  FriendLoop(const FriendLoop&) = delete;
  FriendLoop& operator=(const FriendLoop&) = delete;

 private:
  App& m_app;
  AppState& m_state;
  LoopMemory m_memory;
  periodic::Task m_task;  // last: starts after the rest is built
};

// ---------------------------------------------------------------- bulk recalls

// Process-wide: a bulk recall runs; a stop was asked of it.
std::atomic<bool>& bulk_running();
std::atomic<bool>& bulk_cancel_requested();

// Claims the one bulk-recall slot and forgets any earlier stop request; the refusal text when a
// bulk recall already runs (its claim is left alone).
Result<void> begin_friend_bulk();

// One `friends-bulk` payload {accountId, kind, done, total, running, note}.
void emit_friends_bulk(App& app, const std::string& account_id, std::string_view kind,
                       std::int64_t done, std::int64_t total, bool running,
                       const std::optional<std::string>& note);

// The requests whose status is exactly `sent`, in order.
std::vector<records::FriendRequest> keep_sent_requests(std::vector<records::FriendRequest> list);

// `friend_recall_tool_sent`: claims the slot and starts `recall_tool_task` on the workers;
// answers the number of requests it will recall.
Result<std::int64_t> friend_recall_tool_sent(App& app, AppState& state,
                                             const std::string& account_id);
// Recalls the requests one by one (1.5 s apart, on `app.clock`) until done or stopped, holding the
// account's window; reports progress as `friends-bulk` and ends the claim.
void recall_tool_task(App& app, AppState& state, const records::Account& account,
                      const std::vector<records::FriendRequest>& requests);

// `friend_recall_all_zalo`: the page recalls every invitation pending on the account; the rows
// still `sent` become `recalled` only when the page reports none left.
Result<records::RecallAllResult> friend_recall_all_zalo(App& app, AppState& state,
                                                        const std::string& account_id);

// `friend_bulk_cancel`: asks a running bulk recall to stop and the account's page to stop its long
// task. Never fails.
void friend_bulk_cancel(App& app, AppState& state, const std::string& account_id);

}  // namespace torvane::friends
