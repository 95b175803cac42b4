// Exports through an account's Zalo page: one conversation as an HTML page with its images, and the
// members of one group as a CSV file.
//
// Only one export runs at a time in the whole application (`AppState::export_running`); the cancel
// commands raise `AppState::export_cancel`, which the running export checks at fixed points. Both
// exports hold the account's window lock for their whole page work and write nothing to the
// database. Progress reaches the interface as the app event "export-progress".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/records.h"
#include "base/result.h"
#include "page/app_state.h"

namespace torvane::export_cmd {

inline constexpr std::string_view kBusyText = "Đang có một lượt xuất khác chạy, chờ xong đã";
inline constexpr std::string_view kWaitingNote =
    "Cửa sổ Zalo đang bận (gửi tin / tác vụ khác), xếp hàng chờ…";
inline constexpr std::string_view kConversationNote = "Đang xuất hội thoại";
inline constexpr std::string_view kConversationCancelText = "Đã huỷ xuất hội thoại";
inline constexpr std::string_view kMembersNote = "Đang xuất thành viên nhóm";
inline constexpr std::string_view kMembersCancelText = "Đã huỷ xuất thành viên";
inline constexpr std::string_view kNoMessagesText =
    "Hội thoại không có tin nhắn nào (hoặc chưa tải được)";
inline constexpr std::string_view kEmptyImageText = "dữ liệu ảnh rỗng";
inline constexpr std::string_view kImagesSkippedText = "không tải ảnh (tuỳ chọn)";
inline constexpr std::string_view kMembersHeader =
    "STT,Tên,User ID,Vai trò,Bạn bè,Ghi chú,Nhóm,Nhóm ID,Avatar";

inline constexpr std::int64_t kDefaultMaxMessages = 2000;
inline constexpr std::int64_t kMaxMessagesLimit = 50000;
inline constexpr std::size_t kMaxMembers = 5000;
inline constexpr std::uint64_t kExportTimeoutMs = 1'200'000;
inline constexpr std::uint64_t kFetchBlobTimeoutMs = 60'000;
inline constexpr std::uint64_t kGroupMembersTimeoutMs = 1'800'000;
inline constexpr std::uint64_t kCancelTaskTimeoutMs = 5'000;

// ---- the run frame

// Broadcasts "export-progress" {phase, done, total, note}; note none is null.
void emit_export_progress(App& app, std::string_view phase, std::uint64_t done, std::uint64_t total,
                          std::optional<std::string_view> note);
// Sends the waiting note when the account's window lock is held at this moment.
void notify_export_waiting(App& app, AppState& state, const std::string& account_id);

// Body of `cancel_members_export`: raises the cancel flag and asks the page to stop its long task
// (5 s); whatever the page answers is ignored.
void cancel_members_export(App& app, AppState& state, const std::string& account_id);

// ---- file names (`now` in Unix seconds; every name uses UTC+7)

// A display name as a file-name part: letters and digits (Unicode), blank, "-", "." and "_" kept,
// each run of other characters one "_", blanks, dots and underscores trimmed at both ends, at most
// 60 characters, "conversation" when nothing is left.
std::string sanitize_file_name(std::string_view name);
// The local time of names: "%Y-%m-%d_%H%M" at UTC+7.
std::string export_stamp(std::int64_t now);
// The file system's limit on one folder or file name, in bytes. Every name an export makes fits:
// the cleaned name is cut on a UTF-8 character boundary, the stamp and extension are kept.
inline constexpr std::size_t kMaxNameBytes = 255;
// An export folder while it is being written: it carries a temporary hidden name beside its final
// place until publish() renames it, so an export cut short (killed, a full disk, cancelled) never
// leaves a folder that looks finished. Unless published, it goes with everything in it when the
// object goes (a failure to remove it is logged).
class StagedFolder {
 public:
  // `final_path`(n) is the n-th name publish() tries.
  StagedFolder(std::filesystem::path path,
               std::function<std::filesystem::path(int copy)> final_path);
  StagedFolder(StagedFolder&& other) noexcept;
  StagedFolder(const StagedFolder&) = delete;
  StagedFolder& operator=(const StagedFolder&) = delete;
  StagedFolder& operator=(StagedFolder&&) = delete;
  ~StagedFolder();

  const std::filesystem::path& path() const { return m_path; }
  // Renames the folder to the first free final name (copy 1, 2, …), never replacing anything there,
  // and answers that path; the system's message on failure.
  Result<std::filesystem::path> publish();

 private:
  std::filesystem::path m_path;  // empty once published or moved from
  std::function<std::filesystem::path(int copy)> m_final_path;
  int m_lock = -1;  // holds the folder's lock while it is written (see remove_stale_parts)
};
// Temporary files and folders older than this, left in a folder by an export that ended without
// cleaning up (killed, or the machine stopped), are removed by the next export into that folder.
inline constexpr std::int64_t kStalePartSecs = 60;
// Removes from `folder` every temporary file and folder of an export that is no longer being
// written: names of the exports' own temporary pattern only, unchanged for kStalePartSecs, whose
// lock no export holds. Failures are logged and skipped.
void remove_stale_parts(const std::filesystem::path& folder);
// Removes the stale temporaries in `out_dir`, then creates a new folder
// `out_dir`/".<sanitized name>_<stamp>.part-<random>" with an empty "images" in it, locked until
// it is published or removed, to be published as "<sanitized name>_<stamp>". Every file written
// into it is to be on the disk before publish() renames it. The system's message on failure.
Result<StagedFolder> create_export_folder(const std::filesystem::path& out_dir,
                                          std::string_view name, std::int64_t now);
// The extension of an image by its content type (compared exactly); "bin" for any other.
std::string_view image_extension(const std::optional<std::string>& mime);
// Writes `bytes` in one piece, creating or replacing the file, and puts them on the disk; the
// system's message on failure, which removes what was written.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);
// Standard Base64 with canonical padding; std::nullopt for anything else.
std::optional<std::string> decode_base64(std::string_view text);

// ---- the conversation page

std::string escape_html(std::string_view text);
// "%d/%m/%Y %H:%M" at UTC+7; "??" when absent or out of the representable dates.
std::string format_export_time(std::optional<std::int64_t> ms);
// The page as text; `now_ms` is the export time shown in the summary line.
std::string conversation_html(const records::BridgeExport& conversation, std::int64_t now_ms);
// Writes the page (at the current time) in one piece, replacing any file.
Result<void> write_conversation_html(const std::filesystem::path& path,
                                     const records::BridgeExport& conversation);

// ---- the group-member file

// `folder`/"members_<sanitized group name>_<stamp>.csv"; copy n > 1 ends in " (n).csv".
std::filesystem::path members_csv_path(const std::filesystem::path& folder,
                                       std::string_view group_name, std::int64_t now, int copy = 1);
// The whole file: byte-order mark, header, one line per row, CR LF after every line. A cell that a
// spreadsheet would run as a formula is written with a leading apostrophe (text::mark_as_text).
std::string members_csv(std::string_view group_name, std::string_view group_id,
                        const std::vector<records::GroupMember>& rows);
// Writes the file at the first free `members_csv_path` of copy 1, 2, … in `folder`, never
// replacing anything, and answers its path; the system's message on failure. The file is written
// under a temporary hidden name and renamed when it is complete on the disk; a failed write leaves
// nothing. The stale temporaries in `folder` are removed first.
Result<std::filesystem::path> write_members_csv(const std::filesystem::path& folder,
                                                std::string_view group_name,
                                                std::string_view group_id,
                                                const std::vector<records::GroupMember>& rows,
                                                std::int64_t now);

// Friend name (exact text) to the ids of the stored friends of that name.
using FriendMap = std::map<std::string, std::vector<std::string>>;
// The account's stored friends by name; ids beginning with "h:" are left out.
FriendMap friend_map(const std::vector<records::Contact>& friends);

struct MemberRows {
  std::vector<records::GroupMember> rows;
  std::uint64_t id_only = 0;
};
// The page's members completed from what the account knows: a friend without id takes the id of
// the one stored friend of its name; ids the group keeps that no row carries become rows of their
// own, up to `max_rows` rows in all.
MemberRows complete_members(const records::BridgeMembers& reply, const FriendMap& friends,
                            std::size_t max_rows = kMaxMembers);

// ---- the commands (worker threads only)

struct ConversationArgs {
  std::string account_id;
  std::string target_id;
  std::string target_name;
  std::string out_dir;
  std::optional<std::int64_t> max_messages;  // none: 2000; clamped to 1..50000
  std::optional<bool> with_images;           // none: true
};

struct MembersArgs {
  std::string account_id;
  std::string target_id;
  std::string target_name;
  std::string out_dir;
  std::optional<bool> with_ids;  // none: true
};

// The command: one export at a time, then `export_conversation_html`.
Result<records::ConversationExportResult> export_conversation(App& app, AppState& state,
                                                              const ConversationArgs& args);
// The export itself, run by the caller that won `export_running`.
Result<records::ConversationExportResult> export_conversation_html(App& app, AppState& state,
                                                                   const ConversationArgs& args);
Result<records::MemberExportResult> export_members_csv(App& app, AppState& state,
                                                       const MembersArgs& args);

}  // namespace torvane::export_cmd
