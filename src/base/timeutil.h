// Time helpers. Every stored time is Unix seconds (UTC); every local date, time of day and day
// boundary uses the fixed offset UTC+7, never the machine's time zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvane::timeutil {

inline constexpr std::int64_t kLocalOffsetSecs = 25200;  // UTC+7
inline constexpr std::int64_t kDaySecs = 86400;

// Times that can be shown lie within 100,000,000 days of 1970-01-01, the range of a date in the
// interface's script engine: any time further out has no date there.
inline constexpr std::int64_t kShownLimitSecs = 8'640'000'000'000;
constexpr bool can_show(std::int64_t ts) { return -kShownLimitSecs <= ts && ts <= kShownLimitSecs; }

// The current Unix time in whole seconds (fractions dropped).
std::int64_t now_ts();
// The current Unix time in milliseconds.
std::int64_t now_ms();

// The Unix time of the last local midnight (UTC+7) at or before `ts`.
std::int64_t local_day_start(std::int64_t ts);

// Minutes after local midnight of `ts`, 0..1439.
int local_minute_of_day(std::int64_t ts);

// A time of day "H:MM" as minutes after midnight: surrounding Unicode white space trimmed, hours
// and minutes each one or more decimal digits with an optional leading "+", hours below 24 and
// minutes below 60; std::nullopt for anything else.
std::optional<int> parse_hhmm(std::string_view text);

// `ts` formatted at UTC+7 with strftime conversions (%Y %m %d %H %M %S %a ...). A time that cannot
// be shown is formatted as the nearest one that can.
std::string format_local(std::int64_t ts, const char* format);

// Local weekday of `ts` at UTC+7, 0 = Sunday.
int local_weekday(std::int64_t ts);

}  // namespace torvane::timeutil
