/*
 * Keeps a single kv value per counter and account, holding a day and its tally, so a new day needs
 * no clean-up: the old day simply stops matching. Writing and reading both go through load, which
 * tells a failed read from a value that is missing or malformed. Days are compared for equality,
 * so a reader must pass the same day start that add_one computes.
 */
#include "store/sent_counts.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "base/timeutil.h"
#include "store/settings.h"

namespace torvane::sent_counts {

namespace {

struct DayCount {
  std::int64_t day_start = 0;
  std::int64_t count = 0;
};

// from_chars skips no blanks and takes no plus sign, and the end check refuses leftovers: "",
// "+5", "12x" and a number beyond 64 bits all give std::nullopt.
std::optional<std::int64_t> read_int(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "<day start> <count>"; std::nullopt for anything else.
std::optional<DayCount> parse(std::string_view stored) {
  // Splits at the first space, so "100 2 3" leaves "2 3" as the count and is refused.
  const auto space = stored.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto day = read_int(stored.substr(0, space));
  auto count = read_int(stored.substr(space + 1));
  if (!day || !count || *count < 0) return std::nullopt;
  return DayCount{*day, *count};
}

Result<std::optional<DayCount>> load(sqlite3* db, std::string_view counter,
                                     std::string_view account_id) {
  auto stored = settings::kv_get(db, key(counter, account_id));
  if (!stored) return tl::unexpected(stored.error());
  if (!*stored) return std::optional<DayCount>();
  return parse(**stored);
}

}  // namespace

std::string key(std::string_view counter, std::string_view account_id) {
  return fmt::format("{}{}", counter, account_id);
}

Result<void> add_one(sqlite3* db, std::string_view counter, std::string_view account_id,
                     std::int64_t now) {
  const std::int64_t day_start = timeutil::local_day_start(now);
  auto stored = load(db, counter, account_id);
  if (!stored) return tl::unexpected(stored.error());
  std::int64_t count = 1;
  // A stored "1000 4" becomes "1000 5" while the day starts at 1000, and "<new day> 1" on another
  // day. The limit test keeps the addition from overflowing.
  if (*stored && (*stored)->day_start == day_start && (*stored)->count < INT64_MAX) {
    count = (*stored)->count + 1;
  }
  auto written =
      settings::kv_set(db, key(counter, account_id), fmt::format("{} {}", day_start, count));
  if (!written) return tl::unexpected(written.error());
  return {};
}

Result<std::int64_t> count_on_day(sqlite3* db, std::string_view counter,
                                  std::string_view account_id, std::int64_t day_start) {
  auto stored = load(db, counter, account_id);
  if (!stored) return tl::unexpected(stored.error());
  if (!*stored || (*stored)->day_start != day_start) return 0;
  return (*stored)->count;
}

Result<std::int64_t> sent_today(sqlite3* db, std::string_view counter, std::string_view account_id,
                                std::int64_t day_start, const Result<std::int64_t>& rows) {
  // A failed row count ends here, before the counter is read. With 7 counted and 5 rows surviving
  // the answer is 7.
  if (!rows) return rows;
  auto counted = count_on_day(db, counter, account_id, day_start);
  if (!counted) return counted;
  return std::max(*counted, *rows);
}

}  // namespace torvane::sent_counts
