// The dispatcher's argument reading on any arguments: a call is "<command>\n<JSON arguments>" for
// one of the commands below, sent as the interface sends it to an application on an in-memory
// database. Every answer, result or error text, must come back; nothing may crash.
//
// Only commands whose bodies stay inside the database are called: the others reach the network,
// files named by the caller, web views or the key file, which a fuzzer must not drive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/headless/test_app.h"
#include "store/db.h"

namespace {

constexpr std::string_view kCommands[] = {
    "list_accounts",
    "rename_account",
    "account_overview",
    "add_jobs",
    "list_jobs",
    "list_batches",
    "run_jobs_now",
    "cancel_job",
    "clear_jobs",
    "delete_jobs",
    "delete_job",
    "delete_batch",
    "retry_batch",
    "cancel_batch",
    "rename_batch",
    "scheduler_info",
    "list_templates",
    "save_template",
    "delete_template",
    "render_preview",
    "list_auto_replies",
    "save_auto_reply",
    "delete_auto_reply",
    "auto_reply_log",
    "list_thread_autoreply",
    "clear_thread_autoreply",
    "friend_list",
    "friend_settings",
    "friend_save_settings",
    "friend_preview_message",
    "friend_requeue",
    "friend_delete",
    "list_contacts",
    "set_contacts_tag",
    "set_contacts_excluded",
    "cancel_export",
};

bool allowed(std::string_view name) {
  for (auto known : kCommands) {
    if (known == name) return true;
  }
  return false;
}

torvane::platform::headless::HeadlessApp& app() {
  static auto* h = [] {
    auto conn = torvane::db::open_database(":memory:");
    if (!conn) std::abort();
    return new torvane::platform::headless::HeadlessApp({}, torvane::ConnPtr(conn->release()));
  }();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TORVANE_LOG", "off", 1);
  app();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string cmd(input.substr(0, newline));
  if (!allowed(cmd)) return 0;
  auto args = torvane::json::parse(input.substr(newline + 1));
  if (!args) return 0;
  auto& h = app();
  (void)h.call(cmd, std::move(*args));
  h.shell.clear_records();
  return 0;
}
