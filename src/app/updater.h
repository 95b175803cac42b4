// Update check and install: decides when to ask the updater service, what the user is told and
// which events are emitted. The service itself (HTTP, signature, installer) is update_service.h.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/update_service.h"
#include "base/records.h"
#include "base/result.h"
#include "page/app_state.h"

namespace torvane::updater {

inline constexpr std::string_view kNoManifestText =
    "Máy chủ chưa đăng thông tin bản mới (latest.json). Bạn đang dùng bản mới nhất hiện có.";
inline constexpr std::string_view kNoUpdateText = "Không có bản mới";

// The service of this build's configuration and running version.
ServiceFactory default_factory();

// A newer release, none, or the text the user sees (also logged, at level warn).
Result<std::optional<Update>> check_for_update(const ServiceFactory& factory);

// "2025-06-01 8:30:00.0 +00:00:00": the date with its own offset.
std::string format_release_date(const ReleaseDate& date);

records::UpdateInfo update_info(const Update& update, std::string_view running_version);

// The command bodies. `check_update` emits update-available when it finds a release.
Result<std::optional<records::UpdateInfo>> check_update(App& app, const ServiceFactory& factory,
                                                        std::string_view running_version);
// On success asks the shell to restart and answers nothing further (the caller does not return).
// update-progress is sent at most four times a second; the last count is always sent.
Result<void> install_update(App& app, const ServiceFactory& factory);

using Sleep = std::function<void(std::chrono::seconds)>;

// The background check: 20 s after start, then 86400 s after each check ended. Returns only when
// this build cannot make an updater (said once, at level info) or when `sleep` throws.
void update_check_task(App& app, const ServiceFactory& factory, std::string_view running_version,
                       const Sleep& sleep);

// Starts the background check on its own detached thread, which first removes the download
// folders an earlier run left behind.
void spawn_update_check(App& app);

}  // namespace torvane::updater
