#include "messaging/jobs.h"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/random.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "messaging/phones.h"
#include "messaging/template.h"
#include "platform/shell.h"
#include "store/db.h"
#include "store/store_contacts.h"
#include "store/store_jobs.h"

namespace torvane::jobs {

namespace {

std::optional<std::string> non_empty(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::string db_text(const Error& error) { return db::db_error_text(error); }

// Removal of batches left without jobs; its failure never fails the command.
void remove_empty_batches(sqlite3* db) {
  auto st = db::Stmt::prepare(
      db,
      "DELETE FROM batches WHERE NOT EXISTS (SELECT 1 FROM jobs WHERE jobs.batch_id = batches.id)");
  if (!st) return;
  (void)st->run();
}

// Runs one statement with the binds applied by `bind`; answers the rows changed as "db: {}".
template <class Bind>
Result<std::int64_t> run_statement(AppState& state, const char* sql, Bind&& bind,
                                   bool drop_empty_batches = false) {
  auto conn = state.lock_db();
  auto st = db::Stmt::prepare(conn, sql);
  if (!st) return fail(db_text(st.error()));
  bind(*st);
  auto changed = st->run();
  if (!changed) return fail(db_text(changed.error()));
  if (drop_empty_batches) remove_empty_batches(conn);
  return *changed;
}

// Unicode scalar values; an invalid byte counts as one.
std::size_t char_count(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < text.size(); ++chars) text::next_char(text, pos);
  return chars;
}

bool add_overflows(std::int64_t a, std::int64_t b, std::int64_t& out) {
  return __builtin_add_overflow(a, b, &out);
}

bool mul_overflows(std::int64_t a, std::int64_t b, std::int64_t& out) {
  return __builtin_mul_overflow(a, b, &out);
}

}  // namespace

void emit_jobs_changed(App& app) { app.shell().emit("jobs-changed", json::Value()); }

std::int64_t effective_gap(std::optional<std::int64_t> gap_secs) {
  if (!gap_secs) return kDefaultGapSecs;
  return std::max(*gap_secs, kMinGapSecs);
}

Result<std::vector<std::int64_t>> build_round_starts(const AddJobsArgs& args, std::int64_t now) {
  if (args.round_starts && !args.round_starts->empty()) return *args.round_starts;
  const std::int64_t rounds = std::clamp<std::int64_t>(args.repeat.value_or(1), 1, kMaxRounds);
  const std::int64_t interval =
      args.repeat_every_secs && *args.repeat_every_secs > 0 ? *args.repeat_every_secs : 0;
  if (rounds > 1 && interval == 0) return fail(std::string(kRepeatNeedsIntervalText));
  const std::int64_t start = args.run_at.value_or(now);
  std::vector<std::int64_t> starts;
  starts.reserve(static_cast<std::size_t>(rounds));
  for (std::int64_t k = 0; k < rounds; ++k) {
    std::int64_t offset = 0;
    std::int64_t at = 0;
    if (mul_overflows(k, interval, offset) || add_overflows(start, offset, at)) {
      return fail(std::string(kRunTimeOutOfRangeText));
    }
    starts.push_back(at);
  }
  return starts;
}

Result<std::vector<std::int64_t>> plan_run_times(const std::vector<std::int64_t>& round_starts,
                                                 std::size_t target_count, std::int64_t gap,
                                                 const Draw& draw) {
  std::vector<std::int64_t> times;
  times.reserve(round_starts.size() * target_count);
  for (std::int64_t start : round_starts) {
    for (std::size_t i = 0; i < target_count; ++i) {
      const std::int64_t jitter = draw(0, gap / 2);
      std::int64_t offset = 0;
      std::int64_t at = 0;
      if (mul_overflows(static_cast<std::int64_t>(i), gap, offset) ||
          add_overflows(start, offset, at) || add_overflows(at, jitter, at)) {
        return fail(std::string(kRunTimeOutOfRangeText));
      }
      times.push_back(at);
    }
  }
  return times;
}

std::string default_batch_name(std::string_view text, std::size_t image_count, std::int64_t now) {
  const std::string when = timeutil::format_local(now, "%d/%m %H:%M");
  const auto lines = text::non_empty_lines(text);
  if (lines.empty()) return fmt::format("{} ảnh · {}", image_count, when);
  bool cut = false;
  std::string head(text::first_chars(lines.front(), 40, &cut));
  if (cut) head += "…";
  return fmt::format("{} · {}", head, when);
}

std::string text_too_long_text(std::size_t chars) {
  return fmt::format(
      "Nội dung dài {} ký tự, vượt quá {} ký tự của một tin nhắn Zalo. Hãy rút ngắn nội dung.",
      chars, kMaxTextChars);
}

Result<std::vector<records::Job>> add_jobs(App& app, AppState& state, const AddJobsArgs& args) {
  return add_jobs(app, state, args, timeutil::now_ts(), &random::uniform_int);
}

Result<std::vector<records::Job>> add_jobs(App& app, AppState& state, const AddJobsArgs& args,
                                           std::int64_t now, const Draw& draw) {
  const std::vector<std::string> images = args.images.value_or(std::vector<std::string>{});
  const bool has_text = !text::trim(args.text).empty();
  const bool split = args.split_images.value_or(false) && !images.empty() && has_text;
  if (!has_text && images.empty()) return fail(std::string(kNoContentText));
  if (const std::size_t chars = char_count(args.text); chars > kMaxTextChars) {
    return fail(text_too_long_text(chars));
  }
  if (args.targets.empty()) return fail(std::string(kNoTargetText));

  std::set<std::string> excluded;
  {
    auto conn = state.lock_db();
    auto ids = db::select_excluded_ids(conn, args.account_id);
    if (!ids) return fail(db_text(ids.error()));
    excluded = std::move(*ids);
  }
  std::vector<const records::NewJobTarget*> kept;
  for (const auto& target : args.targets) {
    if (!excluded.contains(target.id)) kept.push_back(&target);
  }
  if (kept.empty()) return fail(std::string(kAllExcludedText));

  for (const auto& path : images) {
    if (auto image = files::check_image(path); !image) return tl::unexpected(image.error());
  }

  const std::int64_t gap = effective_gap(args.gap_secs);
  auto starts = build_round_starts(args, now);
  if (!starts) return tl::unexpected(starts.error());
  const std::uint64_t rounds = starts->size();
  const std::uint64_t total = rounds * kept.size();  // rounds <= 2^32 in practice; checked below
  if (rounds > static_cast<std::uint64_t>(kMaxJobsPerBatch) ||
      total > static_cast<std::uint64_t>(kMaxJobsPerBatch)) {
    return fail(fmt::format(
        "Quá nhiều lệnh ({} lượt × {} người = {}). Giới hạn {} lệnh. Hãy rút ngắn khoảng thời gian "
        "hoặc giảm số người nhận.",
        rounds, kept.size(), total, kMaxJobsPerBatch));
  }
  auto times = plan_run_times(*starts, kept.size(), gap, draw);
  if (!times) return tl::unexpected(times.error());

  const std::string batch_id = ids::new_hex_id();
  const std::string trimmed_name(args.batch_name ? text::trim(*args.batch_name) : "");
  const std::string name =
      !trimmed_name.empty() ? trimmed_name : default_batch_name(args.text, images.size(), now);

  std::vector<records::Job> created;
  created.reserve(times->size());
  std::size_t n = 0;
  for (std::size_t r = 0; r < starts->size(); ++r) {
    for (const auto* target : kept) {
      records::Job job;
      job.id = ids::new_uuid();
      job.account_id = args.account_id;
      job.target_id = target->id;
      job.target_name = target->name;
      job.text = args.text;
      job.run_at = (*times)[n++];
      job.status = "pending";
      job.created_at = timeutil::now_ts();
      job.images = images;
      job.split_images = split;
      job.batch_id = batch_id;
      job.via_group_id = non_empty(target->via_group_id);
      job.via_group_name = non_empty(target->via_group_name);
      job.phone = non_empty(target->phone);
      created.push_back(std::move(job));
    }
  }

  {
    auto conn = state.lock_db();
    auto written = db::in_transaction(conn.get(), [&]() -> Result<void> {
      DB_CHECK(db::insert_batch(conn, batch_id, args.account_id, name));
      DB_CHECK(db::insert_jobs(conn, created));
      return {};
    });
    if (!written) return fail(db_text(written.error()));
  }
  emit_jobs_changed(app);
  return created;
}

Result<std::vector<records::Job>> list_jobs(AppState& state,
                                            const std::optional<std::string>& account_id,
                                            const std::optional<std::string>& batch_id,
                                            std::optional<std::int64_t> limit) {
  auto conn = state.lock_db();
  auto rows = db::select_jobs(conn, account_id, batch_id, limit.value_or(kDefaultJobLimit));
  if (!rows) return fail(db_text(rows.error()));
  return rows;
}

Result<std::vector<records::BatchSummary>> list_batches(
    AppState& state, const std::optional<std::string>& account_id,
    std::optional<std::int64_t> limit) {
  auto conn = state.lock_db();
  auto rows = db::select_batch_summaries(conn, account_id, limit.value_or(kDefaultBatchLimit));
  if (!rows) return fail(db_text(rows.error()));
  return rows;
}

Result<std::int64_t> run_jobs_now(App& app, AppState& state, const std::vector<std::string>& ids) {
  Result<std::int64_t> changed;
  {
    auto conn = state.lock_db();
    changed = db::reschedule_jobs(conn, ids, timeutil::now_ts(), kRescheduleSpacing);
  }
  if (!changed) return fail(db_text(changed.error()));
  emit_jobs_changed(app);
  return changed;
}

Result<std::int64_t> retry_batch(App& app, AppState& state, const std::string& id) {
  Result<std::int64_t> changed;
  {
    auto conn = state.lock_db();
    auto ids = db::select_job_ids_by_batch(conn, id, "failed");
    if (!ids) return fail(db_text(ids.error()));
    changed = db::reschedule_jobs(conn, *ids, timeutil::now_ts(), kRescheduleSpacing);
  }
  if (!changed) return fail(db_text(changed.error()));
  emit_jobs_changed(app);
  return changed;
}

Result<std::int64_t> cancel_job(App& app, AppState& state, const std::string& id) {
  auto changed = run_statement(
      state, "UPDATE jobs SET status = ?2, sent_at = COALESCE(?3, sent_at) WHERE id = ?1",
      [&](db::Stmt& st) { st.bind_text(1, id).bind_text(2, "cancelled").bind_null(3); });
  if (changed) emit_jobs_changed(app);
  return changed;
}

Result<std::int64_t> cancel_batch(App& app, AppState& state, const std::string& id) {
  auto changed = run_statement(
      state, "UPDATE jobs SET status = 'cancelled' WHERE batch_id = ?1 AND status = 'pending'",
      [&](db::Stmt& st) { st.bind_text(1, id); });
  if (changed) emit_jobs_changed(app);
  return changed;
}

Result<std::int64_t> clear_jobs(App& app, AppState& state,
                                const std::optional<std::string>& account_id,
                                const std::optional<std::string>& status) {
  auto changed = run_statement(
      state,
      "DELETE FROM jobs WHERE status <> 'running' AND (?1 IS NULL OR account_id = ?1) "
      "AND (?2 IS NULL OR status = ?2)",
      [&](db::Stmt& st) { st.bind_opt_text(1, account_id).bind_opt_text(2, status); },
      /*drop_empty_batches=*/true);
  if (changed) emit_jobs_changed(app);
  return changed;
}

Result<std::int64_t> count_jobs(AppState& state, const std::string& account_id,
                                const std::optional<std::string>& status) {
  auto conn = state.lock_db();
  auto st = db::Stmt::prepare(conn,
                              "SELECT COUNT(*) FROM jobs WHERE status <> 'running' AND "
                              "account_id = ?1 AND (?2 IS NULL OR status = ?2)");
  if (!st) return fail(db_text(st.error()));
  st->bind_text(1, account_id).bind_opt_text(2, status);
  auto row = st->step();
  if (!row) return fail(db_text(row.error()));
  auto n = st->integer(0);
  if (!n) return fail(db_text(n.error()));
  return *n;
}

Result<std::int64_t> delete_jobs(App& app, AppState& state, const std::vector<std::string>& ids) {
  Result<std::int64_t> changed;
  {
    auto conn = state.lock_db();
    changed = db::delete_jobs_not_running(conn, ids);
    if (changed) remove_empty_batches(conn);
  }
  if (!changed) return fail(db_text(changed.error()));
  emit_jobs_changed(app);
  return changed;
}

Result<std::int64_t> delete_job(App& app, AppState& state, const std::string& id) {
  auto changed = run_statement(
      state, "DELETE FROM jobs WHERE id = ?1", [&](db::Stmt& st) { st.bind_text(1, id); },
      /*drop_empty_batches=*/true);
  if (changed) emit_jobs_changed(app);
  return changed;
}

Result<std::int64_t> delete_batch(App& app, AppState& state, const std::string& id) {
  Result<std::int64_t> changed;
  {
    auto conn = state.lock_db();
    changed = db::delete_batch_rows(conn, id);
  }
  if (!changed) return fail(db_text(changed.error()));
  emit_jobs_changed(app);
  return changed;
}

Result<void> rename_batch(App& app, AppState& state, const std::string& id,
                          const std::string& name) {
  const std::string trimmed(text::trim(name));
  if (trimmed.empty()) return fail(std::string(kEmptyBatchNameText));
  auto changed = run_statement(state, "UPDATE batches SET name = ?2 WHERE id = ?1",
                               [&](db::Stmt& st) { st.bind_text(1, id).bind_text(2, trimmed); });
  if (!changed) return tl::unexpected(changed.error());
  emit_jobs_changed(app);
  return {};
}

std::string render_preview(const std::string& text, const std::string& name) {
  return tmpl::render_template(text, name);
}

Result<records::PhoneImportResult> import_phone_targets(const std::string& path) {
  return phones::import_phone_targets(path);
}

}  // namespace torvane::jobs
