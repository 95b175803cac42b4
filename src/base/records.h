// Every record the core exchanges with the interface and with the bridge script, each with its
// JSON form declared once (see codec.h). Field order is the JSON order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/codec.h"
#include "base/json.h"

namespace torvane::records {

using codec::defaulted;
using codec::field;
using codec::flat;
using codec::optional;
using codec::trailing;
using OptText = std::optional<std::string>;
using OptInt = std::optional<std::int64_t>;
using OptValue = std::optional<json::Value>;
using OptCompact = std::optional<json::Compact>;
using Texts = std::vector<std::string>;

// {name} and {me} are placeholders kept as plain text: this header only stores them, and the code
// that uses the greeting has to fill them in. The view points at a string literal, so it stays
// valid for the whole run.
inline constexpr std::string_view kDefaultPhoneGreeting =
    "Xin chào {name}, mình là {me}. Mình tìm thấy bạn qua số điện thoại. Kết bạn với mình nhé!";

// ------------------------------------------------------------------ sent to the interface

struct Account {
  std::string id;
  std::string name;
  // An absent value and an empty text are different states here. zalo_name can be absent, while
  // name is a plain string and can at most be empty.
  OptText zalo_name;
  std::string status;
  std::int64_t created_at = 0;
  OptInt last_seen;
  OptText avatar;
  // The record's name as a constant of its own, not tied to the C++ type name: FriendSettings, for
  // example, gives "Settings" here.
  static constexpr std::string_view kName = "Account";
  // Pairs each JSON key with a pointer to the member that holds it. No object is involved, so the
  // table can be built at compile time and one declaration serves both directions. The key is
  // separate from the member name: renaming created_at leaves the JSON alone, while changing
  // "createdAt" breaks the other side. A new member stays out of the JSON until it is listed here.
  static constexpr auto fields() {
    return std::tuple{field("id", &Account::id),
                      field("name", &Account::name),
                      optional("zaloName", &Account::zalo_name),
                      field("status", &Account::status),
                      field("createdAt", &Account::created_at),
                      optional("lastSeen", &Account::last_seen),
                      optional("avatar", &Account::avatar)};
  }
};

// Counters start at 0 but the two times start absent, so a fresh object does not claim a send or a
// next run at time 0. AccountOverview writes these keys beside its own, so a key added here must
// differ from dailyCap, syncedAt, quietNow and paused.
struct AccountStats {
  std::int64_t sent_today = 0;
  std::int64_t pending = 0;
  std::int64_t running = 0;
  std::int64_t done_total = 0;
  // No time window is applied here; the code that fills the record has to count over the right
  // span. The key keeps a small d: failed7d.
  std::int64_t failed_7d = 0;
  OptInt last_sent_at;
  OptInt next_run_at;
  std::int64_t batches_active = 0;
  std::int64_t friends = 0;
  std::int64_t groups = 0;
  std::int64_t unread = 0;
  std::int64_t pinned = 0;
  static constexpr std::string_view kName = "AccountStats";
  static constexpr auto fields() {
    return std::tuple{field("sentToday", &AccountStats::sent_today),
                      field("pending", &AccountStats::pending),
                      field("running", &AccountStats::running),
                      field("doneTotal", &AccountStats::done_total),
                      field("failed7d", &AccountStats::failed_7d),
                      optional("lastSentAt", &AccountStats::last_sent_at),
                      optional("nextRunAt", &AccountStats::next_run_at),
                      field("batchesActive", &AccountStats::batches_active),
                      field("friends", &AccountStats::friends),
                      field("groups", &AccountStats::groups),
                      field("unread", &AccountStats::unread),
                      field("pinned", &AccountStats::pinned)};
  }
};

// Written only: the stats come flat at the head of the object.
struct AccountOverview {
  // Held as a member rather than as a base class, because flat takes a pointer to a member. With
  // sent_today 3 and daily_cap 50 the object has sentToday 3 and dailyCap 50 side by side, with no
  // nested "stats" object.
  AccountStats stats;
  std::int64_t daily_cap = 0;
  OptInt synced_at;
  bool quiet_now = false;
  bool paused = false;
  static constexpr std::string_view kName = "AccountOverview";
  static constexpr auto fields() {
    // flat is given no key, unlike the other entries, since the inner record brings its own. Its
    // place in the tuple matters: moved to the end, sentToday to pinned would come after paused.
    return std::tuple{flat(&AccountOverview::stats), field("dailyCap", &AccountOverview::daily_cap),
                      optional("syncedAt", &AccountOverview::synced_at),
                      field("quietNow", &AccountOverview::quiet_now),
                      field("paused", &AccountOverview::paused)};
  }
};

// Has the keys of RawContact together with the pinned, unread and lastMsgAt of RawThread, so one
// object describes both the contact and its conversation. accountId, excluded and tags occur in
// neither of those two page records and have to come from elsewhere.
struct Contact {
  std::string account_id;
  std::string id;
  std::string kind;
  std::string name;
  OptText avatar;
  OptText source;
  bool hidden = false;
  OptCompact raw;  // the stored JSON text, passed on as it is
  bool pinned = false;
  std::int64_t unread = 0;
  OptInt last_msg_at;
  bool excluded = false;
  // A plain list, not an optional one: a contact without tags holds an empty list, so users of the
  // record need no separate test for absence.
  Texts tags;
  static constexpr std::string_view kName = "Contact";
  static constexpr auto fields() {
    return std::tuple{field("accountId", &Contact::account_id),
                      field("id", &Contact::id),
                      field("kind", &Contact::kind),
                      field("name", &Contact::name),
                      optional("avatar", &Contact::avatar),
                      optional("source", &Contact::source),
                      field("hidden", &Contact::hidden),
                      optional("raw", &Contact::raw),
                      field("pinned", &Contact::pinned),
                      field("unread", &Contact::unread),
                      optional("lastMsgAt", &Contact::last_msg_at),
                      field("excluded", &Contact::excluded),
                      field("tags", &Contact::tags)};
  }
};

// keywords is one text, not a list, and match_mode and scope are free strings. The record neither
// splits nor checks them, so the code that applies a rule must cope with a value it does not know.
struct AutoReplyRule {
  std::string id;
  std::string account_id;
  std::string keywords;
  std::string match_mode;
  std::string scope;
  std::string reply;
  std::int64_t cooldown_secs = 0;
  bool enabled = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  static constexpr std::string_view kName = "AutoReplyRule";
  static constexpr auto fields() {
    return std::tuple{field("id", &AutoReplyRule::id),
                      field("accountId", &AutoReplyRule::account_id),
                      field("keywords", &AutoReplyRule::keywords),
                      field("matchMode", &AutoReplyRule::match_mode),
                      field("scope", &AutoReplyRule::scope),
                      field("reply", &AutoReplyRule::reply),
                      field("cooldownSecs", &AutoReplyRule::cooldown_secs),
                      field("enabled", &AutoReplyRule::enabled),
                      field("createdAt", &AutoReplyRule::created_at),
                      field("updatedAt", &AutoReplyRule::updated_at)};
  }
};

// Copies the target's name and both texts beside the ids, so an entry can be shown without looking
// up the target or the rule, and it does not change when they do. The id is an integer here,
// unlike the text ids of AutoReplyRule, Job or Template.
struct AutoReplyLogEntry {
  std::int64_t id = 0;
  std::string account_id;
  std::string target_id;
  std::string target_name;
  std::string rule_id;
  std::string incoming;
  std::string reply;
  OptText error;
  std::int64_t at = 0;
  static constexpr std::string_view kName = "AutoReplyLogEntry";
  static constexpr auto fields() {
    return std::tuple{field("id", &AutoReplyLogEntry::id),
                      field("accountId", &AutoReplyLogEntry::account_id),
                      field("targetId", &AutoReplyLogEntry::target_id),
                      field("targetName", &AutoReplyLogEntry::target_name),
                      field("ruleId", &AutoReplyLogEntry::rule_id),
                      field("incoming", &AutoReplyLogEntry::incoming),
                      field("reply", &AutoReplyLogEntry::reply),
                      optional("error", &AutoReplyLogEntry::error),
                      field("at", &AutoReplyLogEntry::at)};
  }
};

// via_group_id, via_group_name and phone have the same keys and types as in NewJobTarget, so they
// can be copied across one by one. Nothing in the record ties the three together: a group id
// without a group name can be represented, and users must allow for it.
struct Job {
  std::string id;
  std::string account_id;
  std::string target_id;
  std::string target_name;
  std::string text;
  std::int64_t run_at = 0;
  std::string status;
  OptText result;
  // Kept apart from text, so the job's own text and the text that went out can both be reported
  // when they differ. Absent is not the same as empty here.
  OptText sent_text;
  OptText error;
  std::int64_t attempts = 0;
  std::int64_t created_at = 0;
  Texts images;
  bool split_images = false;
  OptText batch_id;
  // Optional, while run_at and created_at are plain integers that start at 0. A job with no send
  // time therefore says so by absence, and 0 needs no special meaning.
  OptInt sent_at;
  OptText via_group_id;
  OptText via_group_name;
  OptText phone;
  static constexpr std::string_view kName = "Job";
  static constexpr auto fields() {
    return std::tuple{field("id", &Job::id),
                      field("accountId", &Job::account_id),
                      field("targetId", &Job::target_id),
                      field("targetName", &Job::target_name),
                      field("text", &Job::text),
                      field("runAt", &Job::run_at),
                      field("status", &Job::status),
                      optional("result", &Job::result),
                      optional("sentText", &Job::sent_text),
                      optional("error", &Job::error),
                      field("attempts", &Job::attempts),
                      field("createdAt", &Job::created_at),
                      field("images", &Job::images),
                      field("splitImages", &Job::split_images),
                      optional("batchId", &Job::batch_id),
                      optional("sentAt", &Job::sent_at),
                      optional("viaGroupId", &Job::via_group_id),
                      optional("viaGroupName", &Job::via_group_name),
                      optional("phone", &Job::phone)};
  }
};

// The counters are stored, not computed. For a batch of 10 with 6 pending, 1 running, 2 done, 1
// failed and 0 cancelled, the code that fills the record sets all six numbers, and nothing here
// notices when total differs from the sum of the other five.
struct BatchSummary {
  std::string id;
  std::string account_id;
  std::string name;
  std::int64_t created_at = 0;
  std::int64_t total = 0;
  std::int64_t pending = 0;
  std::int64_t running = 0;
  std::int64_t done = 0;
  std::int64_t failed = 0;
  std::int64_t cancelled = 0;
  OptInt next_run_at;
  static constexpr std::string_view kName = "BatchSummary";
  static constexpr auto fields() {
    return std::tuple{field("id", &BatchSummary::id),
                      field("accountId", &BatchSummary::account_id),
                      field("name", &BatchSummary::name),
                      field("createdAt", &BatchSummary::created_at),
                      field("total", &BatchSummary::total),
                      field("pending", &BatchSummary::pending),
                      field("running", &BatchSummary::running),
                      field("done", &BatchSummary::done),
                      field("failed", &BatchSummary::failed),
                      field("cancelled", &BatchSummary::cancelled),
                      optional("nextRunAt", &BatchSummary::next_run_at)};
  }
};

// text, images and split_images match the members of Job in name and type, so a template's content
// can be copied into a job without conversion. A change of type in one of the two records breaks
// that.
struct Template {
  std::string id;
  std::string account_id;
  std::string name;
  std::string text;
  Texts images;
  bool split_images = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  static constexpr std::string_view kName = "Template";
  static constexpr auto fields() {
    return std::tuple{field("id", &Template::id),
                      field("accountId", &Template::account_id),
                      field("name", &Template::name),
                      field("text", &Template::text),
                      field("images", &Template::images),
                      field("splitImages", &Template::split_images),
                      field("createdAt", &Template::created_at),
                      field("updatedAt", &Template::updated_at)};
  }
};

// status and the optional times are independent members: the record does not stop a status from
// disagreeing with sent_at or recalled_at, so the code that changes one must change the others.
// phone can be absent, whereas group_id and group_name are plain strings and can only be empty
// when there is no group.
struct FriendRequest {
  std::string id;
  std::string account_id;
  std::string uid;
  std::string name;
  std::string group_id;
  std::string group_name;
  std::string status;
  OptText message;
  OptText error;
  std::int64_t created_at = 0;
  OptInt sent_at;
  OptInt recalled_at;
  std::int64_t updated_at = 0;
  OptText phone;
  static constexpr std::string_view kName = "FriendRequest";
  static constexpr auto fields() {
    return std::tuple{field("id", &FriendRequest::id),
                      field("accountId", &FriendRequest::account_id),
                      field("uid", &FriendRequest::uid),
                      field("name", &FriendRequest::name),
                      field("groupId", &FriendRequest::group_id),
                      field("groupName", &FriendRequest::group_name),
                      field("status", &FriendRequest::status),
                      optional("message", &FriendRequest::message),
                      optional("error", &FriendRequest::error),
                      field("createdAt", &FriendRequest::created_at),
                      optional("sentAt", &FriendRequest::sent_at),
                      optional("recalledAt", &FriendRequest::recalled_at),
                      field("updatedAt", &FriendRequest::updated_at),
                      optional("phone", &FriendRequest::phone)};
  }
};

// The group's id and name travel with each entry, so one list can mix members of several groups.
// uid is a plain string here, while GroupMember allows it to be absent; code that turns a
// GroupMember into this record has to decide what to do without one.
struct MemberTarget {
  std::string uid;
  std::string name;
  std::string group_id;
  std::string group_name;
  bool is_friend = false;
  static constexpr std::string_view kName = "MemberTarget";
  static constexpr auto fields() {
    return std::tuple{field("uid", &MemberTarget::uid), field("name", &MemberTarget::name),
                      field("groupId", &MemberTarget::group_id),
                      field("groupName", &MemberTarget::group_name),
                      field("isFriend", &MemberTarget::is_friend)};
  }
};

// version and current are passed on as text and not compared here. As plain text, "1.10.0" sorts
// before "1.9.0", so an order between versions needs a comparison by number. date is text too,
// unlike the integer createdAt or sentAt of other records.
struct UpdateInfo {
  std::string version;
  std::string current;
  OptText notes;
  OptText date;
  static constexpr std::string_view kName = "UpdateInfo";
  static constexpr auto fields() {
    return std::tuple{field("version", &UpdateInfo::version),
                      field("current", &UpdateInfo::current), optional("notes", &UpdateInfo::notes),
                      optional("date", &UpdateInfo::date)};
  }
};

// Five separate counters with no total. Ten entries might give 6 added, 2 already listed, 1
// already a friend, 0 for me and 1 invalid; they add up to 10 only if the importing code counts
// each entry once. me is a count here, not the flag that GroupMember has under that name.
struct FriendImportResult {
  std::uint64_t added = 0;
  std::uint64_t already_listed = 0;
  std::uint64_t already_friends = 0;
  std::uint64_t me = 0;
  std::uint64_t invalid = 0;
  std::string group_name;
  static constexpr std::string_view kName = "FriendImportResult";
  static constexpr auto fields() {
    return std::tuple{field("added", &FriendImportResult::added),
                      field("alreadyListed", &FriendImportResult::already_listed),
                      field("alreadyFriends", &FriendImportResult::already_friends),
                      field("me", &FriendImportResult::me),
                      field("invalid", &FriendImportResult::invalid),
                      field("groupName", &FriendImportResult::group_name)};
  }
};

// recalled is a number of its own and is not taken from the length of names, so the code that
// fills the record has to keep the two in agreement where it wants that.
struct RecallAllResult {
  std::uint64_t recalled = 0;
  Texts names;
  bool empty_after = false;
  static constexpr std::string_view kName = "RecallAllResult";
  static constexpr auto fields() {
    return std::tuple{field("recalled", &RecallAllResult::recalled),
                      field("names", &RecallAllResult::names),
                      field("emptyAfter", &RecallAllResult::empty_after)};
  }
};

// The friend-request sender settings of one account ("Settings" on the wire).
struct FriendSettings {
  bool enabled = false;
  bool auto_recall = false;
  std::int64_t per_day = 0;
  std::int64_t gap_secs = 0;
  std::int64_t recall_days = 0;
  std::string message;
  // Starts empty in an object built in code. The greeting comes in only through the default
  // function named in fields(), so code that constructs FriendSettings itself and wants the
  // greeting must call default_phone_message.
  std::string phone_message;
  // A function rather than a constant: the table in fields() can hold its address at compile time,
  // and each call builds a fresh std::string from the view.
  static std::string default_phone_message() { return std::string(kDefaultPhoneGreeting); }
  static constexpr std::string_view kName = "Settings";
  static constexpr auto fields() {
    return std::tuple{field("enabled", &FriendSettings::enabled),
                      field("autoRecall", &FriendSettings::auto_recall),
                      field("perDay", &FriendSettings::per_day),
                      field("gapSecs", &FriendSettings::gap_secs),
                      field("recallDays", &FriendSettings::recall_days),
                      field("message", &FriendSettings::message),
                      defaulted("phoneMessage", &FriendSettings::phone_message,
                                &FriendSettings::default_phone_message)};
  }
};

// Written only: the settings flat, then the figure the daily cap reads today (`sentToday`).
struct FriendSettingsAnswer {
  // Uses the same field list that read_friend_settings reads, so a setting added to FriendSettings
  // appears in this answer without an edit here. Such a setting must not take the key sentToday,
  // which this record already writes in the same object.
  FriendSettings settings;
  std::int64_t sent_today = 0;
  static constexpr std::string_view kName = "FriendSettingsAnswer";
  static constexpr auto fields() {
    return std::tuple{flat(&FriendSettingsAnswer::settings),
                      field("sentToday", &FriendSettingsAnswer::sent_today)};
  }
};

// capped and phone_capped are set by the code that fills the record, not worked out from the
// figures beside them. A fresh object shows 0 sent of a cap of 0 with capped false, so do not
// expect the flag to follow when sent_today or daily_cap is changed.
struct SchedulerInfo {
  std::string account_id;
  bool paused = false;
  bool quiet_now = false;
  bool quiet_enabled = false;
  // The bounds of the quiet period are plain strings. Their form is not checked here, so the code
  // that interprets them has to deal with empty or malformed text.
  std::string quiet_from;
  std::string quiet_to;
  std::int64_t daily_cap = 0;
  std::int64_t sent_today = 0;
  bool capped = false;
  std::int64_t phone_daily_cap = 0;
  std::int64_t phone_sent_today = 0;
  bool phone_capped = false;
  static constexpr std::string_view kName = "SchedulerInfo";
  static constexpr auto fields() {
    return std::tuple{field("accountId", &SchedulerInfo::account_id),
                      field("paused", &SchedulerInfo::paused),
                      field("quietNow", &SchedulerInfo::quiet_now),
                      field("quietEnabled", &SchedulerInfo::quiet_enabled),
                      field("quietFrom", &SchedulerInfo::quiet_from),
                      field("quietTo", &SchedulerInfo::quiet_to),
                      field("dailyCap", &SchedulerInfo::daily_cap),
                      field("sentToday", &SchedulerInfo::sent_today),
                      field("capped", &SchedulerInfo::capped),
                      field("phoneDailyCap", &SchedulerInfo::phone_daily_cap),
                      field("phoneSentToday", &SchedulerInfo::phone_sent_today),
                      field("phoneCapped", &SchedulerInfo::phone_capped)};
  }
};

// The initial values apply to an object built in code. No default function is given for these four
// keys, unlike phoneDailyCap in AccountSettings, so changing an initializer does not change any
// fallback declared to the codec.
struct AppSettings {
  bool notifications = true;
  bool prevent_sleep = true;
  bool close_to_tray = true;
  bool autostart = false;
  static constexpr std::string_view kName = "AppSettings";
  static constexpr auto fields() {
    return std::tuple{field("notifications", &AppSettings::notifications),
                      field("preventSleep", &AppSettings::prevent_sleep),
                      field("closeToTray", &AppSettings::close_to_tray),
                      field("autostart", &AppSettings::autostart)};
  }
};

// Holds what can be set for an account, while SchedulerInfo reports the state for the day. The
// quiet period and the two caps have the same keys in both, but the pause does not: it is
// schedulerPaused here and paused there.
struct AccountSettings {
  bool scheduler_paused = false;
  bool quiet_enabled = false;
  std::string quiet_from;
  std::string quiet_to;
  std::int64_t daily_cap = 0;
  std::int64_t phone_daily_cap = 20;
  std::string hidden_pin;  // clear text in this record only; stored protected
  bool auto_reply_enabled = false;
  // A PIN is stored but cannot be opened with this user's key (it reads as ""). Not one of the
  // record's fields: settings::encode_account_settings adds it to the answers.
  bool hidden_pin_unreadable = false;
  // Repeats the 20 of the member's initializer. The initializer serves an object built in code,
  // this function the codec's fallback for phoneDailyCap; change both together, or the two ways of
  // getting a default record give different caps.
  static std::int64_t default_phone_daily_cap() { return 20; }
  static constexpr std::string_view kName = "AccountSettings";
  // hidden_pin_unreadable is left out of the table, so reading JSON cannot set it: a record that
  // was just read has the initial false, whatever the JSON holds.
  static constexpr auto fields() {
    return std::tuple{field("schedulerPaused", &AccountSettings::scheduler_paused),
                      field("quietEnabled", &AccountSettings::quiet_enabled),
                      field("quietFrom", &AccountSettings::quiet_from),
                      field("quietTo", &AccountSettings::quiet_to),
                      field("dailyCap", &AccountSettings::daily_cap),
                      defaulted("phoneDailyCap", &AccountSettings::phone_daily_cap,
                                &AccountSettings::default_phone_daily_cap),
                      field("hiddenPin", &AccountSettings::hidden_pin),
                      field("autoReplyEnabled", &AccountSettings::auto_reply_enabled)};
  }
};

// The counts start at 0, but the first and last times can be absent, so an export with no times to
// report need not pass off 0 as a date. images and failed_images are separate counters; the record
// does not say whether one includes the other.
struct ConversationExportResult {
  std::string dir;
  std::string html;
  std::uint64_t messages = 0;
  std::uint64_t images = 0;
  std::uint64_t failed_images = 0;
  OptInt first_ts;
  OptInt last_ts;
  static constexpr std::string_view kName = "ConversationExportResult";
  static constexpr auto fields() {
    return std::tuple{field("dir", &ConversationExportResult::dir),
                      field("html", &ConversationExportResult::html),
                      field("messages", &ConversationExportResult::messages),
                      field("images", &ConversationExportResult::images),
                      field("failedImages", &ConversationExportResult::failed_images),
                      optional("firstTs", &ConversationExportResult::first_ts),
                      optional("lastTs", &ConversationExportResult::last_ts)};
  }
};

// total is optional while members is a plain count, so an unknown total can be told from a total
// of 0. Code that shows "members of total" has to handle the absent case first.
struct MemberExportResult {
  std::string dir;
  std::string csv;
  std::uint64_t members = 0;
  std::uint64_t with_ids = 0;
  std::uint64_t id_only = 0;
  OptInt total;
  bool restricted = false;
  static constexpr std::string_view kName = "MemberExportResult";
  static constexpr auto fields() {
    return std::tuple{field("dir", &MemberExportResult::dir),
                      field("csv", &MemberExportResult::csv),
                      field("members", &MemberExportResult::members),
                      field("withIds", &MemberExportResult::with_ids),
                      field("idOnly", &MemberExportResult::id_only),
                      optional("total", &MemberExportResult::total),
                      field("restricted", &MemberExportResult::restricted)};
  }
};

// Both texts are plain strings, so an entry without a name holds an empty one. The record does not
// check or normalise the form of phone.
struct PhoneTarget {
  std::string phone;
  std::string name;
  static constexpr std::string_view kName = "PhoneTarget";
  static constexpr auto fields() {
    return std::tuple{field("phone", &PhoneTarget::phone), field("name", &PhoneTarget::name)};
  }
};

// Each element of targets is written by PhoneTarget's own field list, so a key added there appears
// in this result too. Rejected entries are only counted in invalid; their text is not kept, so the
// interface cannot show which ones they were.
struct PhoneImportResult {
  std::vector<PhoneTarget> targets;
  std::uint64_t invalid = 0;
  static constexpr std::string_view kName = "PhoneImportResult";
  static constexpr auto fields() {
    return std::tuple{field("targets", &PhoneImportResult::targets),
                      field("invalid", &PhoneImportResult::invalid)};
  }
};

// One member of a group: read from the page's answer and sent to the interface in the same form.
struct GroupMember {
  // A member may come without an id, so code must test this before using it as a key or comparing
  // two members: two absent optionals compare equal, although they may be different people.
  OptText uid;
  std::string name;
  OptText avatar;
  // The same text as default_role returns. This one applies to an object built in code and the
  // function to the codec's fallback, so the two must change together.
  std::string role = "member";
  bool me = false;
  bool is_friend = false;
  static std::string default_name() { return {}; }
  static std::string default_role() { return "member"; }
  // Shared by me and isFriend. The record brings its own default functions because the common ones
  // in detail are declared further down, where this class body cannot see them.
  static bool default_false() { return false; }
  static constexpr std::string_view kName = "GroupMember";
  static constexpr auto fields() {
    return std::tuple{trailing("uid", &GroupMember::uid),
                      defaulted("name", &GroupMember::name, &GroupMember::default_name),
                      trailing("avatar", &GroupMember::avatar),
                      defaulted("role", &GroupMember::role, &GroupMember::default_role),
                      defaulted("me", &GroupMember::me, &GroupMember::default_false),
                      defaulted("isFriend", &GroupMember::is_friend, &GroupMember::default_false)};
  }
};

// Carries no account id, unlike AutoReplyRule and AutoReplyLogEntry, so the receiver must know
// from its own request which account a list belongs to. target_id alone should not be used as a
// key across accounts.
struct ThreadAutoReplyEntry {
  std::string target_id;
  std::string target_name;
  std::string mode;
  std::string label;
  std::int64_t updated_at = 0;
  static constexpr std::string_view kName = "ThreadAutoReplyEntry";
  static constexpr auto fields() {
    return std::tuple{field("targetId", &ThreadAutoReplyEntry::target_id),
                      field("targetName", &ThreadAutoReplyEntry::target_name),
                      field("mode", &ThreadAutoReplyEntry::mode),
                      field("label", &ThreadAutoReplyEntry::label),
                      field("updatedAt", &ThreadAutoReplyEntry::updated_at)};
  }
};

// ------------------------------------------------------------------ received from the interface

struct NewJobTarget {
  // The target's id and name are plain strings, and the rest can be absent. The record does not
  // require the group's id and name to come together, nor does it exclude a phone beside them, so
  // a caller that needs such a rule has to test for it after reading.
  std::string id;
  std::string name;
  OptText via_group_id;
  OptText via_group_name;
  OptText phone;
  static constexpr std::string_view kName = "NewJobTarget";
  static constexpr auto fields() {
    return std::tuple{field("id", &NewJobTarget::id), field("name", &NewJobTarget::name),
                      trailing("viaGroupId", &NewJobTarget::via_group_id),
                      trailing("viaGroupName", &NewJobTarget::via_group_name),
                      trailing("phone", &NewJobTarget::phone)};
  }
};

// ------------------------------------------------------------------ reported by the page

namespace detail {
// These functions are the fallbacks named in the defaulted entries below. They return by value, so
// a record gets its own string or list and shares nothing with another. Being inline, they can be
// defined in a header that several source files include.
inline bool no() { return false; }
inline std::int64_t zero() { return 0; }
inline std::string empty_text() { return {}; }
// A template, because the fallback must return the member's exact list type: ExportMessage passes
// the version for ExportImage, BridgeMembers those for GroupMember and std::string.
template <class T>
inline std::vector<T> empty_list() {
  return {};
}
}  // namespace detail

// The page's view of a contact. It has no account id, so the code that receives a list has to add
// the account it came from before it can fill a Contact.
struct RawContact {
  std::string id;
  std::string kind;
  std::string name;
  OptText avatar;
  OptText source;
  bool hidden = false;
  // A parsed JSON value here, whereas Contact::raw holds compact text. The two types differ, so
  // going from the page's record to the interface's needs a conversion to text, not a plain
  // assignment.
  OptValue raw;
  static constexpr std::string_view kName = "RawContact";
  static constexpr auto fields() {
    return std::tuple{field("id", &RawContact::id),
                      field("kind", &RawContact::kind),
                      field("name", &RawContact::name),
                      optional("avatar", &RawContact::avatar),
                      optional("source", &RawContact::source),
                      defaulted("hidden", &RawContact::hidden, &detail::no),
                      optional("raw", &RawContact::raw)};
  }
};

// pinned and unread have fallbacks of false and 0, so after reading, a thread with no unread
// messages looks the same as one whose count was not given. last_msg_at stays optional and keeps
// that difference.
struct RawThread {
  std::string id;
  std::string kind;
  std::string name;
  OptText avatar;
  bool pinned = false;
  std::int64_t unread = 0;
  // InboxItem::last_msg_ms counts in milliseconds, so the two must be brought to one unit before
  // they are compared: 1700000000 here is the same moment as 1700000000000 there.
  OptInt last_msg_at;  // seconds
  static constexpr std::string_view kName = "RawThread";
  static constexpr auto fields() {
    return std::tuple{field("id", &RawThread::id),
                      field("kind", &RawThread::kind),
                      field("name", &RawThread::name),
                      optional("avatar", &RawThread::avatar),
                      defaulted("pinned", &RawThread::pinned, &detail::no),
                      defaulted("unread", &RawThread::unread, &detail::zero),
                      trailing("lastMsgAt", &RawThread::last_msg_at)};
  }
};

// Describes a conversation by its latest message. sender can be absent, while text falls back to
// an empty string, so an empty text may mean either an empty message or one that was not given.
struct InboxItem {
  std::string id;
  std::string name;
  std::string kind;
  std::int64_t unread = 0;
  // With a fallback of 0 instead of an optional, a missing time becomes 0. Code that sorts or
  // compares by time should expect 0 to look like the oldest item.
  std::int64_t last_msg_ms = 0;  // milliseconds
  std::string text;
  OptText sender;
  bool system = false;
  static constexpr std::string_view kName = "InboxItem";
  static constexpr auto fields() {
    return std::tuple{field("id", &InboxItem::id),
                      field("name", &InboxItem::name),
                      field("kind", &InboxItem::kind),
                      defaulted("unread", &InboxItem::unread, &detail::zero),
                      defaulted("lastMsgMs", &InboxItem::last_msg_ms, &detail::zero),
                      defaulted("text", &InboxItem::text, &detail::empty_text),
                      trailing("sender", &InboxItem::sender),
                      defaulted("system", &InboxItem::system, &detail::no)};
  }
};

// url and blob are both optional, as are width and height, so an image may come with no source or
// with only one of its dimensions. Code that loads or lays out images has to handle each being
// absent. title alone among the texts is a plain string, empty by default.
struct ExportImage {
  std::int64_t idx = 0;
  OptText url;
  OptText blob;
  OptInt width;
  OptInt height;
  std::string title;
  OptText file;
  OptText error;
  static constexpr std::string_view kName = "ExportImage";
  static constexpr auto fields() {
    return std::tuple{field("idx", &ExportImage::idx),
                      optional("url", &ExportImage::url),
                      optional("blob", &ExportImage::blob),
                      optional("width", &ExportImage::width),
                      optional("height", &ExportImage::height),
                      defaulted("title", &ExportImage::title, &detail::empty_text),
                      trailing("file", &ExportImage::file),
                      trailing("error", &ExportImage::error)};
  }
};

// sender and kind have no fallback, while text and images do, so a message made only of pictures
// can be read with an empty text, and one made only of words with an empty list. from_uid can be
// absent, so it does not identify the sender in every case.
struct ExportMessage {
  std::string msg_id;
  OptText cli_msg_id;
  // Needs 64 bits: a present-day time such as 1700000000000 is far above the 32-bit limit of
  // 2147483647. When absent, the message has no known time and needs a place chosen for it in any
  // order by time.
  OptInt ts;  // milliseconds
  OptText from_uid;
  std::string sender;
  bool me = false;
  std::string kind;
  std::string text;
  std::vector<ExportImage> images;
  OptValue extra;
  static constexpr std::string_view kName = "ExportMessage";
  static constexpr auto fields() {
    return std::tuple{field("msgId", &ExportMessage::msg_id),
                      trailing("cliMsgId", &ExportMessage::cli_msg_id),
                      optional("ts", &ExportMessage::ts),
                      trailing("fromUid", &ExportMessage::from_uid),
                      field("sender", &ExportMessage::sender),
                      defaulted("me", &ExportMessage::me, &detail::no),
                      field("kind", &ExportMessage::kind),
                      defaulted("text", &ExportMessage::text, &detail::empty_text),
                      defaulted("images", &ExportMessage::images, &detail::empty_list<ExportImage>),
                      trailing("extra", &ExportMessage::extra)};
  }
};

// The top of a nested record: each message is read by ExportMessage's field list and each image
// inside it by ExportImage's. loaded is a figure of its own, not the length of messages, so use
// messages.size() to walk the list. me is optional text here, not a flag.
struct BridgeExport {
  std::string name;
  OptText me;
  std::int64_t loaded = 0;
  std::vector<ExportMessage> messages;
  static constexpr std::string_view kName = "BridgeExport";
  static constexpr auto fields() {
    return std::tuple{field("name", &BridgeExport::name), optional("me", &BridgeExport::me),
                      field("loaded", &BridgeExport::loaded),
                      field("messages", &BridgeExport::messages)};
  }
};

// Every key has a fallback or an optional member behind it. An answer without lists thus gives
// empty ones, and the caller has to decide itself whether an empty result counts as a failure.
struct BridgeMembers {
  OptText group_id;
  OptInt total;
  bool restricted = false;
  std::vector<GroupMember> members;
  // Separate from members, whose entries may lack a uid. The record does not match the lists with
  // each other: an id may be in one and not in another, and joining them is left to the caller.
  Texts member_ids;
  Texts friend_ids;
  static constexpr std::string_view kName = "BridgeMembers";
  static constexpr auto fields() {
    return std::tuple{
        trailing("groupId", &BridgeMembers::group_id),
        trailing("total", &BridgeMembers::total),
        defaulted("restricted", &BridgeMembers::restricted, &detail::no),
        defaulted("members", &BridgeMembers::members, &detail::empty_list<GroupMember>),
        defaulted("memberIds", &BridgeMembers::member_ids, &detail::empty_list<std::string>),
        defaulted("friendIds", &BridgeMembers::friend_ids, &detail::empty_list<std::string>)};
  }
};

// ------------------------------------------------------------------ named readers

template <class R>
using Read = tl::expected<R, std::string>;

// Like the other readers below, a named front for one instance of the codec's template. The result
// holds either the record or an error text, so test it before taking the value: dereferencing a
// tl::expected that holds an error is undefined behaviour.
inline Read<NewJobTarget> read_new_job_target(const json::Value& v) {
  return codec::read<NewJobTarget>(v);
}
// Reads the settings alone. FriendSettingsAnswer, with its extra sentToday, is for writing and has
// no reader here.
inline Read<FriendSettings> read_friend_settings(const json::Value& v) {
  return codec::read<FriendSettings>(v);
}
inline Read<AppSettings> read_app_settings(const json::Value& v) {
  return codec::read<AppSettings>(v);
}
// The result includes hidden_pin in clear text, so keep the record out of logs and protect the PIN
// before storing it.
inline Read<AccountSettings> read_account_settings(const json::Value& v) {
  return codec::read<AccountSettings>(v);
}
// The page sends contacts as a list, so this goes through read_list and gives a vector. The result
// is one value or one error for the whole call, not an error for each contact.
inline Read<std::vector<RawContact>> read_raw_contact_list(const json::Value& v) {
  return codec::read_list<RawContact>(v);
}
inline Read<std::vector<RawThread>> read_raw_thread_list(const json::Value& v) {
  return codec::read_list<RawThread>(v);
}
inline Read<std::vector<InboxItem>> read_inbox_item_list(const json::Value& v) {
  return codec::read_list<InboxItem>(v);
}
// Reads a whole conversation, with its messages and images, into memory in one call; the text and
// lists in the result are owned by the record.
inline Read<BridgeExport> read_bridge_export(const json::Value& v) {
  return codec::read<BridgeExport>(v);
}
inline Read<BridgeMembers> read_bridge_members(const json::Value& v) {
  return codec::read<BridgeMembers>(v);
}
// Reads a single member by the same field list that BridgeMembers uses for its entries, so both
// ways give the same fallbacks, such as "member" for the role.
inline Read<GroupMember> read_group_member(const json::Value& v) {
  return codec::read<GroupMember>(v);
}

// A list of texts: the value must be an array of strings, kept in order with repetitions.
inline Read<Texts> read_string_list(const json::Value& v) {
  // Filled in place by read_kind, which reports a failure through its return value. On failure the
  // list is dropped with the function's locals, so the caller gets the error text and never a
  // partly filled list.
  Texts out;
  if (auto err = codec::read_kind(v, out)) return tl::unexpected(*err);
  return out;
}

}  // namespace torvane::records
