#include "base/timeutil.h"
#include "base/text.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace torvane::timeutil {

namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Within the range that can be shown, the shift and every field of the broken-down time fit.
std::tm local_tm(std::int64_t ts) {
  ts = std::clamp(ts, -kShownLimitSecs, kShownLimitSecs);
  std::time_t shifted = static_cast<std::time_t>(ts + kLocalOffsetSecs);
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  return tm;
}

}  // namespace

std::int64_t now_ts() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t local_day_start(std::int64_t ts) {
  return floor_div(ts + kLocalOffsetSecs, kDaySecs) * kDaySecs - kLocalOffsetSecs;
}

int local_minute_of_day(std::int64_t ts) {
  return static_cast<int>((ts - local_day_start(ts)) / 60);
}

std::optional<int> parse_hhmm(std::string_view text) {
  text = text::trim(text);
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto hours = text.substr(0, colon);
  auto minutes = text.substr(colon + 1);
  auto number = [](std::string_view digits) -> std::optional<std::int64_t> {
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      if (value > (INT64_MAX - 9) / 10) return std::nullopt;  // overflow
      value = value * 10 + (c - '0');
    }
    return value;
  };
  auto h = number(hours);
  auto m = number(minutes);
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  return static_cast<int>(*h * 60 + *m);
}

std::string format_local(std::int64_t ts, const char* format) {
  std::tm tm = local_tm(ts);
  char buf[256];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

int local_weekday(std::int64_t ts) { return local_tm(ts).tm_wday; }

}  // namespace torvane::timeutil
