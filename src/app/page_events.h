// What the bridge script in a Zalo page reports: its login state, the conversation bar's requests
// (quick replies, scheduled sends, notes, per-conversation auto-reply) and every other event,
// passed on to the interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/records.h"
#include "page/app_state.h"

namespace torvane::page_events {

// A login report is written when it changes the account's row: another status, Zalo name or
// avatar, or a last_seen that is older than this (or lies ahead of `now`).
inline constexpr std::int64_t kLastSeenRefreshSecs = 60;
bool report_changes_row(const records::Account& row, const std::string& status,
                        const std::optional<std::string>& zalo_name,
                        const std::optional<std::string>& avatar, std::int64_t now);

// Body of the command `bridge_event`: what the page in web view `webview_label` reports.
void on_page_event(App& app, AppState& state, const std::string& webview_label,
                   const std::string& kind, const json::Value& payload);

}  // namespace torvane::page_events
