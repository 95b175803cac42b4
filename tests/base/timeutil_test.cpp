#include "base/timeutil.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

namespace torvane::timeutil {
namespace {

// 2026-12-16 17:00:00 UTC is 2026-12-17 00:00:00 at UTC+7.
constexpr std::int64_t kMidnight = 1797440400;

// Puts the process in a time zone for one test and restores the previous one after it.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) m_old = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (m_old) {
      ::setenv("TZ", m_old->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  std::optional<std::string> m_old;
};

TEST(TimeUtil, DayBoundaryIsUtcPlus7WhateverTheMachineZone) {
  ZoneGuard zone("America/Los_Angeles");
  std::time_t at = kMidnight;
  std::tm machine{};
  ASSERT_NE(::localtime_r(&at, &machine), nullptr);
  ASSERT_EQ(machine.tm_hour, 9);  // the machine's zone is really far from UTC+7
  EXPECT_EQ(local_day_start(kMidnight), kMidnight);
  EXPECT_EQ(local_day_start(kMidnight - 1), kMidnight - kDaySecs);
  EXPECT_EQ(local_day_start(kMidnight + kDaySecs - 1), kMidnight);
  EXPECT_EQ(local_day_start(-1), -kLocalOffsetSecs);  // before the epoch rounds down
  EXPECT_EQ(format_local(kMidnight, "%Y-%m-%d %H:%M"), "2026-12-17 00:00");
  EXPECT_EQ(format_local(kMidnight - 60, "%Y-%m-%d %H:%M"), "2026-12-16 23:59");
  EXPECT_EQ(local_minute_of_day(kMidnight - 60), 1439);
  EXPECT_EQ(local_weekday(kMidnight), 4);  // Thursday
}

// The far ends of the range that can be shown, and any time beyond it, format without overflow:
// a time beyond it as the nearest end.
TEST(TimeUtil, TimesBeyondWhatCanBeShownFormatAsItsEnds) {
  const std::tuple<std::int64_t, bool, const char*> cases[] = {
      {kShownLimitSecs, true, "275760-09-13 07:00 Sat"},
      {kShownLimitSecs + 1, false, "275760-09-13 07:00 Sat"},
      {9223372036854775000, false, "275760-09-13 07:00 Sat"},
      {INT64_MAX, false, "275760-09-13 07:00 Sat"},
      {-kShownLimitSecs, true, "-271821-04-20 07:00 Tue"},
      {INT64_MIN, false, "-271821-04-20 07:00 Tue"},
  };
  for (const auto& [ts, shown, text] : cases) {
    SCOPED_TRACE(ts);
    EXPECT_EQ(can_show(ts), shown);
    EXPECT_EQ(format_local(ts, "%Y-%m-%d %H:%M %a"), text);
  }
  EXPECT_EQ(local_weekday(INT64_MAX), 6);
}

TEST(TimeUtil, ParseHhmm) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"7:05", 425},
      {"07:05", 425},
      {" 23:59 ", 1439},
      {"0:00", 0},
      {"24:00", std::nullopt},
      {"7:5", 425},
      {"7:60", std::nullopt},
      {"", std::nullopt},
      {"7", std::nullopt},
      {"a:00", std::nullopt},
      {"007:+05", 425},
      {"-1:00", std::nullopt},
      {"7:05:00", std::nullopt},
      {"99999999999999999999:00", std::nullopt},
      {"7: 05", std::nullopt},
      // Unicode white space around the time, as pasted from other programs.
      {"\u00a022:00", 1320},
      {"22:00\u202f", 1320},
      {"\u3000\u2007 7:30\u00a0\t", 450},
      {"7:\u00a030", std::nullopt},
      {"\xc2 7:30", std::nullopt},  // a broken byte is no white space
  };
  for (const auto& [text, minutes] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_hhmm(text), minutes);
  }
}

}  // namespace
}  // namespace torvane::timeutil
