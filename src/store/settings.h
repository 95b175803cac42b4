// Key-value settings: the application settings ("app:<name>") and the settings of each account
// ("<name>:<account id>"), their readers, and the bodies of the four settings commands.
//
// Store functions take the open connection while the caller holds the connection lock. Switches
// are stored "1" or "0"; on reading only the exact text "1" is on. The hidden-conversation PIN is
// stored protected (secret.h); it is clear only inside AccountSettings.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/records.h"
#include "base/result.h"
#include "platform/shell.h"

namespace torvane::settings {

// The value under `key`, std::nullopt when no row has it ("" is a stored value). A value that is
// not text fails.
Result<std::optional<std::string>> kv_get(sqlite3* db, std::string_view key);
// Inserts or replaces; answers the rows changed.
Result<std::int64_t> kv_set(sqlite3* db, std::string_view key, std::string_view value);
// kv_set of the key "<name>:<account id>".
Result<std::int64_t> kv_set_account_setting(sqlite3* db, std::string_view name,
                                            std::string_view account_id, std::string_view value);

// The three stored flags (absent or unreadable: on); `autostart` is always off here. Never fails.
records::AppSettings load_app_settings(sqlite3* db);

records::AccountSettings account_settings_default();
// The account's settings over the defaults; the account need not exist. Never fails: a missing or
// unreadable key keeps its default; a PIN that cannot be unprotected reads as empty and sets
// `hidden_pin_unreadable`.
records::AccountSettings load_account_settings(sqlite3* db, std::string_view account_id);
// The account's auto-reply switch alone, as `load_account_settings` reads it.
bool load_auto_reply_enabled(sqlite3* db, std::string_view account_id);

// What a save does with the stored PIN when the record carries an empty one.
enum class EmptyPin {
  kKeep,   // a stored PIN stays (it may be unreadable, or the caller never loaded it)
  kClear,  // the user cleared the field: the stored PIN is replaced by the empty value
};

// Writes the eight keys in order, the PIN protected. An empty PIN replaces a stored one only with
// EmptyPin::kClear. The PIN is protected before any key is written; otherwise the first failure
// ends the writing and the keys before it stay written.
Result<void> save_account_settings_kv(sqlite3* db, std::string_view account_id,
                                      const records::AccountSettings& settings,
                                      EmptyPin empty_pin = EmptyPin::kKeep);

// Start-up: every PIN still stored in clear by an earlier version is stored protected, and the
// clear bytes are wiped from the file and its write-ahead log. Answers the number re-protected.
Result<std::int64_t> protect_clear_pins(sqlite3* db);

// The first validation failure of a save, as the user's message; std::nullopt when valid.
std::optional<std::string> validate_account_settings(const records::AccountSettings& settings);

// The JSON answer of `account_settings` and `save_account_settings`: the record, followed by
// "hiddenPinUnreadable":true when the stored PIN cannot be read.
std::string encode_account_settings(const records::AccountSettings& settings);

// ---- command bodies. `conn` is the lock of `db`: each body takes it only for its database steps;
// the autostart facility is asked and switched, and the events are emitted, with it released.

// `app_settings`: never fails.
records::AppSettings app_settings(std::mutex& conn, sqlite3* db, platform::Shell& shell);
// `save_app_settings`: writes the three flags, switches autostart (a failure is only logged),
// emits "app-settings-changed" and answers what app_settings reads then. A database failure
// answers "db: {}" before autostart or the event.
Result<records::AppSettings> save_app_settings(std::mutex& conn, sqlite3* db,
                                               platform::Shell& shell,
                                               const records::AppSettings& settings);
// `account_settings`: never fails.
records::AccountSettings account_settings(std::mutex& conn, sqlite3* db,
                                          std::string_view account_id);
// `save_account_settings`: validates, writes, reads back, emits "settings-changed" {accountId}.
Result<records::AccountSettings> save_account_settings(std::mutex& conn, sqlite3* db,
                                                       platform::Shell& shell,
                                                       std::string_view account_id,
                                                       const records::AccountSettings& settings,
                                                       EmptyPin empty_pin = EmptyPin::kKeep);

}  // namespace torvane::settings
