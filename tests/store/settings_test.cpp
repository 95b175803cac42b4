/*
 * Checks how app and account settings travel between records and rows of the kv table, with
 * defaults, clamping, validation, PIN sealing and change events. Each test gets a fresh in-memory
 * database, its own key folder and a fake shell that records events and autostart calls. Tests
 * write odd values straight into kv with put() and read them through the loaders, or save a record
 * and look at the raw rows with stored(). Those concerned with bytes on disk call use_file()
 * first. A save validates, then writes its keys, and announces the change only when all of that
 * worked.
 */
#include "store/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "store/db.h"
#include "store/secret.h"

namespace torvane::settings {
namespace {

namespace fs = std::filesystem;
using records::AccountSettings;
using records::AppSettings;

// A shell that only answers for autostart and records the events.
struct FakeShell : platform::Shell {
  bool autostart = false;
  // Makes both autostart methods fail, so a test can see what a save answers when the system
  // refuses.
  bool autostart_fails = false;
  int autostart_calls = 0;
  std::vector<std::string> events;

  // The call is counted before the failure check, so refused attempts count too. On failure the
  // remembered state stays as it was.
  Result<void> set_autostart(bool enabled) override {
    ++autostart_calls;
    if (autostart_fails) return fail("cannot write ~/.config/autostart");
    autostart = enabled;
    return {};
  }
  Result<bool> autostart_enabled() override {
    if (autostart_fails) return fail("unreadable");
    return autostart;
  }
  // Events are kept as name, blank, payload, so a test can compare whole lines. A null payload
  // shows up as the word null, as in "app-settings-changed null".
  void emit(std::string_view event, const json::Value& payload) override {
    events.push_back(std::string(event) + " " + json::dump(payload));
  }
  void emit_text(std::string_view event, std::string payload) override {
    events.push_back(std::string(event) + " " + payload);
  }
  // From here on the methods give fixed answers and record nothing.
  Result<std::string> app_data_dir() override { return fail("none"); }
  void post_to_main(std::function<void()>) override {}
  void set_command_sink(platform::CommandSink) override {}
  bool has_main_window() override { return false; }
  Result<void> add_webview(const platform::WebViewSpec&) override { return fail("none"); }
  bool has_webview(std::string_view) override { return false; }
  std::vector<std::string> webview_labels() override { return {}; }
  Result<void> place_webview(std::string_view, const platform::Rect&) override { return {}; }
  Result<void> park_webview(std::string_view) override { return {}; }
  Result<void> close_webview(std::string_view) override { return {}; }
  Result<void> eval(std::string_view, std::string) override { return {}; }
  std::optional<std::string> webview_url(std::string_view) override { return std::nullopt; }
  void show_main_window() override {}
  void quit() override {}
  void restart() override {}
  void notify(std::string, std::string) override {}
  void set_keep_awake(bool) override {}
  Result<json::Value> open_dialog(const platform::OpenDialogOptions&) override {
    return json::Value();
  }
  Result<void> open_url(std::string_view) override { return {}; }
  Result<void> open_path(std::string_view) override { return {}; }
  Result<void> reveal_item(std::string_view) override { return {}; }
};

struct Settings : ::testing::Test {
  // The process id keeps parallel test programs apart. Tests within one process share this path,
  // which is why SetUp empties it first.
  fs::path dir = fs::temp_directory_path() / ("torvane-settings-" + std::to_string(::getpid()));
  db::Handle db;
  // Handed over with the connection to the save functions and to account_settings and
  // app_settings. The load_ functions take the connection alone.
  std::mutex conn;
  FakeShell shell;

  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The key folder is process-wide, so it has to be set before any PIN is sealed. Placing it
    // under dir lets TearDown remove the key as well.
    secret::set_key_dir((dir / "config").string());
    db = db::open_database(":memory:").value();
  }
  // The PIN tests look at the bytes of a real file.
  void use_file() { db = db::open_database((dir / "torvane.db").string()).value(); }
  void TearDown() override {
    // Closes the connection first, so SQLite has finished with its files when the folder goes.
    db.reset();
    fs::remove_all(dir);
  }
  // Writes the raw value, without validation or sealing. A failed ASSERT leaves only this helper,
  // and the calling test goes on.
  void put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(kv_set(db.get(), key, value));
  }
  // nullopt means that the key is absent, "" that an empty value is stored. A read that fails
  // throws through value() and is not taken for either.
  std::optional<std::string> stored(const std::string& key) {
    return kv_get(db.get(), key).value();
  }
  // Every byte SQLite has written: the database file and its write-ahead log.
  std::string file_bytes() {
    std::string all;
    // Fresh writes may sit in the log and not yet in the main file, so both are searched. A file
    // that does not exist adds no bytes.
    for (const char* name : {"torvane.db", "torvane.db-wal"}) {
      std::ifstream in(dir / name, std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }
};

TEST_F(Settings, KeyValuesRoundTripExactly) {
  EXPECT_EQ(stored("missing"), std::nullopt);
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""}, {"quotes", "it's \"x\"'); DROP TABLE kv; --"}, {"vi", "Tin nhắn tự động"}};
  for (const auto& [key, value] : cases) {
    SCOPED_TRACE(key);
    // Storing "old" first makes the next kv_set an overwrite, which still reports 1 row.
    put(key, "old");
    EXPECT_EQ(kv_set(db.get(), key, value).value(), 1);
    EXPECT_EQ(stored(key), value);
  }
  EXPECT_EQ(kv_set_account_setting(db.get(), "daily_cap", "a1", "5").value(), 1);
  EXPECT_EQ(stored("daily_cap:a1"), "5");
  // The blob holds the single byte of the character '1', yet reading it as text is refused because
  // the storage type differs.
  ASSERT_TRUE(db::exec(db.get(), "INSERT INTO kv VALUES('blob', x'31')"));
  EXPECT_FALSE(kv_get(db.get(), "blob"));
}

TEST_F(Settings, DefaultsWhenNothingIsStored) {
  // Comparing the encoded JSON fixes the field names and their order as well as the default
  // values.
  const AppSettings app = load_app_settings(db.get());
  EXPECT_EQ(codec::encode(app),
            R"({"notifications":true,"preventSleep":true,"closeToTray":true,"autostart":false})");
  EXPECT_EQ(
      codec::encode(load_account_settings(db.get(), "nobody")),
      R"({"schedulerPaused":false,"quietEnabled":false,"quietFrom":"22:00","quietTo":"07:00",)"
      R"("dailyCap":0,"phoneDailyCap":20,"hiddenPin":"","autoReplyEnabled":false})");
}

TEST_F(Settings, OnlyTheTextOneIsOn) {
  // Only the exact text "1" switches a flag on. Values such as "01" or "true" read as off, even
  // for notifications, whose default is on.
  const std::pair<const char*, bool> cases[] = {{"1", true},   {"0", false},  {"true", false},
                                                {"01", false}, {" 1", false}, {"", false}};
  for (const auto& [value, on] : cases) {
    SCOPED_TRACE(value);
    put("app:notifications", value);
    put("scheduler_paused:a", value);
    put("auto_reply_enabled:a", value);
    EXPECT_EQ(load_app_settings(db.get()).notifications, on);
    EXPECT_EQ(load_account_settings(db.get(), "a").scheduler_paused, on);
    EXPECT_EQ(load_account_settings(db.get(), "a").auto_reply_enabled, on);
  }
  // An unreadable app flag counts as on.
  ASSERT_TRUE(db::exec(db.get(), "UPDATE kv SET value = x'30' WHERE key = 'app:notifications'"));
  // The blob x'30' is the byte of '0', which as text would mean off. Its storage type makes the
  // read fail, so the default applies.
  EXPECT_TRUE(load_app_settings(db.get()).notifications);
}

TEST_F(Settings, CapsAreTrimmedAndClamped) {
  struct Case {
    const char* stored;
    std::int64_t daily;
    std::int64_t phone;
  };
  // Text that is no whole number gives each cap its own default, 0 for daily and 20 for phone,
  // while a negative number becomes 0. INT64_MAX is accepted, and one more overflows and counts as
  // no number. C2 A0 is a no-break space and is trimmed like a blank; its literal is split so that
  // the digits 12 are not read as part of the hex escape.
  const Case cases[] = {{" 15 ", 15, 15},
                        {"+7", 7, 7},
                        {"-3", 0, 0},
                        {"abc", 0, 20},
                        {"", 0, 20},
                        {"1.5", 0, 20},
                        {"+-1", 0, 20},
                        {"9223372036854775807", INT64_MAX, INT64_MAX},
                        {"9223372036854775808", 0, 20},
                        {"-9223372036854775808", 0, 0},
                        {"\xC2\xA0"
                         "12\t",
                         12, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    put("daily_cap:a", c.stored);
    put("phone_daily_cap:a", c.stored);
    const auto s = load_account_settings(db.get(), "a");
    EXPECT_EQ(s.daily_cap, c.daily);
    EXPECT_EQ(s.phone_daily_cap, c.phone);
  }
}

TEST_F(Settings, ValidationTextsInTheirOrder) {
  auto base = account_settings_default();
  // Each case changes a fresh copy of the defaults. A message of nullopt means the record is
  // valid.
  struct Case {
    const char* name;
    std::function<void(AccountSettings&)> change;
    std::optional<std::string> message;
  };
  const std::string bad_form = "Giờ im lặng không hợp lệ (dạng HH:MM)";
  const std::string same = "Giờ bắt đầu và kết thúc khung giờ im lặng phải khác nhau";
  const std::string negative = "Giới hạn mỗi ngày không được âm";
  const std::string pin = "Mã ẩn không được có khoảng trắng đầu/cuối";
  // The checks run in the order quiet hours, caps, PIN, and the first failure decides the message.
  // The cases with two faults pin that order down. Quiet times are looked at only while quiet
  // hours are on, so "abc" passes when they are off.
  const Case cases[] = {
      {"defaults", [](auto&) {}, std::nullopt},
      {"letters, quiet off", [](auto& s) { s.quiet_from = "abc"; }, std::nullopt},
      {"letters, quiet on",
       [](auto& s) {
         s.quiet_enabled = true;
         s.quiet_from = "abc";
       },
       bad_form},
      {"24:00",
       [](auto& s) {
         s.quiet_enabled = true;
         s.quiet_to = "24:00";
       },
       bad_form},
      {"same minute",
       [](auto& s) {
         s.quiet_enabled = true;
         // Both spellings mean minute 7 * 60 + 5 = 425 of the day. The comparison has to work on
         // minutes, since the texts differ.
         s.quiet_from = "7:5";
         s.quiet_to = "07:05";
       },
       same},
      {"negative daily", [](auto& s) { s.daily_cap = -1; }, negative},
      {"negative phone", [](auto& s) { s.phone_daily_cap = -1; }, negative},
      {"quiet before caps",
       [](auto& s) {
         s.quiet_enabled = true;
         s.quiet_to = "x";
         s.daily_cap = -1;
       },
       bad_form},
      {"caps before pin",
       [](auto& s) {
         s.daily_cap = -1;
         s.hidden_pin = " 1";
       },
       negative},
      {"pin leading blank", [](auto& s) { s.hidden_pin = " 1234"; }, pin},
      {"pin trailing nbsp", [](auto& s) { s.hidden_pin = "1234\xC2\xA0"; }, pin},
      {"pin inner blank", [](auto& s) { s.hidden_pin = "12 34"; }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountSettings s = base;
    c.change(s);
    EXPECT_EQ(validate_account_settings(s), c.message);
    // The save must report the same message as the validator, so a caller can show it unchanged.
    auto saved = save_account_settings(conn, db.get(), shell, "a", s);
    if (c.message) {
      EXPECT_EQ(saved.error().text, *c.message);
    } else {
      EXPECT_TRUE(saved);
    }
  }
}

TEST_F(Settings, SaveStoresEveryKeyAndAnnouncesIt) {
  AccountSettings s = account_settings_default();
  s.scheduler_paused = true;
  s.quiet_from = "abc";  // quiet hours off: stored unchecked
  s.daily_cap = 30;
  s.phone_daily_cap = 0;
  s.auto_reply_enabled = true;
  // No accounts row exists for this id. Saving does not need one; the id only becomes the suffix
  // of each key.
  auto saved = save_account_settings(conn, db.get(), shell, "new-account", s).value();
  EXPECT_EQ(codec::encode(saved), codec::encode(s));
  EXPECT_EQ(stored("scheduler_paused:new-account"), "1");
  EXPECT_EQ(stored("quiet_enabled:new-account"), "0");
  EXPECT_EQ(stored("quiet_from:new-account"), "abc");
  EXPECT_EQ(stored("daily_cap:new-account"), "30");
  EXPECT_EQ(stored("phone_daily_cap:new-account"), "0");
  EXPECT_EQ(stored("hidden_pin:new-account"), "");  // an empty PIN is an empty value
  // One event for the whole save, not one for each key.
  EXPECT_EQ(shell.events,
            std::vector<std::string>{R"(settings-changed {"accountId":"new-account"})"});
  EXPECT_EQ(codec::encode(account_settings(conn, db.get(), "new-account")), codec::encode(s));
}

TEST_F(Settings, AFailedAccountSaveKeepsEarlierKeysAndSendsNoEvent) {
  // The trigger lets a single key fail in the middle of the save. Keys are written one after
  // another without a common transaction: scheduler_paused comes before quiet_to and stays stored,
  // daily_cap comes after it and is never written.
  ASSERT_TRUE(db::exec(db.get(),
                       "CREATE TRIGGER full BEFORE INSERT ON kv WHEN NEW.key = 'quiet_to:a'"
                       " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"));
  AccountSettings s = account_settings_default();
  s.scheduler_paused = true;
  auto saved = save_account_settings(conn, db.get(), shell, "a", s);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text, "db: database or disk is full");
  EXPECT_EQ(stored("scheduler_paused:a"), "1");
  EXPECT_EQ(stored("daily_cap:a"), std::nullopt);
  EXPECT_TRUE(shell.events.empty());
}

TEST_F(Settings, AppSaveSwitchesAutostartAndAnswersItsRealState) {
  AppSettings s;
  s.notifications = false;
  s.autostart = true;
  // The answer's autostart is what the shell reports after the switch, not a copy of the request.
  auto saved = save_app_settings(conn, db.get(), shell, s).value();
  EXPECT_FALSE(saved.notifications);
  EXPECT_TRUE(saved.prevent_sleep);
  EXPECT_TRUE(saved.autostart);
  EXPECT_EQ(stored("app:notifications"), "0");
  EXPECT_EQ(stored("app:close_to_tray"), "1");
  EXPECT_EQ(shell.events, std::vector<std::string>{"app-settings-changed null"});

  // Switched again even when already in that state.
  ASSERT_TRUE(save_app_settings(conn, db.get(), shell, s));
  // The shell is called on each save without comparing states first, so two saves make two calls.
  EXPECT_EQ(shell.autostart_calls, 2);

  // An entry that cannot be written still saves; the answer shows autostart off.
  shell.autostart_fails = true;
  // A refused autostart does not fail the save. The state cannot be read either, and that counts
  // as off.
  saved = save_app_settings(conn, db.get(), shell, s).value();
  EXPECT_FALSE(saved.autostart);
  EXPECT_FALSE(app_settings(conn, db.get(), shell).autostart);
}

TEST_F(Settings, AFailedAppSaveLeavesAutostartAndSendsNoEvent) {
  // The notifications key is written before prevent_sleep and stays. Autostart is switched only
  // after the keys are stored, so a failed write leaves it alone: no calls and no event.
  ASSERT_TRUE(db::exec(db.get(),
                       "CREATE TRIGGER full BEFORE INSERT ON kv WHEN NEW.key = 'app:prevent_sleep'"
                       " BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;"));
  AppSettings s;
  s.notifications = false;
  s.autostart = true;
  auto saved = save_app_settings(conn, db.get(), shell, s);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text, "db: disk I/O error");
  EXPECT_EQ(stored("app:notifications"), "0");
  EXPECT_EQ(shell.autostart_calls, 0);
  EXPECT_TRUE(shell.events.empty());
}

TEST_F(Settings, ThePinIsNeverStoredInClear) {
  use_file();
  // Nine digits are unlikely to turn up by chance among the file's bytes, so a match would mean
  // the PIN itself was written.
  const std::string pin = "739164825";
  AccountSettings s = account_settings_default();
  s.hidden_pin = pin;
  ASSERT_TRUE(save_account_settings(conn, db.get(), shell, "a", s));
  const auto value = stored("hidden_pin:a").value();
  EXPECT_TRUE(value.starts_with(secret::kMarker));
  EXPECT_EQ(load_account_settings(db.get(), "a").hidden_pin, pin);
  EXPECT_EQ(file_bytes().find(pin), std::string::npos);

  // A value that cannot be opened reads as no PIN, and says so.
  put("hidden_pin:b", std::string(secret::kMarker) + "AAAAAAAA");
  EXPECT_EQ(load_account_settings(db.get(), "b").hidden_pin, "");
  EXPECT_TRUE(load_account_settings(db.get(), "b").hidden_pin_unreadable);
  EXPECT_FALSE(load_account_settings(db.get(), "a").hidden_pin_unreadable);
  // The answer says so after the record's fields; a readable PIN's answer is the record alone.
  EXPECT_TRUE(encode_account_settings(load_account_settings(db.get(), "b"))
                  .ends_with(R"("autoReplyEnabled":false,"hiddenPinUnreadable":true})"));
  EXPECT_EQ(encode_account_settings(load_account_settings(db.get(), "a")),
            codec::encode(load_account_settings(db.get(), "a")));
}

TEST_F(Settings, AnEmptyPinReplacesAStoredOneOnlyWhenCleared) {
  AccountSettings s = account_settings_default();
  s.hidden_pin = "2468";
  ASSERT_TRUE(save_account_settings(conn, db.get(), shell, "a", s));
  const std::string sealed = stored("hidden_pin:a").value();
  const std::string unreadable = std::string(secret::kMarker) + "AAAAAAAA";
  put("hidden_pin:b", unreadable);

  // Screens that save the whole record (pause, auto-reply, safe hours) carry the PIN they read:
  // "" for one that cannot be opened, or none at all.
  AccountSettings whole = account_settings_default();
  whole.daily_cap = 9;
  for (const char* id : {"a", "b"}) {
    SCOPED_TRACE(id);
    // Without an EmptyPin argument an empty PIN means "leave the stored one". That protects both a
    // readable PIN and one that cannot be opened now.
    auto saved = save_account_settings(conn, db.get(), shell, id, whole).value();
    EXPECT_EQ(saved.daily_cap, 9);
  }
  // Sealing uses a fresh nonce, so an identical text shows that the row was left alone and not
  // sealed anew.
  EXPECT_EQ(stored("hidden_pin:a"), sealed);
  EXPECT_EQ(load_account_settings(db.get(), "a").hidden_pin, "2468");
  EXPECT_EQ(stored("hidden_pin:b"), unreadable);
  EXPECT_TRUE(load_account_settings(db.get(), "b").hidden_pin_unreadable);

  // Entered again: replaces the unreadable value. Cleared by the user: stored empty.
  whole.hidden_pin = "1357";
  // A PIN that is not empty replaces the stored value in either mode, and the unreadable flag goes
  // with it.
  auto again = save_account_settings(conn, db.get(), shell, "b", whole).value();
  EXPECT_EQ(again.hidden_pin, "1357");
  EXPECT_FALSE(again.hidden_pin_unreadable);
  whole.hidden_pin = "";
  // Only kClear turns an empty PIN into an empty stored value.
  ASSERT_TRUE(save_account_settings(conn, db.get(), shell, "a", whole, EmptyPin::kClear));
  EXPECT_EQ(stored("hidden_pin:a"), "");
}

TEST_F(Settings, AClearPinFromAnEarlierVersionIsProtectedAtStart) {
  use_file();
  const std::string pin = "582047391";
  // put() does no sealing, so the row holds the clear digits.
  put("hidden_pin:a", pin);
  put("hidden_pin:b", "");
  db.reset();  // closing folds the log into the file: the clear PIN is now in the database file
  // Confirms that the clear PIN really is on disk. Without this, the search after protection could
  // succeed for the wrong reason.
  ASSERT_NE(file_bytes().find(pin), std::string::npos);

  db = db::open_database((dir / "torvane.db").string()).value();
  EXPECT_EQ(load_account_settings(db.get(), "a").hidden_pin, pin);  // read as the PIN itself
  // Counts the PINs it sealed: a is 1, and the empty value of b is neither sealed nor counted.
  EXPECT_EQ(protect_clear_pins(db.get()).value(), 1);
  EXPECT_TRUE(stored("hidden_pin:a").value().starts_with(secret::kMarker));
  EXPECT_EQ(stored("hidden_pin:b"), "");
  EXPECT_EQ(load_account_settings(db.get(), "a").hidden_pin, pin);
  // Replacing a row can leave its old bytes in unused parts of a page or in the log. The search
  // covers both files while the connection is open, so the old digits must be gone from each.
  EXPECT_EQ(file_bytes().find(pin), std::string::npos);
  // A second run finds the value already marked and changes nothing, so the step can be repeated
  // at each start.
  EXPECT_EQ(protect_clear_pins(db.get()).value(), 0);
}

}  // namespace
}  // namespace torvane::settings
