#include "contacts/export_cmd.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "page/accounts.h"
#include "page/bridge.h"
#include "page/queue.h"
#include "platform/shell.h"
#include "store/db.h"
#include "store/store_accounts.h"
#include "store/store_contacts.h"

namespace torvane::export_cmd {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("export_cmd"); }

// Puts `export_running` back to false when the export that raised it ends, on every path.
class RunningFlag {
 public:
  explicit RunningFlag(AppState& state) : m_state(state) {}
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;
  ~RunningFlag() { m_state.export_running.store(false); }

 private:
  AppState& m_state;
};

// The folder named by `out_dir` after trimming; it must exist.
Result<fs::path> target_folder(const std::string& out_dir) {
  const std::string trimmed(text::trim(out_dir));
  std::error_code ec;
  if (trimmed.empty() || !fs::is_directory(trimmed, ec)) {
    return fail(fmt::format("Thư mục không tồn tại: {}", trimmed));
  }
  return fs::path(trimmed);
}

// Whether the account exists; a database failure as "db: {}". The caller holds the lock.
Result<bool> account_exists(sqlite3* db, const std::string& account_id) {
  auto account = db::select_account(db, account_id);
  if (!account) return fail(db::db_error_text(account.error()));
  return account->has_value();
}

struct HiddenTarget {
  bool hidden = false;
  std::optional<std::string> pin;  // a secret: never logged
};

// An "h:" id, or a stored contact marked hidden; a failed look-up counts as not hidden. The caller
// holds the lock.
HiddenTarget hidden_target(sqlite3* db, const std::string& account_id,
                           const std::string& target_id) {
  bool hidden = target_id.starts_with("h:");
  if (!hidden) {
    auto stored = db::select_contact_hidden(db, account_id, target_id);
    hidden = stored && *stored;
  }
  if (!hidden) return {};
  return {true, accounts::account_hidden_pin(db, account_id)};
}

json::Value optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// Frame steps 6 to 9: the waiting note, the window lock, the first cancel check, a ready page.
Result<queue::WindowGuard> take_window(App& app, AppState& state, const std::string& account_id,
                                       std::string_view note, std::string_view cancel_text) {
  notify_export_waiting(app, state, account_id);
  auto guard = queue::acquire_window(state, account_id, std::string(note));
  if (state.export_cancel.load()) return fail(std::string(cancel_text));
  if (auto ready = accounts::wait_ready(app, state, account_id); !ready) {
    return tl::unexpected(ready.error());
  }
  return guard;
}

// Fetches, decodes and writes one image; its `file` on success, its `error` otherwise.
void save_image(App& app, AppState& state, const std::string& account_id, const fs::path& folder,
                std::uint64_t number, const records::ExportMessage& message,
                records::ExportImage& image) {
  json::Value params = {
      {"url", optional_text(image.blob)}, {"msgId", message.msg_id}, {"idx", image.idx}};
  auto reply = bridge::task_call(app, state, account_id, "fetchBlob", params, kFetchBlobTimeoutMs);
  if (!reply) {
    image.error = reply.error().text;
    return;
  }
  std::optional<std::string> mime;
  std::string b64;
  if (reply->is_object()) {
    auto m = reply->find("mime");
    if (m != reply->end() && m->is_string()) mime = m->get<std::string>();
    auto b = reply->find("b64");
    if (b != reply->end() && b->is_string()) b64 = b->get<std::string>();
  }
  auto bytes = decode_base64(b64);
  if (!bytes || bytes->empty()) {
    image.error = std::string(kEmptyImageText);
    return;
  }
  const std::string name =
      fmt::format("images/{:04}_{}.{}", number,
                  text::first_chars(sanitize_file_name(message.msg_id), 16), image_extension(mime));
  if (auto written = write_file(folder / name, *bytes); !written) {
    image.error = fmt::format("ghi file: {}", written.error().text);
    return;
  }
  image.file = name;
}

}  // namespace

// ---------------------------------------------------------------- the run frame

void emit_export_progress(App& app, std::string_view phase, std::uint64_t done, std::uint64_t total,
                          std::optional<std::string_view> note) {
  json::Value payload = {{"phase", phase},
                         {"done", done},
                         {"total", total},
                         {"note", note ? json::Value(*note) : json::Value(nullptr)}};
  app.shell().emit("export-progress", payload);
}

void notify_export_waiting(App& app, AppState& state, const std::string& account_id) {
  if (queue::is_window_busy(state, account_id)) {
    emit_export_progress(app, "load", 0, 0, kWaitingNote);
  }
}

void cancel_members_export(App& app, AppState& state, const std::string& account_id) {
  state.export_cancel.store(true);
  auto answer = bridge::call(app, state, account_id, "cancelTask", nullptr, kCancelTaskTimeoutMs);
  if (!answer) logger()->debug("cancelTask {}: {}", account_id, answer.error().text);
}

// ---------------------------------------------------------------- conversation export

Result<records::ConversationExportResult> export_conversation(App& app, AppState& state,
                                                              const ConversationArgs& args) {
  if (state.export_running.exchange(true)) return fail(std::string(kBusyText));
  RunningFlag running(state);
  state.export_cancel.store(false);
  return export_conversation_html(app, state, args);
}

Result<records::ConversationExportResult> export_conversation_html(App& app, AppState& state,
                                                                   const ConversationArgs& args) {
  auto out_dir = target_folder(args.out_dir);
  if (!out_dir) return tl::unexpected(out_dir.error());
  const std::int64_t max_messages = std::clamp<std::int64_t>(
      args.max_messages.value_or(kDefaultMaxMessages), 1, kMaxMessagesLimit);
  const bool with_images = args.with_images.value_or(true);

  {
    auto db = state.lock_db();
    auto exists = account_exists(db, args.account_id);
    if (!exists) return tl::unexpected(exists.error());
    if (!*exists) return fail(std::string(accounts::kNoAccountText));
  }

  auto guard = take_window(app, state, args.account_id, kConversationNote, kConversationCancelText);
  if (!guard) return tl::unexpected(guard.error());

  HiddenTarget target;
  {
    auto db = state.lock_db();
    target = hidden_target(db, args.account_id, args.target_id);
  }

  emit_export_progress(app, "load", 0, 0, "Đang mở hội thoại và tải lịch sử…");
  json::Value params = {{"query", args.target_name},
                        {"targetId", args.target_id},
                        {"hidden", target.hidden},
                        {"hiddenPin", optional_text(target.pin)},
                        {"maxMessages", max_messages}};
  auto reply = bridge::task_call(app, state, args.account_id, "exportConversation", params,
                                 kExportTimeoutMs);
  if (!reply) return tl::unexpected(reply.error());
  auto read = records::read_bridge_export(*reply);
  if (!read) return fail(fmt::format("đọc dữ liệu hội thoại: {}", read.error()));
  records::BridgeExport conversation = std::move(*read);
  if (conversation.messages.empty()) return fail(std::string(kNoMessagesText));

  // Written under a temporary name; whatever ends the export early takes the folder with it.
  auto staged = create_export_folder(*out_dir, args.target_name, timeutil::now_ts());
  if (!staged) return fail(fmt::format("tạo thư mục: {}", staged.error().text));

  // Only what this export saved is linked from the page; whatever the page put into these fields
  // is dropped.
  for (auto& m : conversation.messages) {
    for (auto& img : m.images) {
      img.file.reset();
      img.error.reset();
    }
  }

  std::uint64_t total = 0;
  std::uint64_t handled = 0;
  std::uint64_t failed = 0;
  if (with_images) {
    for (const auto& m : conversation.messages) total += m.images.size();
    emit_export_progress(app, "images", 0, total, std::nullopt);
    std::uint64_t number = 0;
    for (auto& m : conversation.messages) {
      for (auto& img : m.images) {
        if (state.export_cancel.load()) return fail(std::string(kConversationCancelText));
        ++number;
        save_image(app, state, args.account_id, staged->path(), number, m, img);
        if (!img.file) ++failed;
        ++handled;
        emit_export_progress(app, "images", handled, total, std::nullopt);
      }
    }
  } else {
    for (auto& m : conversation.messages) {
      for (auto& img : m.images) img.error = std::string(kImagesSkippedText);
    }
  }

  emit_export_progress(app, "write", handled, total, "Đang ghi file…");
  if (auto written = write_conversation_html(staged->path() / "conversation.html", conversation);
      !written) {
    return fail(fmt::format("ghi html: {}", written.error().text));
  }
  auto folder = staged->publish();
  if (!folder) return fail(fmt::format("tạo thư mục: {}", folder.error().text));
  const fs::path html = *folder / "conversation.html";
  emit_export_progress(app, "done", handled, total, std::nullopt);

  records::ConversationExportResult result;
  result.dir = folder->string();
  result.html = html.string();
  result.messages = conversation.messages.size();
  result.images = handled > failed ? handled - failed : 0;
  result.failed_images = failed;
  result.first_ts = conversation.messages.front().ts;
  result.last_ts = conversation.messages.back().ts;
  return result;
}

// ---------------------------------------------------------------- group-member export

Result<records::MemberExportResult> export_members_csv(App& app, AppState& state,
                                                       const MembersArgs& args) {
  if (state.export_running.exchange(true)) return fail(std::string(kBusyText));
  RunningFlag running(state);
  state.export_cancel.store(false);

  auto out_dir = target_folder(args.out_dir);
  if (!out_dir) return tl::unexpected(out_dir.error());

  bool exists = false;
  HiddenTarget target;
  FriendMap friends;
  {
    auto db = state.lock_db();
    auto found = account_exists(db, args.account_id);
    if (!found) return tl::unexpected(found.error());
    exists = *found;
    target = hidden_target(db, args.account_id, args.target_id);
    auto stored = db::select_contacts(db, args.account_id, std::string("friend"));
    if (!stored) return fail(db::db_error_text(stored.error()));
    friends = friend_map(*stored);
  }
  if (!exists) return fail(std::string(accounts::kNoAccountText));

  auto guard = take_window(app, state, args.account_id, kMembersNote, kMembersCancelText);
  if (!guard) return tl::unexpected(guard.error());

  const bool with_ids = args.with_ids.value_or(true);
  json::Value params = {{"query", args.target_name}, {"targetId", args.target_id},
                        {"hidden", target.hidden},   {"hiddenPin", optional_text(target.pin)},
                        {"withIds", with_ids},       {"maxMembers", kMaxMembers}};
  auto reply = bridge::task_call(app, state, args.account_id, "groupMembers", params,
                                 kGroupMembersTimeoutMs);
  if (!reply) return tl::unexpected(reply.error());
  auto read = records::read_bridge_members(*reply);
  if (!read) return fail(fmt::format("đọc danh sách thành viên: {}", read.error()));
  if (state.export_cancel.load()) return fail(std::string(kMembersCancelText));

  MemberRows completed = complete_members(*read, friends);
  const std::string group_id =
      read->group_id && !read->group_id->empty() ? *read->group_id : args.target_id;
  auto written =
      write_members_csv(*out_dir, args.target_name, group_id, completed.rows, timeutil::now_ts());
  if (!written) return fail(fmt::format("ghi csv: {}", written.error().text));
  const fs::path& path = *written;

  records::MemberExportResult result;
  result.dir = out_dir->string();
  result.csv = path.string();
  result.members = completed.rows.size();
  result.with_ids = static_cast<std::uint64_t>(
      std::count_if(completed.rows.begin(), completed.rows.end(),
                    [](const records::GroupMember& m) { return m.uid && !m.uid->empty(); }));
  result.id_only = completed.id_only;
  result.total = read->total;
  result.restricted = read->restricted;
  return result;
}

}  // namespace torvane::export_cmd
