// Logging: one spdlog logger per target, "tor_vane_lib" for start-up and "tor_vane_lib::<module>"
// for every module. The filter comes from TORVANE_LOG (default "info"): a level ("debug"), or a
// comma list of "target=level" entries with an optional bare default level
// ("info,tor_vane_lib::scheduler=debug"). TORVANE_LOG_STYLE sets the colours ("always", "never",
// "auto"). Records go to standard error.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace torvane::log {

// Reads TORVANE_LOG once; later calls do nothing. Loggers made before it are updated.
void init();

// The logger of `module` ("" gives the start-up target "tor_vane_lib"). Any thread may call.
// Every record reaches standard error as one line of at most kRecordBytes bytes of message, with
// its text escaped as `escaped` does.
std::shared_ptr<spdlog::logger> get(std::string_view module);

inline constexpr std::size_t kValueBytes = 300;
inline constexpr std::size_t kRecordBytes = 4096;

// `text` made safe for one log line: line breaks and tabs as \n, \r and \t, every other control
// character (C0, DEL) and every byte that belongs to no UTF-8 sequence as \xHH, C1 controls as
// \u0080 .. \u009F. When that is longer than `max_bytes`, it is cut at a character boundary and
// "…(N bytes)" tells the length of the original text. For any text that a page supplies.
std::string escaped(std::string_view text, std::size_t max_bytes = kValueBytes);

}  // namespace torvane::log
