// What the bridge script in a Zalo page reports: its login state, the conversation bar's requests
// (quick replies, scheduled sends, notes, per-conversation auto-reply) and every other event,
// passed on to the interface.
#pragma once

#include <string>

#include "base/json.h"
#include "page/app_state.h"

namespace torvane::page_events {

// Body of the command `bridge_event`: what the page in web view `webview_label` reports.
void on_page_event(App& app, AppState& state, const std::string& webview_label,
                   const std::string& kind, const json::Value& payload);

}  // namespace torvane::page_events
