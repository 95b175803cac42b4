#include "store/sent_counts.h"

#include <gtest/gtest.h>

#include "base/timeutil.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/store_accounts.h"

namespace torvane::sent_counts {
namespace {

// 2026-12-16 17:00:00 UTC is 2026-12-17 00:00:00 at UTC+7.
constexpr std::int64_t kMidnight = 1797440400;

TEST(SentCounts, CountPerLocalDayAndAccount) {
  auto db = db::open_database(":memory:").value();
  ASSERT_TRUE(db::ensure_friend_requests_table(db.get()));
  auto count = [&](std::string_view counter, const char* account, std::int64_t day) {
    return count_on_day(db.get(), counter, account, day).value();
  };
  EXPECT_EQ(count(kJobs, "A", kMidnight), 0);
  for (std::int64_t at : {kMidnight - 1, kMidnight, kMidnight + 3600, kMidnight + 86399}) {
    ASSERT_TRUE(add_one(db.get(), kJobs, "A", at));
  }
  ASSERT_TRUE(add_one(db.get(), kPhoneJobs, "A", kMidnight));
  ASSERT_TRUE(add_one(db.get(), kJobs, "B", kMidnight));
  EXPECT_EQ(count(kJobs, "A", kMidnight), 3);  // the one before midnight began another day
  EXPECT_EQ(count(kJobs, "A", kMidnight - 86400), 0);
  EXPECT_EQ(count(kPhoneJobs, "A", kMidnight), 1);
  EXPECT_EQ(count(kJobs, "B", kMidnight), 1);
  EXPECT_EQ(count(kInvites, "A", kMidnight), 0);
  // The next day starts again from one.
  ASSERT_TRUE(add_one(db.get(), kJobs, "A", kMidnight + 86400));
  EXPECT_EQ(count(kJobs, "A", kMidnight + 86400), 1);
  EXPECT_EQ(count(kJobs, "A", kMidnight), 0);

  // The cap's figure is the larger of counter and rows; a failed row count stays a failure.
  EXPECT_EQ(sent_today(db.get(), kJobs, "B", kMidnight, 0).value(), 1);
  EXPECT_EQ(sent_today(db.get(), kJobs, "B", kMidnight, 5).value(), 5);
  EXPECT_FALSE(sent_today(db.get(), kJobs, "B", kMidnight, tl::unexpected(Error{"gone"})));

  // A value that is no "<day> <count>" reads as nothing counted and is replaced by the next send.
  for (const char* junk : {"", "12", "x 1", "1797440400 -3", "1797440400 2 3"}) {
    SCOPED_TRACE(junk);
    ASSERT_TRUE(settings::kv_set(db.get(), key(kInvites, "B"), junk));
    EXPECT_EQ(count(kInvites, "B", kMidnight), 0);
  }
  ASSERT_TRUE(add_one(db.get(), kInvites, "B", kMidnight));
  EXPECT_EQ(count(kInvites, "B", kMidnight), 1);

  // The keys are the account's: removing it removes them, and no other account's.
  ASSERT_TRUE(db::delete_account_cascade(db.get(), "A"));
  for (auto counter : {kJobs, kPhoneJobs}) {
    EXPECT_FALSE(settings::kv_get(db.get(), key(counter, "A")).value());
  }
  EXPECT_TRUE(settings::kv_get(db.get(), key(kJobs, "B")).value());

  // A read that fails is an error, never zero.
  ASSERT_TRUE(db::exec(db.get(), "DROP TABLE kv"));
  EXPECT_FALSE(count_on_day(db.get(), kJobs, "B", kMidnight));
  EXPECT_FALSE(add_one(db.get(), kJobs, "B", kMidnight));
}

}  // namespace
}  // namespace torvane::sent_counts
