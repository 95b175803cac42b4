#include "page/accounts.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/app_config.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "build_config.h"
#include "page/bridge.h"
#include "platform/shell.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/store_accounts.h"
#include "store/store_jobs.h"
#include "store/store_templates.h"

namespace torvane::accounts {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kStatusTimeoutMs = 3000;
constexpr std::uint64_t kDefaultCallTimeoutMs = 15000;
constexpr std::uint64_t kFillTimeoutMs = 15000;
constexpr auto kReadyWait = 60s;

std::shared_ptr<spdlog::logger> logger() { return log::get("accounts"); }

// Two openings never build web views at the same time.
std::mutex g_create_mutex;
// Placements run one at a time, each with the viewport stored when it starts: a placement that
// began before the interface's latest rectangle can never finish after it with an older one.
std::mutex g_place_mutex;

std::optional<Viewport> stored_viewport(AppState& state) {
  std::lock_guard lock(state.viewport_mutex);
  return state.viewport;
}

bool shows_rectangle(const Viewport& v) { return v.w > 1 && v.h > 1; }

// Whether the viewport puts the web view `label` on screen.
bool shows_view(const Viewport& v, const std::string& label) {
  return v.visible && shows_rectangle(v) && label == bridge::zalo_label(v.account_id);
}

// The page draws its busy overlay only while it is on screen. Nothing waits for the page; a page
// without the bridge script ignores it.
void tell_on_screen(platform::Shell& shell, const std::string& label, bool shown) {
  (void)shell.eval(label, fmt::format("window.__qx && window.__qx.setOnScreen({{\"shown\":{}}});",
                                      shown ? "true" : "false"));
}

// "db: " and the database's message.
Error db_error(const Error& e) { return Error{db::db_error_text(e)}; }

Result<void> require_account(AppState& state, const std::string& account_id) {
  auto db = state.lock_db();
  auto account = db::select_account(db, account_id);
  if (!account) return tl::unexpected(db_error(account.error()));
  if (!*account) return fail(std::string(kNoAccountText));
  return {};
}

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

// The account's name, "" when it cannot be read.
std::string account_name(AppState& state, const std::string& account_id) {
  auto db = state.lock_db();
  auto account = db::select_account(db, account_id);
  return account && *account ? (*account)->name : std::string();
}

}  // namespace

std::string start_page() { return app_config::built_in().zalo_chat_origin + "/"; }
std::string chat_host() { return bridge::host_of(app_config::built_in().zalo_chat_origin); }
std::string login_host() { return bridge::host_of(build::kZaloLoginOrigin); }

// ---------------------------------------------------------------- web views

Result<std::string> account_data_dir(App& app, const std::string& account_id) {
  auto base = app.shell().app_data_dir();
  if (!base) return tl::unexpected(base.error());
  return (fs::path(*base) / "accounts" / account_id).string();
}

bool has_zalo_window(App& app, const std::string& account_id) {
  return app.shell().has_webview(bridge::zalo_label(account_id));
}

void apply_stored_viewport(App& app, AppState& state) {
  std::lock_guard place(g_place_mutex);
  if (auto viewport = stored_viewport(state)) apply_viewport(app, *viewport);
}

void apply_viewport(App& app, const Viewport& viewport) {
  auto& shell = app.shell();
  for (const auto& label : shell.webview_labels()) {
    if (!bridge::account_of_label(label)) continue;
    const bool shown = shows_view(viewport, label);
    if (shown) {
      (void)shell.place_webview(label,
                                platform::Rect{viewport.x, viewport.y, viewport.w, viewport.h});
    } else {
      (void)shell.park_webview(label);
    }
    tell_on_screen(shell, label, shown);
  }
}

void tell_page_on_screen(App& app, AppState& state, const std::string& account_id) {
  std::lock_guard place(g_place_mutex);
  const std::string label = bridge::zalo_label(account_id);
  if (!app.shell().has_webview(label)) return;
  const auto viewport = stored_viewport(state);
  tell_on_screen(app.shell(), label, viewport && shows_view(*viewport, label));
}

// The bridge script recognises the chat page by its host (with port). It assumes the real Zalo
// host; a build pointed at another chat origin (a test fixture) tells it the configured one.
static std::string zalo_init_script(const std::string& page_script) {
  std::string script = "window.__QX_DEBUG = false;\n";
  std::string_view origin = app_config::built_in().zalo_chat_origin;
  auto scheme = origin.find("://");
  std::string_view host = scheme == std::string_view::npos ? origin : origin.substr(scheme + 3);
  host = host.substr(0, host.find('/'));
  if (host != "chat.zalo.me") script += "window.__QX_CHAT_HOST = " + json::quote(host) + ";\n";
  return script + page_script;
}

Result<void> open_zalo_window(App& app, AppState& state, const std::string& account_id) {
  std::lock_guard create(g_create_mutex);
  auto& shell = app.shell();
  const auto viewport = stored_viewport(state);
  const std::string label = bridge::zalo_label(account_id);
  if (shell.has_webview(label)) {
    apply_stored_viewport(app, state);
    return {};
  }
  if (!shell.has_main_window()) return fail(std::string(kMainMissingText));
  auto dir = account_data_dir(app, account_id);
  if (!dir) return tl::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail(ec.message());

  platform::WebViewSpec spec;
  spec.label = label;
  spec.url = start_page();
  if (spec.url.find("://") == std::string::npos || bridge::host_of(spec.url).empty()) {
    return fail("relative URL without a base");
  }
  spec.profile_dir = *dir;
  spec.init_script = zalo_init_script(app.page_script);
  spec.bounds = platform::Rect{0, 0, 800, 600};
  if (viewport && shows_rectangle(*viewport)) {
    spec.bounds = platform::Rect{viewport->x, viewport->y, viewport->w, viewport->h};
  }
  spec.title = account_name(state, account_id);

  auto added = shell.add_webview(spec);
  if (!added && !shell.has_webview(label)) return tl::unexpected(added.error());
  // A new page: auto-reply answers what comes from this moment on.
  state.mark_reply_start(account_id, timeutil::now_ms());
  if (viewport) {
    apply_stored_viewport(app, state);
  } else {
    (void)shell.park_webview(label);
  }
  return {};
}

void close_zalo_window(App& app, const std::string& account_id) {
  const std::string label = bridge::zalo_label(account_id);
  if (!app.shell().has_webview(label)) return;
  (void)app.shell().close_webview(label);
}

void reopen_windows_at_start(App& app, AppState& state) {
  app.clock.sleep(800ms);
  std::vector<records::Account> list;
  {
    auto db = state.lock_db();
    auto read = db::select_accounts(db);
    if (read) list = std::move(*read);
  }
  for (const auto& account : list) {
    auto opened = open_zalo_window(app, state, account.id);
    if (!opened) log::get("")->warn("start zalo for {}: {}", account.name, opened.error().text);
  }
}

// ---------------------------------------------------------------- readiness

namespace {

bool reports_logged_in(const json::Value& status) {
  if (!status.is_object()) return false;
  auto logged_in = status.find("loggedIn");
  return logged_in != status.end() && logged_in->is_boolean() && logged_in->get<bool>();
}

}  // namespace

bool page_signed_in(App& app, AppState& state, const std::string& account_id) {
  auto status = bridge::call(app, state, account_id, "status", nullptr, kStatusTimeoutMs);
  return status && reports_logged_in(*status);
}

Result<void> wait_ready(App& app, AppState& state, const std::string& account_id) {
  if (!has_zalo_window(app, account_id)) {
    auto opened = open_zalo_window(app, state, account_id);
    if (!opened) return opened;
  }
  const auto start = app.clock.now();
  const std::string qr_host = login_host();
  const std::string label = bridge::zalo_label(account_id);
  Result<json::Value> last = fail("chưa hỏi được trạng thái");
  bool dialog = false;
  while (app.clock.now() - start < kReadyWait) {
    // A page whose script dialog waits for the user runs no script: it is not asked meanwhile,
    // and the dialog is left for the user to answer.
    dialog = app.shell().script_dialog_open(label);
    if (dialog) {
      app.clock.sleep(1s);
      continue;
    }
    last = bridge::call(app, state, account_id, "status", nullptr, kStatusTimeoutMs);
    if (last && last->is_object()) {
      if (reports_logged_in(*last)) return {};
      auto host = last->find("host");
      if (host != last->end() && host->is_string() && host->get<std::string>() == qr_host) {
        return fail(std::string(kQrPageText));
      }
    }
    app.clock.sleep(1s);
  }
  if (dialog) {
    return fail(fmt::format(
        "Cửa sổ Zalo không sẵn sàng sau 60s ({}). Hãy trả lời hộp thoại đó trong cửa sổ Zalo.",
        bridge::kDialogWaitsText));
  }
  std::string detail;
  if (!last) {
    detail = fmt::format("bridge không trả lời: {}", last.error().text);
  } else {
    auto text_or = [&](const char* key, const char* fallback) {
      if (last->is_object()) {
        auto it = last->find(key);
        if (it != last->end() && it->is_string()) return it->get<std::string>();
      }
      return std::string(fallback);
    };
    detail = fmt::format("trang {} ({}), tiêu đề \"{}\", chưa thấy khung chat",
                         text_or("host", "?"), text_or("readyState", "?"), text_or("title", ""));
  }
  return fail(fmt::format(
      "Cửa sổ Zalo không sẵn sàng sau 60s ({}). Nếu Zalo đang tải, thử lại sau; nếu không, bấm "
      "'Mở cửa sổ Zalo' hoặc tải lại trang Zalo.",
      detail));
}

void quick_reply_task(App& app, AppState& state, const std::string& account_id,
                      const std::string& text) {
  auto filled = bridge::call(app, state, account_id, "fillComposer", json::Value{{"text", text}},
                             kFillTimeoutMs);
  if (!filled) logger()->warn("quick reply: {}", filled.error().text);
}

// ---------------------------------------------------------------- account commands

void emit_accounts_changed(App& app) { app.shell().emit("accounts-changed", nullptr); }

Result<std::vector<records::Account>> list_accounts(AppState& state) {
  auto db = state.read_db();
  auto list = db::select_accounts(db);
  if (!list) return tl::unexpected(db_error(list.error()));
  return std::move(*list);
}

Result<records::Account> add_account(App& app, AppState& state,
                                     const std::optional<std::string>& name) {
  records::Account account;
  {
    auto db = state.lock_db();
    auto existing = db::select_accounts(db);
    if (!existing) return tl::unexpected(db_error(existing.error()));
    account.id = ids::new_hex_id();
    account.name =
        (name && !is_blank(*name)) ? *name : fmt::format("Tài khoản {}", existing->size() + 1);
    account.status = "new";
    account.created_at = timeutil::now_ts();
    auto inserted = db::insert_account(db, account);
    if (!inserted) return tl::unexpected(db_error(inserted.error()));
    // A seeder that fails leaves the account as it is.
    (void)db::seed_default_templates(db, account.id);
    (void)db::seed_default_auto_replies(db, account.id);
  }
  emit_accounts_changed(app);
  auto opened = open_zalo_window(app, state, account.id);
  if (!opened) return tl::unexpected(opened.error());
  return account;
}

Result<void> rename_account(App& app, AppState& state, const std::string& id,
                            const std::string& name) {
  {
    auto db = state.lock_db();
    auto renamed = db::rename_account(db, id, std::string(text::trim(name)));
    if (!renamed) return tl::unexpected(db_error(renamed.error()));
  }
  emit_accounts_changed(app);
  (void)app.shell().set_webview_title(bridge::zalo_label(id), std::string(text::trim(name)));
  return {};
}

bool has_control_char(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F in UTF-8: C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool is_plain_folder_name(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || has_control_char(id)) return false;
  return id.find_first_of("/\\:") == std::string_view::npos;
}

void remove_account_folder(App& app, const std::string& path) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    app.clock.sleep(500ms);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec)) || ec) return;
    fs::remove_all(path, ec);
    if (!ec) return;
  }
  logger()->warn("could not remove profile dir {}", path);
}

Result<void> remove_account(App& app, AppState& state, const std::string& id) {
  // Such an id names no account, and cut at a NUL its folder path would name another's.
  if (has_control_char(id)) return fail(std::string(kBadIdText));
  close_zalo_window(app, id);
  bool deleted = false;
  {
    auto db = state.lock_db();
    auto removed = db::delete_account_cascade(db, id);
    if (!removed) return tl::unexpected(db_error(removed.error()));
    deleted = *removed;
  }
  emit_accounts_changed(app);
  if (!deleted || !is_plain_folder_name(id)) return {};
  auto dir = account_data_dir(app, id);
  if (!dir) return {};
  // Exactly accounts/<id>: one component below the accounts folder.
  const fs::path path(*dir);
  if (path.filename() != id || path.parent_path().filename() != "accounts") return {};
  app.spawn([&app, path = *dir] { remove_account_folder(app, path); });
  return {};
}

std::optional<std::int64_t> parse_synced_at(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  std::uint64_t magnitude = 0;
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(INT64_MAX) + 1;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    if (magnitude > (kLimit - static_cast<std::uint64_t>(c - '0')) / 10) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (negative) {
    if (magnitude == kLimit) return INT64_MIN;
    return -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude == kLimit) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::string> account_hidden_pin(sqlite3* db, const std::string& account_id) {
  auto pin = settings::load_account_settings(db, account_id).hidden_pin;
  if (is_blank(pin)) return std::nullopt;
  return pin;
}

// ---------------------------------------------------------------- Zalo window commands

Result<void> open_zalo(App& app, AppState& state, const std::string& account_id) {
  if (auto found = require_account(state, account_id); !found) return found;
  return open_zalo_window(app, state, account_id);
}

void close_zalo(App& app, const std::string& account_id) { close_zalo_window(app, account_id); }

json::Value zalo_status(App& app, AppState& state, const std::string& account_id) {
  if (!has_zalo_window(app, account_id)) {
    return json::Value{{"windowOpen", false}, {"loggedIn", false}};
  }
  if (auto failed = app.shell().load_error(bridge::zalo_label(account_id))) {
    return json::Value{{"windowOpen", true},
                       {"loggedIn", false},
                       {"loadFailed", true},
                       {"error", fmt::format("{}: {}", kLoadFailedText, *failed)}};
  }
  auto status = bridge::call(app, state, account_id, "status", nullptr, kStatusTimeoutMs);
  if (!status) {
    return json::Value{{"windowOpen", true}, {"loggedIn", false}, {"error", status.error().text}};
  }
  if (status->is_object()) (*status)["windowOpen"] = true;
  return std::move(*status);
}

Result<json::Value> zalo_call(App& app, AppState& state, const std::string& account_id,
                              const std::string& method, std::optional<json::Value> params,
                              std::optional<std::uint64_t> timeout_ms) {
  json::Value sent = params ? std::move(*params) : json::Value(nullptr);
  return bridge::call(app, state, account_id, method, sent,
                      timeout_ms.value_or(kDefaultCallTimeoutMs));
}

Result<void> set_zalo_viewport(App& app, AppState& state, Viewport viewport) {
  {
    std::lock_guard lock(state.viewport_mutex);
    state.viewport = viewport;
  }
  if (viewport.visible && !has_zalo_window(app, viewport.account_id)) {
    if (auto found = require_account(state, viewport.account_id); !found) return found;
    if (auto opened = open_zalo_window(app, state, viewport.account_id); !opened) return opened;
  }
  apply_stored_viewport(app, state);
  return {};
}

}  // namespace torvane::accounts
