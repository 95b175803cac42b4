// Contacts: an account's friends, groups and conversations as its Zalo page lists them, with the
// user's tags and exclusion marks, and the members of one group.
//
// A contact sync replaces every stored contact of the account with what the page's `contacts`
// method reports (exclusion marks survive for ids still listed; tags are never touched), stamps
// "contacts_synced:<id>" and then refreshes pins, unread counts and last-message times from the
// page's `threads` method. The page-driving functions run on worker threads and hold the account's
// window lock for their page calls; the list, tag and exclusion commands only touch the database.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/records.h"
#include "base/result.h"
#include "page/app_state.h"

namespace torvane::contacts {

inline constexpr std::string_view kSyncNote = "Đang đồng bộ danh bạ từ Zalo";
inline constexpr std::string_view kThreadsNote = "Đang đọc danh sách hội thoại";
inline constexpr std::string_view kMembersNote = "Đang đọc thành viên nhóm";
inline constexpr std::string_view kTagRuleText = "Tên nhãn phải từ 1 đến 40 ký tự";
// A page that is not signed in, or whose lists have not loaded, lists nothing; replacing the stored
// contacts with that would also drop the user's exclusion marks.
inline constexpr std::string_view kEmptyContactsText =
    "Zalo không trả về liên hệ nào (trang có thể chưa đăng nhập hoặc chưa tải xong). Danh bạ "
    "đã lưu được giữ nguyên.";

inline constexpr std::uint64_t kContactsTimeoutMs = 180'000;
inline constexpr std::uint64_t kThreadsTimeoutMs = 60'000;
inline constexpr std::uint64_t kMembersTimeoutMs = 1'800'000;
inline constexpr std::int64_t kMaxMembers = 5000;
inline constexpr std::chrono::milliseconds kAutoSyncDelay{5000};
inline constexpr std::size_t kMaxTagChars = 40;

// The key of the account's last successful sync (decimal Unix seconds); absent: never synced.
std::string synced_key(std::string_view account_id);

// A reported contact as a stored row: not pinned, no unread, no last message, not excluded, no
// tags.
records::Contact raw_contact_to_row(const std::string& account_id, const records::RawContact& raw);

// The `contacts-changed` payload of an automatic sync: {accountId, friends, groups, auto}, where
// friends counts the kind "friend" exactly and groups every other contact.
std::string contacts_changed_payload(const std::string& account_id,
                                     const std::vector<records::Contact>& contacts);

// ---- page-driving (worker threads only; never with the database lock held)

// Reads the account's contacts from its page and replaces the stored ones, then refreshes the
// conversation list (a failure there is only logged). Answers the stored contacts by name.
Result<std::vector<records::Contact>> sync_contacts_from_zalo(App& app, AppState& state,
                                                              const std::string& account_id);

// The first sync of a newly signed-in account: waits 5 s, syncs, logs the outcome and on success
// emits `contacts-changed`. Runs on the calling thread; the bridge spawns it.
void auto_sync_contacts(App& app, const std::string& account_id);

// Writes pins, unread counts and last-message times from the page's conversation list; answers the
// number of conversations listed. The caller holds the account's window lock.
Result<std::int64_t> refresh_threads_from_zalo(App& app, AppState& state,
                                               const std::string& account_id);

// `refresh_threads`: the refresh under the account's window lock, then the stored contacts as
// `list_contacts` answers them (the JSON text, written row by row).
Result<std::string> refresh_threads(App& app, AppState& state, const std::string& account_id);

// ---- database-only commands (any thread)

// The account's contacts by name; an absent kind lists every kind, "" lists none. The answer is
// the JSON text of the list, written row by row.
Result<std::string> list_contacts(AppState& state, const std::string& account_id,
                                  const std::optional<std::string>& kind);

// The tag trimmed of Unicode white space when it is 1 to 40 characters (Unicode scalar values)
// without U+001F; std::nullopt otherwise.
std::optional<std::string> normalize_tag(std::string_view tag);

// Adds the tag to (or removes it from) every id, in one transaction; answers the rows changed. An
// id needs no stored contact.
Result<std::int64_t> set_contacts_tag(AppState& state, const std::string& account_id,
                                      const std::vector<std::string>& ids, const std::string& tag,
                                      bool add);

// Sets the exclusion flag of every stored contact among `ids`, in one transaction; answers the rows
// matched (a row that already had the value counts).
Result<std::int64_t> set_contacts_excluded(AppState& state, const std::string& account_id,
                                           const std::vector<std::string>& ids, bool excluded);

// ---- group members

// The members that can be messaged one by one, in the page's order: a text uid, not the account
// itself, a non-empty name.
std::vector<records::GroupMember> keep_listed_members(std::vector<records::GroupMember> members);

// `list_group_members`: reads the group's members (with their user ids, at most 5000) through the
// account's page, once the page is signed in.
Result<std::vector<records::GroupMember>> list_group_members(App& app, AppState& state,
                                                             const std::string& account_id,
                                                             const std::string& group_id,
                                                             const std::string& group_name);

}  // namespace torvane::contacts
