// The job runner: sends one scheduled job through its account's Zalo page and records the outcome.
//
// The scheduler hands each picked job to `run_job` together with the account's held window lock.
// The runner checks the account, waits for a signed-in page, loads the images, renders the text and
// calls the page method `sendMessage`. The job then ends done, pending again one to two minutes
// later, or failed for good (third failure, or an error text holding a permanent phrase).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/records.h"
#include "base/result.h"
#include "page/app_state.h"
#include "page/queue.h"

namespace torvane::runner {

inline constexpr std::string_view kAccountGoneText = "Tài khoản của lệnh này đã bị xoá";
inline constexpr std::string_view kImagesTooLargeText = "Tổng dung lượng ảnh vượt 40MB";
inline constexpr std::uint64_t kMaxImageBytes = 41'943'040;
inline constexpr std::uint64_t kSendTimeoutMs = 120'000;
inline constexpr std::uint64_t kSendViaGroupTimeoutMs = 240'000;
inline constexpr std::int64_t kMaxAttemptsBeforeFinal = 2;
inline constexpr std::int64_t kRetryMinSecs = 60;
inline constexpr std::int64_t kRetryMaxSecs = 120;
inline constexpr std::int64_t kPauseMinMs = 1500;
inline constexpr std::int64_t kPauseMaxMs = 3999;

// A failure whose text holds one of these (byte for byte, anywhere) is final at once. The last one
// is the page's report that the images went out but the text did not: sending again would repeat
// the images.
inline constexpr std::array<std::string_view, 13> kPermanentErrorPhrases = {
    "đã bị xoá",
    "không có kết quả tìm kiếm",
    "không thấy chat ẩn",
    "cần mã ẩn",
    "trong nhóm",
    "không có nút Nhắn tin",
    "nội dung trống",
    "Không tìm thấy ảnh",
    "chưa đăng nhập",
    "vượt 40MB",
    "không tìm thấy tài khoản Zalo",
    "số điện thoại không hợp lệ",
    "đã gửi ảnh nhưng không thấy tin chữ mới",
};

// Draws a whole number uniformly from [lo, hi], both ends included.
using Draw = std::function<std::int64_t(std::int64_t lo, std::int64_t hi)>;

struct RetryDecision {
  bool retry = false;
  std::int64_t run_at = 0;  // with retry: now + 60..120 s
};

// Final when `attempts` (before this failure) is 2 or more, when the text holds a permanent phrase,
// or when it is the page call's own no-reply text (bridge::kNoReplyPrefix at its start, with a
// script dialog open or not): a call that ran out of time may have sent the message. Otherwise a
// retry 60 to 120 s after `now`; so is a readiness wait that a script dialog held up.
RetryDecision decide_retry(std::int64_t attempts, std::string_view error, std::int64_t now,
                           const Draw& draw);

// True when the text holds a "{" and a "}", anywhere and in any order.
bool has_template_markup(std::string_view text);

// The MIME type of an image path by its extension (ASCII case ignored); "image/png" otherwise.
std::string image_mime(std::string_view path);
// The last component of the path, or "photo" when it has none.
std::string image_name(std::string_view path);

// The images as a list of {name, mime, b64}, in order; fails with "Không tìm thấy ảnh: {path}"
// when a file is no longer there, "đọc ảnh {path}: {error}" when it cannot be read, with
// files::not_an_image_text when a file's first bytes name no image type, or when the files
// together exceed 40 MiB.
Result<json::Value> load_job_images(const std::vector<std::string>& paths);

// 240 s for a job that reaches its target through a group, else 120 s.
std::uint64_t send_timeout_ms(const records::Job& job);

// The runner task: owns the job as the scheduler read it and the account's window lock, which it
// holds through the closing pause (1.5 to 4 s, on `app.clock`). A job whose row is no longer
// `running` when the page call is due (cancelled, deleted, never marked) is not sent and its row is
// left alone. Any worker thread.
void run_job(App& app, AppState& state, records::Job job, queue::WindowGuard guard);

}  // namespace torvane::runner
