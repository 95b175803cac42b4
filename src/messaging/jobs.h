// Scheduled messages: batches and their jobs, and the bodies of the job and batch commands.
//
// A batch is what one `add_jobs` call creates: one job per kept target and round. The commands run
// on the command thread, take the database lock only for their own statements and emit
// "jobs-changed" after every change (also when no row changed), never after a failure.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/records.h"
#include "base/result.h"
#include "page/app_state.h"

namespace torvane::jobs {

inline constexpr std::int64_t kDefaultGapSecs = 8;
inline constexpr std::int64_t kMinGapSecs = 2;
inline constexpr std::int64_t kMaxRounds = 1000;
inline constexpr std::int64_t kMaxJobsPerBatch = 20000;
inline constexpr std::int64_t kRescheduleSpacing = 8;
inline constexpr std::int64_t kDefaultJobLimit = 200;
inline constexpr std::int64_t kDefaultBatchLimit = 100;
// The longest text one job may carry, in characters (Unicode scalar values): what Zalo's composer
// takes in one message. It also bounds what a batch of 20000 jobs holds in memory and adds to the
// database.
inline constexpr std::size_t kMaxTextChars = 2000;

inline constexpr std::string_view kNoContentText = "Chưa có nội dung hoặc ảnh";
inline constexpr std::string_view kNoTargetText = "Chưa chọn người nhận";
inline constexpr std::string_view kAllExcludedText =
    "Tất cả người nhận đã chọn đều nằm trong danh sách loại trừ";
inline constexpr std::string_view kRepeatNeedsIntervalText =
    "Lặp nhiều lần thì phải đặt khoảng cách giữa các lần";
inline constexpr std::string_view kRunTimeOutOfRangeText =
    "Thời điểm gửi vượt quá giới hạn cho phép. Hãy kiểm tra lại giờ gửi, khoảng cách và số lần "
    "lặp.";
inline constexpr std::string_view kEmptyBatchNameText = "Tên chiến dịch không được trống";

// The arguments of `add_jobs`; an absent optional is none.
struct AddJobsArgs {
  std::string account_id;
  std::vector<records::NewJobTarget> targets;
  std::string text;
  std::optional<std::int64_t> run_at;
  std::optional<std::int64_t> gap_secs;
  std::optional<std::vector<std::string>> images;
  std::optional<std::int64_t> repeat;
  std::optional<std::int64_t> repeat_every_secs;
  std::optional<std::vector<std::int64_t>> round_starts;
  std::optional<bool> split_images;
  std::optional<std::string> batch_name;
};

// Draws a whole number uniformly from [lo, hi], both ends included.
using Draw = std::function<std::int64_t(std::int64_t lo, std::int64_t hi)>;

// ---- pure steps of add_jobs

// gapSecs absent: 8; below 2: 2; else unchanged.
std::int64_t effective_gap(std::optional<std::int64_t> gap_secs);

// The start of every round: a non-empty `round_starts` unchanged, else `rounds` (repeat clamped
// to 1..1000) starts `interval` apart from `run_at` (or `now`). Fails with the repetition text, or
// the out-of-range text when a start cannot be represented.
Result<std::vector<std::int64_t>> build_round_starts(const AddJobsArgs& args, std::int64_t now);

// run_at of every job, round-major: start + index × gap + jitter, the jitter drawn from
// 0..floor(gap / 2) per job. Fails with the out-of-range text when a time cannot be represented.
Result<std::vector<std::int64_t>> plan_run_times(const std::vector<std::int64_t>& round_starts,
                                                 std::size_t target_count, std::int64_t gap,
                                                 const Draw& draw);

// "<first line, 40 characters>… · dd/mm HH:MM" or "<n> ảnh · dd/mm HH:MM" at UTC+7.
std::string default_batch_name(std::string_view text, std::size_t image_count, std::int64_t now);

// ---- command bodies

// "Nội dung dài {n} ký tự, …": the refusal of a text of n characters, above kMaxTextChars.
std::string text_too_long_text(std::size_t chars);

// Checks in this order: content, text length, targets, exclusions, images, repetition, size, run
// times; then writes the batch and every job in one transaction (a failure leaves nothing) and
// emits "jobs-changed". Answers the jobs created, in creation order. `draw` defaults to the
// thread's generator; `now` to the current time.
Result<std::vector<records::Job>> add_jobs(App& app, AppState& state, const AddJobsArgs& args);
Result<std::vector<records::Job>> add_jobs(App& app, AppState& state, const AddJobsArgs& args,
                                           std::int64_t now, const Draw& draw);

Result<std::vector<records::Job>> list_jobs(AppState& state,
                                            const std::optional<std::string>& account_id,
                                            const std::optional<std::string>& batch_id,
                                            std::optional<std::int64_t> limit);
Result<std::vector<records::BatchSummary>> list_batches(
    AppState& state, const std::optional<std::string>& account_id,
    std::optional<std::int64_t> limit);
Result<std::int64_t> run_jobs_now(App& app, AppState& state, const std::vector<std::string>& ids);
Result<std::int64_t> cancel_job(App& app, AppState& state, const std::string& id);
Result<std::int64_t> clear_jobs(App& app, AppState& state,
                                const std::optional<std::string>& account_id,
                                const std::optional<std::string>& status);
// The number of the account's jobs that clear_jobs with the same status would delete now.
Result<std::int64_t> count_jobs(AppState& state, const std::string& account_id,
                                const std::optional<std::string>& status);
Result<std::int64_t> delete_jobs(App& app, AppState& state, const std::vector<std::string>& ids);
Result<std::int64_t> delete_job(App& app, AppState& state, const std::string& id);
Result<std::int64_t> delete_batch(App& app, AppState& state, const std::string& id);
Result<std::int64_t> retry_batch(App& app, AppState& state, const std::string& id);
Result<std::int64_t> cancel_batch(App& app, AppState& state, const std::string& id);
Result<void> rename_batch(App& app, AppState& state, const std::string& id,
                          const std::string& name);

// `render_preview`: never fails.
std::string render_preview(const std::string& text, const std::string& name);
// `import_phone_targets`: see phones::import_phone_targets.
Result<records::PhoneImportResult> import_phone_targets(const std::string& path);

// Emits "jobs-changed" (payload null).
void emit_jobs_changed(App& app);

}  // namespace torvane::jobs
