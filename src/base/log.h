// Logging: one spdlog logger per target, "tor_vane_lib" for start-up and "tor_vane_lib::<module>"
// for every module. The filter comes from TORVANE_LOG (default "info"): a level ("debug"), or a
// comma list of "target=level" entries with an optional bare default level
// ("info,tor_vane_lib::scheduler=debug"). TORVANE_LOG_STYLE sets the colours ("always", "never",
// "auto"). Records go to standard error.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace torvane::log {

// Reads TORVANE_LOG once; later calls do nothing. Loggers made before it are updated.
void init();

// The logger of `module` ("" gives the start-up target "tor_vane_lib"). Any thread may call.
std::shared_ptr<spdlog::logger> get(std::string_view module);

}  // namespace torvane::log
