// Accounts and their Zalo web views.
//
// Every account signs in to Zalo Web in a web view of its own ("zalo-" + account id) with its own
// profile folder (accounts/<id> in the application-data folder). Only the account selected in the
// interface's Zalo tab is shown over the tab's rectangle; the others stay alive, parked beneath the
// interface view, so that tasks can drive them at any time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/records.h"
#include "base/result.h"
#include "page/app_state.h"

namespace torvane::accounts {

inline constexpr std::string_view kMainMissingText = "Cửa sổ chính chưa sẵn sàng";
inline constexpr std::string_view kNoAccountText = "Không tìm thấy tài khoản";
// zalo_status's error while the account's page could not be loaded.
inline constexpr std::string_view kLoadFailedText = "Không kết nối được Zalo";
inline constexpr std::string_view kQrPageText = "Tài khoản chưa đăng nhập (đang ở trang QR)";

// The start page of every Zalo web view: the chat origin's root page.
std::string start_page();
// The hosts that `status` answers compare with.
std::string chat_host();
std::string login_host();

// ---- web views (any worker thread; never the main thread: the shell's answers come from it)

// accounts/<id> in the application-data folder.
Result<std::string> account_data_dir(App& app, const std::string& account_id);
// Creates the account's web view, or places the existing one by the stored viewport.
Result<void> open_zalo_window(App& app, AppState& state, const std::string& account_id);
// Shows the viewport's account over its rectangle (when visible and larger than 1 x 1) and parks
// every other Zalo web view.
void apply_viewport(App& app, const Viewport& viewport);
// apply_viewport with the viewport stored at the moment it runs; placements never overlap.
void apply_stored_viewport(App& app, AppState& state);
// Tells the account's page whether its web view is on screen, by the stored viewport (a new
// document knows nothing until told; apply_viewport tells every page it places or parks).
void tell_page_on_screen(App& app, AppState& state, const std::string& account_id);
bool has_zalo_window(App& app, const std::string& account_id);
void close_zalo_window(App& app, const std::string& account_id);
// The start-up task: after 800 ms opens every account's web view, oldest account first.
void reopen_windows_at_start(App& app, AppState& state);

// One status question to the open page (3 s): true only when it reports a signed-in Zalo. Never
// opens the web view or waits for the page. Call it holding the account's window lock.
bool page_signed_in(App& app, AppState& state, const std::string& account_id);

// Opens the web view when needed and polls the page until it reports a signed-in Zalo (up to
// 60 s). While a script dialog of the page waits for the user the page is not asked; when one
// still waits at the end, the text holds bridge::kDialogWaitsText. Call it holding the account's
// window lock.
Result<void> wait_ready(App& app, AppState& state, const std::string& account_id);

// Puts a rendered quick reply into the open conversation's composer; a failure is only logged.
void quick_reply_task(App& app, AppState& state, const std::string& account_id,
                      const std::string& text);

// ---- commands

// Reads through the read connection (`AppState::read_db`).
Result<std::vector<records::Account>> list_accounts(AppState& state);
Result<records::Account> add_account(App& app, AppState& state,
                                     const std::optional<std::string>& name);
Result<void> rename_account(App& app, AppState& state, const std::string& id,
                            const std::string& name);
// Refuses an id holding a control character before anything is touched. The profile folder is
// removed only when an account row was deleted, and only at accounts/<id> itself.
Result<void> remove_account(App& app, AppState& state, const std::string& id);

Result<void> open_zalo(App& app, AppState& state, const std::string& account_id);
void close_zalo(App& app, const std::string& account_id);
json::Value zalo_status(App& app, AppState& state, const std::string& account_id);
Result<json::Value> zalo_call(App& app, AppState& state, const std::string& account_id,
                              const std::string& method, std::optional<json::Value> params,
                              std::optional<std::uint64_t> timeout_ms);
Result<void> set_zalo_viewport(App& app, AppState& state, Viewport viewport);

// ---- helpers

void emit_accounts_changed(App& app);
// The account's PIN for hidden conversations, std::nullopt when blank. The caller holds the
// database lock. Never log it.
std::optional<std::string> account_hidden_pin(sqlite3* db, const std::string& account_id);
inline constexpr std::string_view kBadIdText = "Mã tài khoản không hợp lệ";

// Whether an account id can name a profile folder: not empty, not "." or "..", no slash,
// backslash, colon or control character (C0, DEL or C1; NUL included).
bool is_plain_folder_name(std::string_view id);
bool has_control_char(std::string_view text);
// Deletes a removed account's profile folder: up to ten attempts, 500 ms apart.
void remove_account_folder(App& app, const std::string& path);
// The "contacts_synced:" value as a time, when it is a signed 64-bit decimal integer.
std::optional<std::int64_t> parse_synced_at(std::string_view text);

}  // namespace torvane::accounts
