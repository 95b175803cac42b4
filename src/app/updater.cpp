#include "app/updater.h"

#include <cstdint>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/app_config.h"
#include "base/codec.h"
#include "base/log.h"
#include "platform/shell.h"

namespace torvane::updater {
namespace {

constexpr std::chrono::seconds kFirstCheckDelay{20};
constexpr std::chrono::seconds kCheckPeriod{86400};
// The interface is told of a download's progress at most this often; the last count always.
constexpr std::chrono::milliseconds kProgressInterval{250};

auto logger() { return log::get("updater"); }

void emit_available(App& app, const records::UpdateInfo& info) {
  try {
    app.shell().emit_text("update-available", codec::encode(info));
  } catch (const std::exception&) {
    // an emit failure is dropped
  }
}

}  // namespace

ServiceFactory default_factory() {
  return [] {
    const auto& config = app_config::built_in();
    return make_http_service(config.updater, config.version);
  };
}

Result<std::optional<Update>> check_for_update(const ServiceFactory& factory) {
  auto failed = [](std::string text) {
    logger()->warn("{}", text);
    return fail(std::move(text));
  };
  auto service = factory();
  if (!service) return failed(service.error().text);
  auto found = (*service)->check();
  if (found) return found;
  const std::string& text = found.error().text;
  if (text.find(kNoManifestPhrase) != std::string::npos) {
    return failed(std::string(kNoManifestText));
  }
  return failed(fmt::format("Kiểm tra bản mới thất bại: {}", text));
}

std::string format_release_date(const ReleaseDate& d) {
  std::string fraction = fmt::format("{:09}", d.nanos);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  const int offset = d.offset_seconds < 0 ? -d.offset_seconds : d.offset_seconds;
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", d.year, d.month,
                     d.day, d.hour, d.minute, d.second, fraction, d.offset_seconds < 0 ? '-' : '+',
                     offset / 3600, offset / 60 % 60, offset % 60);
}

records::UpdateInfo update_info(const Update& update, std::string_view running_version) {
  records::UpdateInfo info;
  info.version = update.version;
  auto current = parse_version(running_version);
  info.current = current ? version_text(*current) : std::string(running_version);
  info.notes = update.notes;
  if (update.date) info.date = format_release_date(*update.date);
  return info;
}

Result<std::optional<records::UpdateInfo>> check_update(App& app, const ServiceFactory& factory,
                                                        std::string_view running_version) {
  auto found = check_for_update(factory);
  if (!found) return tl::unexpected(found.error());
  if (!*found) return std::optional<records::UpdateInfo>();
  auto info = update_info(**found, running_version);
  emit_available(app, info);
  return std::optional<records::UpdateInfo>(std::move(info));
}

Result<void> install_update(App& app, const ServiceFactory& factory) {
  auto found = check_for_update(factory);
  if (!found) return tl::unexpected(found.error());
  if (!*found) return fail(std::string(kNoUpdateText));
  auto service = factory();
  if (!service) return fail(fmt::format("cài bản mới: {}", service.error().text));
  using Clock = std::chrono::steady_clock;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> announced;
  std::optional<Clock::time_point> sent_at;
  bool unsent = false;
  auto send = [&] {
    json::Value payload = json::Value::object();
    payload["downloaded"] = downloaded;
    payload["total"] = announced ? json::Value(*announced) : json::Value(nullptr);
    try {
      app.shell().emit("update-progress", payload);
    } catch (const std::exception&) {
      // an emit failure is dropped
    }
    sent_at = Clock::now();
    unsent = false;
  };
  auto on_chunk = [&](std::uint64_t length, std::optional<std::uint64_t> total) {
    downloaded += length;
    announced = total;
    unsent = true;
    if (!sent_at || Clock::now() - *sent_at >= kProgressInterval) send();
  };
  auto on_done = [&] {
    if (unsent) send();
  };
  auto installed = (*service)->download_and_install(**found, on_chunk, on_done);
  if (!installed) return fail(fmt::format("cài bản mới: {}", installed.error().text));
  logger()->info("update {} installed; restarting", (*found)->version);
  app.shell().restart();
  return {};
}

void update_check_task(App& app, const ServiceFactory& factory, std::string_view running_version,
                       const Sleep& sleep) {
  sleep(kFirstCheckDelay);
  // Without a usable configuration (a build without an update key) no later check could work.
  if (auto service = factory(); !service) {
    logger()->info("no update checks: {}", service.error().text);
    return;
  }
  while (true) {
    // A failure is logged by check_for_update.
    auto found = check_for_update(factory);
    if (found && !*found) {
      logger()->info("no update");
    } else if (found) {
      logger()->info("update available: {}", (*found)->version);
      emit_available(app, update_info(**found, running_version));
    }
    sleep(kCheckPeriod);
  }
}

void spawn_update_check(App& app) {
  const auto started = std::chrono::system_clock::now();
  std::thread([&app, started] {
    // Downloads of an earlier run that ended half way.
    std::error_code ec;
    const auto tmp = std::filesystem::temp_directory_path(ec);
    if (!ec) {
      if (const int removed = remove_stale_downloads(tmp, started); removed > 0) {
        logger()->info("removed {} unfinished update download(s)", removed);
      }
    }
    update_check_task(app, default_factory(), app_config::built_in().version,
                      [](std::chrono::seconds s) { std::this_thread::sleep_for(s); });
  }).detach();
}

}  // namespace torvane::updater
