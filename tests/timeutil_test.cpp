#include "timeutil.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace torvane::timeutil {
namespace {

// 2026-12-16 17:00:00 UTC is 2026-12-17 00:00:00 at UTC+7.
constexpr std::int64_t kMidnight = 1797440400;

TEST(TimeUtil, DayBoundaryIsUtcPlus7WhateverTheMachineZone) {
  ASSERT_STREQ(std::getenv("TZ"), "America/Los_Angeles");  // set by the test runner
  EXPECT_EQ(local_day_start(kMidnight), kMidnight);
  EXPECT_EQ(local_day_start(kMidnight - 1), kMidnight - kDaySecs);
  EXPECT_EQ(local_day_start(kMidnight + kDaySecs - 1), kMidnight);
  EXPECT_EQ(local_day_start(-1), -kLocalOffsetSecs);  // before the epoch rounds down
  EXPECT_EQ(format_local(kMidnight, "%Y-%m-%d %H:%M"), "2026-12-17 00:00");
  EXPECT_EQ(format_local(kMidnight - 60, "%Y-%m-%d %H:%M"), "2026-12-16 23:59");
  EXPECT_EQ(local_minute_of_day(kMidnight - 60), 1439);
  EXPECT_EQ(local_weekday(kMidnight), 4);  // Thursday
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
  };
  for (const auto& [text, minutes] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_hhmm(text), minutes);
  }
}

}  // namespace
}  // namespace torvane::timeutil
