#include "messaging/runner.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/random.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "messaging/scheduler.h"
#include "messaging/template.h"
#include "page/accounts.h"
#include "page/bridge.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/store_accounts.h"
#include "store/store_contacts.h"
#include "store/store_jobs.h"

namespace torvane::runner {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("scheduler");
  return l;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Whether the job's row is still `running`, as the scheduler left it.
Result<bool> still_running(sqlite3* db, const std::string& job_id) {
  auto st = DB_TRY(db::Stmt::prepare(db, "SELECT status = 'running' FROM jobs WHERE id = ?1"));
  st.bind_text(1, job_id);
  if (!DB_TRY(st.step())) return false;
  return st.flag(0);
}

// What one attempt produced.
struct Attempt {
  bool dropped = false;  // the row was no longer running: nothing was sent or is written
  bool sent = false;
  std::string result;  // the page's reply as JSON text
  std::optional<std::string> sent_text;
  std::string error;
};

Attempt attempt(App& app, AppState& state, const records::Job& job) {
  Attempt out;
  auto failed = [&](std::string text) {
    out.error = std::move(text);
    return out;
  };
  {
    auto conn = state.lock_db();
    auto account = db::select_account(conn, job.account_id);
    if (!account) return failed(db::db_error_text(account.error()));
    if (!*account) return failed(std::string(kAccountGoneText));
  }
  if (auto ready = accounts::wait_ready(app, state, job.account_id); !ready) {
    return failed(ready.error().text);
  }
  bool hidden = job.target_id.starts_with("h:");
  std::optional<std::string> pin;
  {
    auto conn = state.lock_db();
    // A job is sent only while it is marked running: one cancelled or deleted meanwhile is not.
    auto running = still_running(conn, job.id);
    if (!running) return failed(db::db_error_text(running.error()));
    if (!*running) {
      out.dropped = true;
      return out;
    }
    if (!hidden) {
      auto flag = db::select_contact_hidden(conn, job.account_id, job.target_id);
      hidden = flag && *flag;  // no such contact, or a failed read: not hidden
    }
    if (hidden) {
      // The PIN exactly as stored; none when blank. Never logged.
      auto stored = settings::load_account_settings(conn, job.account_id).hidden_pin;
      if (!text::trim(stored).empty()) pin = std::move(stored);
    }
  }
  auto images = load_job_images(job.images);
  if (!images) return failed(images.error().text);

  const std::string text = tmpl::render_template(job.text, job.target_name);
  if (has_template_markup(job.text)) out.sent_text = text;

  auto opt = [](const std::optional<std::string>& v) {
    return v ? json::Value(*v) : json::Value();
  };
  json::Value params = {
      {"query", job.target_name},
      {"targetId", job.target_id},
      {"text", text},
      {"images", std::move(*images)},
      {"splitImages", job.split_images},
      {"hidden", hidden},
      {"hiddenPin", opt(pin)},
      {"viaGroupId", opt(job.via_group_id)},
      {"viaGroupName", opt(job.via_group_name)},
      {"phone", opt(job.phone)},
  };
  auto reply =
      bridge::task_call(app, state, job.account_id, "sendMessage", params, send_timeout_ms(job));
  if (!reply) return failed(reply.error().text);
  out.sent = true;
  out.result = json::dump(*reply);
  return out;
}

}  // namespace

RetryDecision decide_retry(std::int64_t attempts, std::string_view error, std::int64_t now,
                           const Draw& draw) {
  if (attempts >= kMaxAttemptsBeforeFinal) return {};
  for (auto phrase : kPermanentErrorPhrases) {
    if (error.find(phrase) != std::string_view::npos) return {};
  }
  // The page call itself ran out of time: the message may have gone, whatever held the page (a
  // script dialog too). A readiness wait that ended on a dialog sent nothing and is retried.
  if (error.starts_with(bridge::kNoReplyPrefix)) return {};
  return {true, now + draw(kRetryMinSecs, kRetryMaxSecs)};
}

bool has_template_markup(std::string_view text) {
  return text.find('{') != std::string_view::npos && text.find('}') != std::string_view::npos;
}

std::string image_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return "photo";
  return std::string(name);
}

std::string image_mime(std::string_view path) {
  const std::string name = image_name(path);
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "image/png";
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (equals_ascii_ci(ext, "jpg") || equals_ascii_ci(ext, "jpeg")) return "image/jpeg";
  if (equals_ascii_ci(ext, "gif")) return "image/gif";
  if (equals_ascii_ci(ext, "webp")) return "image/webp";
  if (equals_ascii_ci(ext, "bmp")) return "image/bmp";
  return "image/png";
}

Result<json::Value> load_job_images(const std::vector<std::string>& paths) {
  json::Value list = json::Value::array();
  std::uint64_t total = 0;
  for (const auto& path : paths) {
    // The size is checked before reading: what is left of the budget, never more.
    auto bytes = files::read_regular_file(path, kMaxImageBytes - total, kImagesTooLargeText);
    if (!bytes && bytes.error().text == kImagesTooLargeText) return tl::unexpected(bytes.error());
    if (!bytes) {
      // A file deleted or moved since the batch was made will not come back: said as add_jobs
      // says it, which makes the failure final.
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        return fail(fmt::format("Không tìm thấy ảnh: {}", path));
      }
      std::string_view why = bytes.error().text;
      if (why.starts_with(files::kReadFailed)) why.remove_prefix(files::kReadFailed.size());
      return fail(fmt::format("đọc ảnh {}: {}", path, why));
    }
    // The file may have changed since the batch was made: what is sent must still be an image.
    if (!files::image_type(*bytes)) return fail(files::not_an_image_text(path));
    total += bytes->size();
    list.push_back(
        {{"name", image_name(path)}, {"mime", image_mime(path)}, {"b64", base64(*bytes)}});
  }
  return list;
}

std::uint64_t send_timeout_ms(const records::Job& job) {
  return job.via_group_id ? kSendViaGroupTimeoutMs : kSendTimeoutMs;
}

void run_job(App& app, AppState& state, records::Job job, queue::WindowGuard guard) {
  const Attempt outcome = attempt(app, state, job);
  if (outcome.dropped) {
    logger()->info("job {} ({}) is no longer running, not sent", job.id, job.account_id);
    return;  // the guard frees the window
  }
  const std::int64_t now = timeutil::now_ts();
  RetryDecision decision;
  if (!outcome.sent)
    decision = decide_retry(job.attempts, outcome.error, now, &random::uniform_int);
  {
    auto conn = state.lock_db();
    const db::JobOutcome result =
        outcome.sent ? db::JobOutcome(db::JobSent{outcome.result, outcome.sent_text})
                     : db::JobOutcome(db::JobFailed{outcome.error});
    auto written = db::finish_job(conn, job.id, result, decision.retry, decision.run_at);
    if (!written) logger()->warn("finish job {}: {}", job.id, written.error().text);
  }
  if (outcome.sent) {
    logger()->info("job {} ({}) -> ok", job.id, job.account_id);
  } else if (decision.retry) {
    logger()->warn("job {} ({}) failed (attempt {}), retry in {}s: {}", job.id, job.account_id,
                   job.attempts + 1, decision.run_at - now, outcome.error);
  } else {
    logger()->warn("job {} ({}) failed for good: {}", job.id, job.account_id, outcome.error);
    scheduler::send_desktop_notification(app, "Torvane: gửi tin lỗi",
                                         job.target_name + ": " + outcome.error);
  }
  scheduler::notify_batch_finished(app, state, job);
  app.shell().emit("jobs-changed", json::Value());
  app.clock.sleep(std::chrono::milliseconds(random::uniform_int(kPauseMinMs, kPauseMaxMs)));
  { auto released = std::move(guard); }  // the window is free again, and reported so
}

}  // namespace torvane::runner
