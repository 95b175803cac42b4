/*
 * Turns settings records into kv rows and back. Loading starts from the defaults and lays over
 * them each key that can be read, so a bad row costs only its own field. The PIN is sealed by
 * secret::protect before it is written and opened by secret::unprotect on loading. The store
 * functions expect the connection lock to be held, while the command bodies at the end take it
 * themselves around those functions and let it go before they call the shell.
 */
#include "store/settings.h"

#include <charconv>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "store/db.h"
#include "store/secret.h"

namespace torvane::settings {

namespace {

// `excluded` is the row the INSERT tried to add. SQLite accepts this clause only because `key` is
// unique in kv.
constexpr const char* kSetSql =
    "INSERT INTO kv(key, value) VALUES(?1, ?2)"
    " ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// `absent` answers for both a failed read and a missing row. A stored value other than "1", the
// empty text included, is off even where the default is on.
bool is_on(const Result<std::optional<std::string>>& value, bool absent) {
  if (!value || !*value) return absent;
  return **value == "1";
}

// A stored cap: trimmed, an optional sign, a signed 64-bit decimal; below 0 gives 0.
std::int64_t read_cap(std::string_view stored, std::int64_t fallback) {
  std::string_view text = text::trim(stored);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // One sign has been taken off; a second one is refused here, because "+-5" would otherwise be
  // parsed as -5 and become a cap of 0.
  if (text.empty() || text[0] == '+' || text[0] == '-') return fallback;
  // Parse with the sign so that the most negative value is in range.
  const std::string signed_text = (negative ? "-" : "") + std::string(text);
  std::int64_t value = 0;
  const auto [end, ec] =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // Trailing characters and numbers outside 64 bits give the fallback, not a clamped value. So "
  // +20 " reads as 20, "-5" as 0 and "20x" as the fallback.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return fallback;
  return value < 0 ? 0 : value;
}

// The colon and the id must stay at the end of the key: db::delete_account_cascade finds an
// account's settings by that suffix.
std::string account_key(std::string_view name, std::string_view account_id) {
  return fmt::format("{}:{}", name, account_id);
}

std::string flag_text(bool on) { return on ? "1" : "0"; }

// Whether a save with an empty PIN must leave the stored value: a non-empty one stays unless the
// user cleared the field. A value that cannot be read counts as present.
bool keeps_stored_pin(sqlite3* db, std::string_view account_id, EmptyPin empty_pin) {
  if (empty_pin == EmptyPin::kClear) return false;
  auto stored = kv_get(db, account_key("hidden_pin", account_id));
  return !stored || (*stored && !(*stored)->empty());
}

}  // namespace

Result<std::optional<std::string>> kv_get(sqlite3* db, std::string_view key) {
  auto st = DB_TRY(db::Stmt::prepare(db, "SELECT value FROM kv WHERE key = ?1"));
  st.bind_text(1, key);
  bool row = DB_TRY(st.step());
  if (!row) return std::optional<std::string>();
  return st.text(0);
}

Result<std::int64_t> kv_set(sqlite3* db, std::string_view key, std::string_view value) {
  auto st = DB_TRY(db::Stmt::prepare(db, kSetSql));
  st.bind_text(1, key).bind_text(2, value);
  return st.run();
}

Result<std::int64_t> kv_set_account_setting(sqlite3* db, std::string_view name,
                                            std::string_view account_id, std::string_view value) {
  return kv_set(db, account_key(name, account_id), value);
}

records::AppSettings load_app_settings(sqlite3* db) {
  records::AppSettings s;
  s.notifications = is_on(kv_get(db, "app:notifications"), true);
  s.prevent_sleep = is_on(kv_get(db, "app:prevent_sleep"), true);
  s.close_to_tray = is_on(kv_get(db, "app:close_to_tray"), true);
  // Not a kv value: app_settings overwrites it with the shell's answer.
  s.autostart = false;
  return s;
}

// Serves as the base of load_account_settings and as the fallback of load_auto_reply_enabled, so a
// default changed here changes what absent keys mean for existing accounts.
records::AccountSettings account_settings_default() {
  records::AccountSettings s;
  s.scheduler_paused = false;
  s.quiet_enabled = false;
  s.quiet_from = "22:00";
  s.quiet_to = "07:00";
  s.daily_cap = 0;
  s.phone_daily_cap = 20;
  s.hidden_pin = "";
  s.auto_reply_enabled = false;
  return s;
}

records::AccountSettings load_account_settings(sqlite3* db, std::string_view account_id) {
  records::AccountSettings s = account_settings_default();
  auto get = [&](std::string_view name) { return kv_get(db, account_key(name, account_id)); };
  s.scheduler_paused = is_on(get("scheduler_paused"), s.scheduler_paused);
  s.quiet_enabled = is_on(get("quiet_enabled"), s.quiet_enabled);
  // `v` is false for a failed read and `*v` for a missing row, so the default survives both. The
  // text is taken as stored: its format is checked only when a save is validated.
  if (auto v = get("quiet_from"); v && *v) s.quiet_from = **v;
  if (auto v = get("quiet_to"); v && *v) s.quiet_to = **v;
  if (auto v = get("daily_cap"); v && *v) s.daily_cap = read_cap(**v, s.daily_cap);
  if (auto v = get("phone_daily_cap"); v && *v) {
    s.phone_daily_cap = read_cap(**v, s.phone_daily_cap);
  }
  if (auto v = get("hidden_pin"); v && *v) {
    const std::string& stored = **v;
    if (stored.empty() || !secret::is_protected(stored)) {
      s.hidden_pin = stored;  // written in clear by an earlier version
    } else if (auto pin = secret::unprotect(stored)) {
      s.hidden_pin = std::move(*pin);
    } else {
      // The PIN itself stays empty from the defaults. If this record is saved back with
      // EmptyPin::kKeep, the unreadable value stays in place and can still be opened should the
      // right key return.
      s.hidden_pin_unreadable = true;
    }
  }
  s.auto_reply_enabled = load_auto_reply_enabled(db, account_id);
  return s;
}

bool load_auto_reply_enabled(sqlite3* db, std::string_view account_id) {
  return is_on(kv_get(db, account_key("auto_reply_enabled", account_id)),
               account_settings_default().auto_reply_enabled);
}

Result<void> save_account_settings_kv(sqlite3* db, std::string_view account_id,
                                      const records::AccountSettings& s, EmptyPin empty_pin) {
  std::string pin;
  if (!s.hidden_pin.empty()) {
    auto sealed = secret::protect(s.hidden_pin);
    if (!sealed) return fail("protect PIN: " + sealed.error().text);
    pin = std::move(*sealed);
  }
  // Decided before the first write. A non-empty PIN replaces the stored one; an empty one with
  // kKeep over a stored PIN leaves seven keys to write. When an empty PIN is written, it goes in
  // as plain empty text, which the loader accepts without unsealing.
  const bool skip_pin = s.hidden_pin.empty() && keeps_stored_pin(db, account_id, empty_pin);
  const std::pair<const char*, std::string> keys[] = {
      {"scheduler_paused", flag_text(s.scheduler_paused)},
      {"quiet_enabled", flag_text(s.quiet_enabled)},
      {"quiet_from", s.quiet_from},
      {"quiet_to", s.quiet_to},
      {"daily_cap", std::to_string(s.daily_cap)},
      {"phone_daily_cap", std::to_string(s.phone_daily_cap)},
      {"hidden_pin", pin},
      {"auto_reply_enabled", flag_text(s.auto_reply_enabled)},
  };
  auto st = DB_TRY(db::Stmt::prepare(db, kSetSql));
  for (const auto& [name, value] : keys) {
    if (skip_pin && std::string_view(name) == "hidden_pin") continue;
    // One prepared statement serves all the keys, and SQLite refuses new bindings on a statement
    // that has been stepped until it is reset.
    st.reset();
    st.bind_text(1, account_key(name, account_id)).bind_text(2, value);
    DB_CHECK(st.run());
  }
  return {};
}

// Works in two passes: the clear values are collected first, and the SELECT's block ends before
// the updates and the checkpoint begin, so no open read stands in their way.
Result<std::int64_t> protect_clear_pins(sqlite3* db) {
  std::vector<std::pair<std::string, std::string>> clear;
  {
    // The prefix "hidden_pin:" is 11 characters long. LIKE would treat its underscore as a
    // wildcard.
    auto st = DB_TRY(db::Stmt::prepare(
        db, "SELECT key, value FROM kv WHERE substr(key, 1, 11) = 'hidden_pin:'"));
    for (;;) {
      bool row = DB_TRY(st.step());
      if (!row) break;
      auto key = st.text(0);
      auto value = st.text(1);
      // Values already sealed are passed over, since sealing them again would make unprotect
      // return the sealed text instead of the PIN.
      if (!key || !value || value->empty() || secret::is_protected(*value)) continue;
      clear.emplace_back(std::move(*key), std::move(*value));
    }
  }
  if (clear.empty()) return 0;

  // Freed cell space is zeroed while the clear values are replaced, and the log that still holds
  // the old pages is emptied afterwards.
  DB_CHECK(db::exec(db, "PRAGMA secure_delete = ON"));
  auto replaced = [&]() -> Result<std::int64_t> {
    auto st = DB_TRY(db::Stmt::prepare(db, "UPDATE kv SET value = ?2 WHERE key = ?1"));
    std::int64_t n = 0;
    for (const auto& [key, value] : clear) {
      auto sealed = secret::protect(value);
      if (!sealed) return fail("protect PIN: " + sealed.error().text);
      st.reset();
      st.bind_text(1, key).bind_text(2, *sealed);
      n += DB_TRY(st.run());
    }
    return n;
  }();
  auto restored = db::exec(db, "PRAGMA secure_delete = OFF");
  if (!replaced) return replaced;
  DB_CHECK(restored);
  DB_CHECK(db::exec(db, "PRAGMA wal_checkpoint(TRUNCATE)"));
  return replaced;
}

// The flag is inserted before the closing brace, so {"a":1} becomes
// {"a":1,"hiddenPinUnreadable":true}. The leading comma relies on the encoded record having at
// least one field.
std::string encode_account_settings(const records::AccountSettings& settings) {
  std::string text = codec::encode(settings);
  if (settings.hidden_pin_unreadable && text.ends_with('}')) {
    text.insert(text.size() - 1, R"(,"hiddenPinUnreadable":true)");
  }
  return text;
}

// Quiet hours are checked only while enabled, so a disabled range may hold malformed text. The
// parsed times are compared, and a range over midnight such as 22:00 to 07:00 passes.
std::optional<std::string> validate_account_settings(const records::AccountSettings& s) {
  if (s.quiet_enabled) {
    const auto from = timeutil::parse_hhmm(s.quiet_from);
    const auto to = timeutil::parse_hhmm(s.quiet_to);
    if (!from || !to) return "Giờ im lặng không hợp lệ (dạng HH:MM)";
    if (*from == *to) return "Giờ bắt đầu và kết thúc khung giờ im lặng phải khác nhau";
  }
  if (s.daily_cap < 0 || s.phone_daily_cap < 0) return "Giới hạn mỗi ngày không được âm";
  if (text::trim(s.hidden_pin) != s.hidden_pin) {
    return "Mã ẩn không được có khoảng trắng đầu/cuối";
  }
  return std::nullopt;
}

records::AppSettings app_settings(std::mutex& conn, sqlite3* db, platform::Shell& shell) {
  records::AppSettings s;
  {
    std::lock_guard lock(conn);
    s = load_app_settings(db);
  }
  // A shell that cannot tell counts as autostart off.
  s.autostart = shell.autostart_enabled().value_or(false);
  return s;
}

Result<records::AppSettings> save_app_settings(std::mutex& conn, sqlite3* db,
                                               platform::Shell& shell,
                                               const records::AppSettings& settings) {
  {
    std::lock_guard lock(conn);
    const std::pair<const char*, bool> keys[] = {{"app:notifications", settings.notifications},
                                                 {"app:prevent_sleep", settings.prevent_sleep},
                                                 {"app:close_to_tray", settings.close_to_tray}};
    for (const auto& [key, on] : keys) {
      if (auto wrote = kv_set(db, key, flag_text(on)); !wrote) {
        return fail(db::db_error_text(wrote.error()));
      }
    }
  }
  // The flags are already stored, so a failed switch does not fail the save. The answer below asks
  // the shell again and may therefore differ from what was requested.
  if (auto switched = shell.set_autostart(settings.autostart); !switched) {
    log::get("settings")->warn("autostart: {}", switched.error().text);
  }
  shell.emit("app-settings-changed", nullptr);
  // app_settings locks `conn` itself, and std::mutex is not recursive: calling it inside the block
  // above would deadlock.
  return app_settings(conn, db, shell);
}

records::AccountSettings account_settings(std::mutex& conn, sqlite3* db,
                                          std::string_view account_id) {
  std::lock_guard lock(conn);
  return load_account_settings(db, account_id);
}

Result<records::AccountSettings> save_account_settings(std::mutex& conn, sqlite3* db,
                                                       platform::Shell& shell,
                                                       std::string_view account_id,
                                                       const records::AccountSettings& settings,
                                                       EmptyPin empty_pin) {
  if (auto refused = validate_account_settings(settings)) return fail(*refused);
  records::AccountSettings saved;
  {
    // The write and the read-back share one lock, so no other save that takes it can slip between
    // them and the answer shows what this save stored.
    std::lock_guard lock(conn);
    if (auto wrote = save_account_settings_kv(db, account_id, settings, empty_pin); !wrote) {
      return fail(db::db_error_text(wrote.error()));
    }
    saved = load_account_settings(db, account_id);
  }
  json::Value payload = json::Value::object();
  // Listeners get only the account id and must load the settings themselves; the PIN never travels
  // in the event.
  payload["accountId"] = std::string(account_id);
  shell.emit("settings-changed", payload);
  return saved;
}

}  // namespace torvane::settings
