// What each account sent today, kept beside the rows it was sent from.
//
// The daily caps count what was sent since local midnight. Rows can be deleted (a cleared job list,
// a removed invitation), so every send also bumps a per-account counter of the day in the kv table,
// in the transaction that marks its row sent. A cap then reads the larger of the counter and the
// surviving rows. Keys end in ":" + account id, so removing the account removes them.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace torvane::sent_counts {

// The counters, as key prefixes.
inline constexpr std::string_view kJobs = "sent_count:";
inline constexpr std::string_view kPhoneJobs = "phone_sent_count:";
inline constexpr std::string_view kInvites = "friend_sent_count:";
inline constexpr std::string_view kPhoneInvites = "friend_phone_sent_count:";

// The counter's key: the prefix followed by the account id.
std::string key(std::string_view counter, std::string_view account_id);

// Adds one to the counter for the local day (UTC+7) of `now`; a count of an earlier day starts
// again at 1. The caller holds the database lock, inside the transaction that marks the row sent.
Result<void> add_one(sqlite3* db, std::string_view counter, std::string_view account_id,
                     std::int64_t now);

// The counter for the local day that starts at `day_start`: 0 when it holds another day, is absent
// or does not read as "<day start> <count>". A failed read is an error.
Result<std::int64_t> count_on_day(sqlite3* db, std::string_view counter,
                                  std::string_view account_id, std::int64_t day_start);

// The day's figure of a cap: the larger of the counter and the count of surviving rows. Either
// failing is an error (the caller counts it as the cap reached).
Result<std::int64_t> sent_today(sqlite3* db, std::string_view counter, std::string_view account_id,
                                std::int64_t day_start, const Result<std::int64_t>& rows);

}  // namespace torvane::sent_counts
