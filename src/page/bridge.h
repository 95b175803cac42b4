// The page bridge: calls into the bridge script of an account's Zalo web view and what the page
// sends back (call answers and page events).
//
// A call evaluates a short script that hands (id, method, params) to `window.__qx.__handle`; the
// page answers through the command `bridge_result` {id, ok, data}, which wakes the waiting call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "page/app_state.h"
#include "platform/shell.h"

namespace torvane::bridge {

inline constexpr std::string_view kNoWindowText =
    "Cửa sổ Zalo của tài khoản này chưa mở. Bấm 'Mở cửa sổ Zalo' trước.";
inline constexpr std::string_view kChannelClosedText = "bridge channel closed";
inline constexpr std::string_view kWebProcessGoneText =
    "Trang Zalo bị dừng đột ngột (tiến trình web bị lỗi) và đang được tải lại; thao tác chưa xong.";
// Why a page answers nothing while one of its script dialogs waits for the user. Texts holding it
// tell a page that is held up from one that is broken or signed out.
inline constexpr std::string_view kDialogWaitsText =
    "trang Zalo đang mở một hộp thoại chờ bạn trả lời";
// How long a page that was told to stop may take to confirm it.
inline constexpr std::uint64_t kStopTimeoutMs = 15'000;

// The label of an account's Zalo web view: "zalo-" and the account id.
std::string zalo_label(std::string_view account_id);
// The account id of a Zalo web view's label, or std::nullopt for any other label.
std::optional<std::string> account_of_label(std::string_view label);

// The host (with its port, if any) of an origin such as "https://chat.zalo.me".
std::string host_of(std::string_view origin);

// The script that hands one call to the page: id and method as JSON strings, params as compact
// JSON.
std::string call_script(std::string_view id, std::string_view method, const json::Value& params);

// How the texts of a call that got no answer in time begin.
inline constexpr std::string_view kNoReplyPrefix = "Bridge không trả lời sau ";

// The text of a call that got no answer in time, with the time-out's whole seconds.
std::string timeout_text(std::uint64_t timeout_ms, std::string_view method);
// The same while a script dialog of the page waits for the user (it holds kDialogWaitsText).
std::string dialog_timeout_text(std::uint64_t timeout_ms, std::string_view method);

// One page answer: the method's result, or its error text.
using PageReply = Result<json::Value>;

// The shared slot between a waiting call and its sender.
struct ReplySlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<PageReply> reply;
  bool sender_gone = false;    // dropped without a reply
  bool receiver_gone = false;  // the call stopped waiting
};

// The sending half, kept in `pending_calls` with the label of the web view whose page answers.
// Dropping it without sending wakes the call with "bridge channel closed".
class ReplySender {
 public:
  ReplySender(std::shared_ptr<ReplySlot> slot, std::string webview_label)
      : m_slot(std::move(slot)), m_label(std::move(webview_label)) {}
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender();
  // False when the waiting side has gone; the reply is then dropped.
  bool send(PageReply reply);
  const std::string& label() const { return m_label; }

 private:
  std::shared_ptr<ReplySlot> m_slot;
  std::string m_label;
  bool m_sent = false;
};

// Runs the page method `method` in the account's Zalo web view and waits up to `timeout_ms` for
// its answer (a time-out too large for the clock waits without end). No answer in time fails with
// timeout_text, or dialog_timeout_text when a script dialog of the page is open then. Any worker
// thread may call; never the main thread, never while holding the database lock.
Result<json::Value> call(App& app, AppState& state, const std::string& account_id,
                         const std::string& method, const json::Value& params,
                         std::uint64_t timeout_ms);

// `call` for a task that holds the account's window. A page that did not answer in time may
// still be working, so before this returns the page is told to stop (`stop_page_work`): the
// window is never handed on while the page goes on clicking.
Result<json::Value> task_call(App& app, AppState& state, const std::string& account_id,
                              const std::string& method, const json::Value& params,
                              std::uint64_t timeout_ms);

// Stops whatever the account's page still runs: `cancelTask` {wait: true}, which answers true once
// nothing runs; any other outcome reloads the page. Any worker thread; waits up to
// kStopTimeoutMs.
void stop_page_work(App& app, AppState& state, const std::string& account_id);

// Fails every call waiting on web view `label` at once with `text` (its web process ended).
// Returns how many there were. Any thread.
std::size_t fail_calls_of(AppState& state, std::string_view label, std::string_view text);

// Hands the answer that web view `webview_label` sent to the waiting call. False when no call
// with that id is pending for that web view (an answer from another view leaves the call waiting)
// or its waiter has gone.
bool resolve_reply(AppState& state, const std::string& webview_label, const std::string& id,
                   PageReply reply);

// Body of the command `bridge_result` sent by web view `webview_label`: ok true carries data; ok
// false carries an error text (data itself when it is a string, else its compact JSON text). An
// answer nobody waits for is logged.
void on_result(AppState& state, const std::string& webview_label, const std::string& id, bool ok,
               const json::Value& data);

// The busy hook installed at start-up: emits "window-busy" and shows or hides the page's overlay.
void notify_window_busy(App& app, const std::string& account_id, bool busy,
                        const std::string& note);

}  // namespace torvane::bridge
