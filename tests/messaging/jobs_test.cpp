#include "messaging/jobs.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "base/timeutil.h"
#include "platform/headless/test_app.h"
#include "store/db.h"

namespace torvane::jobs {
namespace {

using platform::headless::HeadlessApp;
using records::NewJobTarget;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// 2026-12-16 17:00:00 UTC is 2026-12-17 00:00:00 at UTC+7.
constexpr std::int64_t kMidnight = 1797440400;

Draw lowest() {
  return [](std::int64_t lo, std::int64_t) { return lo; };
}
Draw highest() {
  return [](std::int64_t, std::int64_t hi) { return hi; };
}

TEST(Jobs, RunTimesFollowGapJitterAndRounds) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> starts;
    std::size_t targets;
    std::int64_t gap;
    bool high;
    std::vector<std::int64_t> want;
  };
  const Case cases[] = {
      {"no jitter", {1000}, 3, 8, false, {1000, 1008, 1016}},
      {"jitter at its top is floor(gap/2)", {1000}, 3, 9, true, {1004, 1013, 1022}},
      {"the index restarts every round", {1000, 5000}, 2, 8, true, {1004, 1012, 5004, 5012}},
      {"overlapping rounds interleave", {1000, 1004}, 2, 8, false, {1000, 1008, 1004, 1012}},
      {"a starts list keeps order and duplicates", {50, 10, 10}, 1, 2, true, {51, 11, 11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto times = plan_run_times(c.starts, c.targets, c.gap, c.high ? highest() : lowest());
    ASSERT_TRUE(times);
    EXPECT_EQ(*times, c.want);
  }
  EXPECT_EQ(effective_gap(std::nullopt), 8);
  EXPECT_EQ(effective_gap(-5), 2);
  EXPECT_EQ(effective_gap(1), 2);
  EXPECT_EQ(effective_gap(3600), 3600);
}

TEST(Jobs, RunTimesThatWouldOverflowAreRefused) {
  auto at_top = plan_run_times({kMax - 10}, 1, 100, highest());
  ASSERT_FALSE(at_top);
  EXPECT_EQ(at_top.error().text, kRunTimeOutOfRangeText);
  EXPECT_FALSE(plan_run_times({0}, 3, kMax / 2 + 1, lowest()));
  EXPECT_TRUE(plan_run_times({kMax - 1}, 1, 2, lowest()));

  AddJobsArgs args;
  args.run_at = kMax - 100;
  args.repeat = 2;
  args.repeat_every_secs = 1000;
  auto starts = build_round_starts(args, 0);
  ASSERT_FALSE(starts);
  EXPECT_EQ(starts.error().text, kRunTimeOutOfRangeText);
}

TEST(Jobs, RoundStarts) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> run_at, repeat, every;
    std::optional<std::vector<std::int64_t>> starts;
    std::vector<std::int64_t> want;  // empty: the repetition error
  };
  const Case cases[] = {
      {"defaults: one round now", {}, {}, {}, {}, {777}},
      {"runAt", 100, {}, {}, {}, {100}},
      {"repeat with interval", 100, 3, 10, {}, {100, 110, 120}},
      {"repeat 0 is one round", 100, 0, {}, {}, {100}},
      {"repeat negative is one round", 100, -4, 0, {}, {100}},
      {"repeat without interval", 100, 3, {}, {}, {}},
      {"repeat with interval 0", 100, 3, 0, {}, {}},
      {"roundStarts win over everything",
       100,
       3,
       {},
       std::vector<std::int64_t>{9, 3, 3},
       {9, 3, 3}},
      {"empty roundStarts is absent", 100, {}, {}, std::vector<std::int64_t>{}, {100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddJobsArgs args;
    args.run_at = c.run_at;
    args.repeat = c.repeat;
    args.repeat_every_secs = c.every;
    args.round_starts = c.starts;
    auto starts = build_round_starts(args, 777);
    if (c.want.empty()) {
      ASSERT_FALSE(starts);
      EXPECT_EQ(starts.error().text, kRepeatNeedsIntervalText);
    } else {
      ASSERT_TRUE(starts) << starts.error().text;
      EXPECT_EQ(*starts, c.want);
    }
  }
  AddJobsArgs many;
  many.repeat = 5000;
  many.repeat_every_secs = 1;
  EXPECT_EQ(build_round_starts(many, 0)->size(), 1000u);
}

TEST(Jobs, DefaultBatchName) {
  const std::string forty(40, 'a');
  const struct {
    std::string text;
    std::size_t images;
    std::string want;
  } cases[] = {
      {"Chào {name}\nhẹn gặp", 0, "Chào {name} · 17/12 00:00"},
      {"\r\n  \n  Dòng hai  \r\nba", 0, "Dòng hai · 17/12 00:00"},
      {forty, 0, forty + " · 17/12 00:00"},
      {forty + "b", 0, forty + "… · 17/12 00:00"},
      {std::string(39, 'x') + "ữa", 0, std::string(39, 'x') + "ữ… · 17/12 00:00"},
      {"  \n ", 2, "2 ảnh · 17/12 00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(default_batch_name(c.text, c.images, kMidnight), c.want);
  }
  EXPECT_EQ(default_batch_name("x", 0, kMidnight - 60), "x · 16/12 23:59");
}

// ---------------------------------------------------------------- against the database

ConnPtr memory_db() { return ConnPtr(db::open_database(":memory:").value().release()); }

struct JobsDb : ::testing::Test {
  HeadlessApp h{{}, memory_db()};
  AppState& state = *h.state;
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("jobs-test-" + std::to_string(::getpid()) + "-" +
                               std::to_string(reinterpret_cast<std::uintptr_t>(this)));

  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string image(const char* name) {
    auto path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << "\xFF\xD8\xFF\xE0img";  // a JPEG by its first bytes
    return path;
  }
  void sql(const std::string& text) {
    auto conn = state.lock_db();
    ASSERT_TRUE(db::exec(conn, text.c_str())) << text;
  }
  std::int64_t count(const std::string& query) {
    auto conn = state.lock_db();
    auto st = db::Stmt::prepare(conn, query).value();
    return db::query_int(st).value();
  }
  std::string status_of(const std::string& id) {
    auto conn = state.lock_db();
    auto st = db::Stmt::prepare(conn, "SELECT status FROM jobs WHERE id = ?1").value();
    st.bind_text(1, id);
    if (!st.step().value()) return "gone";
    return st.text(0).value();
  }
  std::size_t changes() {
    h.shell.flush();
    return h.shell.events_named("jobs-changed").size();
  }
  // 2000 characters in 6001 bytes: the longest text one message takes.
  static std::string longest_text() {
    std::string text;
    for (int i = 0; i < 1999; ++i) text += "ớ";
    return text + "😀";
  }
  static AddJobsArgs args(std::vector<NewJobTarget> targets, std::string text = "Chào {name}") {
    AddJobsArgs a;
    a.account_id = "acc";
    a.targets = std::move(targets);
    a.text = std::move(text);
    return a;
  }
};

TEST_F(JobsDb, ChecksRunInTheirOrder) {
  sql("INSERT INTO contacts(account_id, id, kind, name, excluded, updated_at) VALUES('acc', 'x1', "
      "'friend', 'X', 1, 0)");
  const NewJobTarget excluded{"x1", "X"};
  const NewJobTarget free{"u1", "U"};
  const std::string missing = (dir / "missing.png").string();
  const std::string text_file = (dir / "phones.png").string();
  std::ofstream(text_file) << "0912345678\n";
  const struct {
    const char* name;
    AddJobsArgs args;
    std::string want;
  } cases[] = {
      {"blank text, no image", args({free}, " \n\t"), std::string(kNoContentText)},
      {"no target before anything else", args({}, ""), std::string(kNoContentText)},
      {"no target", args({}), std::string(kNoTargetText)},
      {"a text longer than one message, before the targets", args({}, longest_text() + "a"),
       "Nội dung dài 2001 ký tự, vượt quá 2000 ký tự của một tin nhắn Zalo. Hãy rút ngắn nội "
       "dung."},
      {"all excluded wins over a missing image",
       [&] {
         auto a = args({excluded});
         a.images = {missing};
         return a;
       }(),
       std::string(kAllExcludedText)},
      {"a folder is no image",
       [&] {
         auto a = args({excluded, free});
         a.images = {dir.string()};
         a.repeat = 3;
         return a;
       }(),
       "Không tìm thấy ảnh: " + dir.string()},
      {"a list is no image, even after a good one",
       [&] {
         auto a = args({free});
         a.images = {image("ok.jpg"), text_file};
         return a;
       }(),
       "Không phải file ảnh (PNG, JPEG, GIF, WebP hoặc BMP): " + text_file},
      {"missing image before repetition",
       [&] {
         auto a = args({free});
         a.images = {missing};
         a.repeat = 3;
         return a;
       }(),
       "Không tìm thấy ảnh: " + missing},
      {"repetition before size",
       [&] {
         auto a = args(std::vector<NewJobTarget>(20001, free));
         a.repeat = 2;
         return a;
       }(),
       std::string(kRepeatNeedsIntervalText)},
      {"size",
       [&] {
         auto a = args(std::vector<NewJobTarget>(10001, free));
         a.round_starts = std::vector<std::int64_t>{1, 2};
         return a;
       }(),
       "Quá nhiều lệnh (2 lượt × 10001 người = 20002). Giới hạn 20000 lệnh. Hãy rút ngắn khoảng "
       "thời gian hoặc giảm số người nhận."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = add_jobs(h.app, state, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.want);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs") + count("SELECT COUNT(*) FROM batches"), 0);
  EXPECT_EQ(changes(), 0u);
}

TEST_F(JobsDb, AddJobsStoresWhatWasAsked) {
  sql("INSERT INTO contacts(account_id, id, kind, name, excluded, updated_at) VALUES('acc', 'x1', "
      "'friend', 'X', 1, 0)");
  auto a = args({{"u1", "Lan", std::string(""), std::string(""), std::string("")},
                 {"x1", "X"},
                 {"u2", "Hà", std::string("g1"), std::string("Nhóm"), std::string("0912345678")},
                 {"u1", "Lan"}},
                "  Chào {name}  ");
  a.images = {image("a.JPG")};
  a.split_images = true;
  a.gap_secs = 9;
  a.run_at = 1000;
  a.repeat = 2;
  a.repeat_every_secs = 100;
  a.batch_name = "  Tết  ";
  auto created = add_jobs(h.app, state, a, kMidnight, highest());
  ASSERT_TRUE(created) << created.error().text;
  ASSERT_EQ(created->size(), 6u);  // 3 kept targets (the repeated one included) x 2 rounds
  std::vector<std::int64_t> run_at;
  for (const auto& j : *created) run_at.push_back(j.run_at);
  EXPECT_EQ(run_at, (std::vector<std::int64_t>{1004, 1013, 1022, 1104, 1113, 1122}));
  const auto& first = (*created)[0];
  EXPECT_EQ(first.text, "  Chào {name}  ");
  EXPECT_TRUE(first.split_images);
  EXPECT_FALSE(first.via_group_id || first.via_group_name || first.phone);
  EXPECT_EQ((*created)[1].via_group_id, "g1");
  EXPECT_EQ((*created)[1].phone, "0912345678");
  EXPECT_EQ(first.id.size(), 36u);
  ASSERT_TRUE(first.batch_id);
  EXPECT_EQ(first.batch_id->size(), 32u);

  auto listed = list_jobs(state, std::nullopt, first.batch_id, std::nullopt);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 6u);
  auto batches = list_batches(state, std::string("acc"), std::nullopt);
  ASSERT_TRUE(batches);
  ASSERT_EQ(batches->size(), 1u);
  EXPECT_EQ((*batches)[0].name, "Tết");
  EXPECT_EQ((*batches)[0].pending, 6);
  EXPECT_EQ(changes(), 1u);

  // Blank text with an image: never split, named after the image count.
  auto only_image = args({{"u1", "Lan"}}, "   ");
  only_image.images = a.images;
  only_image.split_images = true;
  auto second = add_jobs(h.app, state, only_image, kMidnight, lowest());
  ASSERT_TRUE(second);
  EXPECT_FALSE((*second)[0].split_images);
  const auto all = list_batches(state, std::nullopt, std::nullopt).value();
  auto named = std::find_if(all.begin(), all.end(),
                            [&](const auto& b) { return b.id == (*second)[0].batch_id; });
  ASSERT_NE(named, all.end());
  EXPECT_EQ(named->name, "1 ảnh · 17/12 00:00");
}

TEST_F(JobsDb, TheLongestTextIsTakenWhole) {
  auto created = add_jobs(h.app, state, args({{"u1", "Lan"}, {"u2", "Hà"}}, longest_text()));
  ASSERT_TRUE(created) << created.error().text;
  ASSERT_EQ(created->size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE text = '" + longest_text() + "'"), 2);
}

TEST_F(JobsDb, AFailedInsertLeavesNothingBehind) {
  sql("CREATE TRIGGER third_job BEFORE INSERT ON jobs WHEN (SELECT COUNT(*) FROM jobs) >= 2 "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto r = add_jobs(h.app, state, args({{"a", "A"}, {"b", "B"}, {"c", "C"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "db: disk full");
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs") + count("SELECT COUNT(*) FROM batches"), 0);
  EXPECT_EQ(changes(), 0u);
}

TEST_F(JobsDb, TheCountBeforeClearingIsWhatClearingDeletes) {
  // Two campaigns of one account and one of another; one job of each status is moved along.
  auto first =
      add_jobs(h.app, state, args({{"a", "A"}, {"b", "B"}, {"c", "C"}}), kMidnight, lowest());
  auto second = add_jobs(h.app, state, args({{"d", "D"}, {"e", "E"}}), kMidnight, lowest());
  auto other = args({{"f", "F"}});
  other.account_id = "other";
  auto third = add_jobs(h.app, state, other, kMidnight, lowest());
  ASSERT_TRUE(first && second && third);
  for (const auto* made : {&*first, &*second, &*third}) {
    sql("UPDATE jobs SET status = 'done' WHERE id = '" + (*made)[0].id + "'");
  }
  sql("UPDATE jobs SET status = 'running' WHERE id = '" + (*first)[1].id + "'");

  EXPECT_EQ(count_jobs(state, "acc", std::string("done")).value(), 2);
  EXPECT_EQ(count_jobs(state, "acc", std::string("pending")).value(), 2);
  EXPECT_EQ(count_jobs(state, "acc", std::nullopt).value(), 4);  // never the running one
  EXPECT_EQ(count_jobs(state, "nobody", std::nullopt).value(), 0);
  EXPECT_EQ(clear_jobs(h.app, state, std::string("acc"), std::string("done")).value(), 2);
  const std::int64_t left = count_jobs(state, "acc", std::nullopt).value();
  EXPECT_EQ(left, 2);
  EXPECT_EQ(clear_jobs(h.app, state, std::string("acc"), std::nullopt).value(), left);
}

TEST_F(JobsDb, CommandsTouchOnlyWhatTheySay) {
  auto made = add_jobs(h.app, state, args({{"a", "A"}, {"b", "B"}, {"c", "C"}, {"d", "D"}}),
                       kMidnight, lowest());
  ASSERT_TRUE(made);
  const std::string batch = *(*made)[0].batch_id;
  std::vector<std::string> id;
  for (const auto& j : *made) id.push_back(j.id);
  sql("UPDATE jobs SET status = 'done', sent_at = 5 WHERE id = '" + id[0] + "'");
  sql("UPDATE jobs SET status = 'running' WHERE id = '" + id[1] + "'");
  sql("UPDATE jobs SET status = 'failed', attempts = 3, error = 'x', run_at = 1 WHERE id = '" +
      id[2] + "'");
  const std::size_t before = changes();

  EXPECT_EQ(cancel_batch(h.app, state, batch).value(), 1);  // only the pending one
  EXPECT_EQ(status_of(id[3]), "cancelled");
  EXPECT_EQ(status_of(id[0]), "done");
  EXPECT_EQ(cancel_job(h.app, state, id[0]).value(), 1);  // any status; sent_at kept
  EXPECT_EQ(status_of(id[0]), "cancelled");
  EXPECT_EQ(count("SELECT sent_at FROM jobs WHERE id = '" + id[0] + "'"), 5);
  EXPECT_EQ(cancel_job(h.app, state, "nope").value(), 0);

  EXPECT_EQ(retry_batch(h.app, state, batch).value(), 1);
  EXPECT_EQ(status_of(id[2]), "pending");
  EXPECT_EQ(count("SELECT attempts FROM jobs WHERE id = '" + id[2] + "'"), 0);

  EXPECT_EQ(delete_batch(h.app, state, batch).value(), 3);  // the running job and the batch stay
  EXPECT_EQ(status_of(id[1]), "running");
  EXPECT_EQ(count("SELECT COUNT(*) FROM batches"), 1);
  EXPECT_EQ(clear_jobs(h.app, state, std::nullopt, std::string("running")).value(), 0);
  EXPECT_EQ(delete_jobs(h.app, state, {id[1]}).value(), 0);
  EXPECT_EQ(delete_job(h.app, state, id[1]).value(), 1);  // deletes a running job
  EXPECT_EQ(count("SELECT COUNT(*) FROM batches"), 0);    // the empty batch went with it

  auto rename = rename_batch(h.app, state, batch, " \t");
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error().text, kEmptyBatchNameText);
  EXPECT_TRUE(rename_batch(h.app, state, "nope", "Tên"));
  // Every successful command emitted once, also when nothing changed; the failed rename did not.
  EXPECT_EQ(changes() - before, 9u);
}

TEST_F(JobsDb, RunNowReschedulesByOldRunTime) {
  auto a = args({{"a", "A"}, {"b", "B"}});
  a.round_starts = std::vector<std::int64_t>{500};
  auto made = add_jobs(h.app, state, a, kMidnight, lowest()).value();
  sql("UPDATE jobs SET run_at = 100 WHERE id = '" + made[1].id + "'");
  const std::int64_t now = timeutil::now_ts();
  EXPECT_EQ(run_jobs_now(h.app, state, {made[0].id, made[1].id, "nope"}).value(), 2);
  const auto b_at = count("SELECT run_at FROM jobs WHERE id = '" + made[1].id + "'");
  const auto a_at = count("SELECT run_at FROM jobs WHERE id = '" + made[0].id + "'");
  EXPECT_GE(b_at, now);
  EXPECT_EQ(a_at, b_at + 8);
}

TEST_F(JobsDb, CommandsAnswerThroughTheTable) {
  using platform::headless::outcome;
  auto bad = h.call("add_jobs", json::parse(R"({"accountId":"acc","targets":[{"id":"u","name":"U"}],
      "text":"x","roundStarts":[1,1.5]})")
                                    .value());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text.starts_with("invalid args `roundStarts` for command `add_jobs`"))
      << bad.error().text;
  EXPECT_EQ(count("SELECT COUNT(*) FROM batches"), 0);

  auto made = h.call_value("add_jobs", json::parse(R"({"accountId":"acc","text":"Chào {name}",
      "targets":[{"id":"u","name":"U","phone":""}],"gapSecs":null,"runAt":100})")
                                           .value());
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ((*made)[0]["phone"], json::Value());
  EXPECT_EQ(
      outcome(h.call("list_jobs",
                     json::parse(R"({"accountId":null,"batchId":null,"limit":null})").value())),
      outcome(h.call("list_jobs", json::Value::object())));
  EXPECT_EQ(outcome(h.call("render_preview", {{"text", "{Chào|Chào} {name}"}, {"name", "Lan"}})),
            outcome(std::string(R"("Chào Lan")")));
  EXPECT_EQ(outcome(h.call("cancel_job", {{"id", "nope"}})), outcome(std::string("0")));
  auto info = h.call_value("scheduler_info", {{"accountId", "acc"}});
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["phoneDailyCap"], 20);
}

}  // namespace
}  // namespace torvane::jobs
