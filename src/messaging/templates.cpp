#include "messaging/templates.h"

#include <fmt/format.h>

#include "base/ids.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "page/bridge.h"
#include "platform/shell.h"
#include "store/db.h"
#include "store/store_accounts.h"
#include "store/store_templates.h"

namespace torvane::templates {

namespace {

Error db_failure(const Error& e) { return Error{db::db_error_text(e)}; }

Result<std::int64_t> delete_template_row(sqlite3* db, const std::string& id) {
  auto st = DB_TRY(db::Stmt::prepare(db, "DELETE FROM templates WHERE id = ?1"));
  st.bind_text(1, id);
  return st.run();
}

}  // namespace

std::vector<QuickReply> quick_reply_entries(std::vector<records::Template> templates) {
  std::vector<QuickReply> entries;
  entries.reserve(templates.size());
  for (auto& t : templates) {
    entries.push_back(QuickReply{std::move(t.id), std::move(t.name), std::move(t.text)});
  }
  return entries;
}

Result<records::Template> save_template(App& app, AppState& state, const SaveTemplateArgs& args) {
  const std::string name(text::trim(args.name));
  if (name.empty()) return fail(std::string(kNoNameText));
  std::vector<std::string> images = args.images.value_or(std::vector<std::string>{});
  if (text::trim(args.text).empty() && images.empty()) {
    return fail(std::string(kNoContentText));
  }

  records::Template t;
  {
    auto db = state.lock_db();
    std::optional<records::Template> found;
    if (args.id) {
      auto read = db::select_template(db, args.account_id, *args.id);
      if (read) found = std::move(*read);
    }
    const std::int64_t now = timeutil::now_ts();
    t.id = found ? found->id : ids::new_hex_id();
    t.account_id = args.account_id;
    t.name = name;
    t.text = args.text;
    t.images = std::move(images);
    t.split_images = args.split_images.value_or(false);
    t.created_at = found ? found->created_at : now;
    t.updated_at = now;
    if (auto written = db::upsert_template(db, t); !written) {
      return tl::unexpected(db_failure(written.error()));
    }
  }
  push_quick_replies(app, state, t.account_id);
  return t;
}

Result<std::vector<records::Template>> list_templates(AppState& state,
                                                      const std::string& account_id) {
  auto db = state.lock_db();
  auto list = db::select_templates(db, account_id);
  if (!list) return tl::unexpected(db_failure(list.error()));
  return std::move(*list);
}

Result<std::int64_t> delete_template(App& app, AppState& state, const std::string& id) {
  std::int64_t deleted = 0;
  std::vector<records::Account> accounts;
  {
    auto db = state.lock_db();
    auto gone = delete_template_row(db, id);
    if (!gone) return tl::unexpected(db_failure(gone.error()));
    deleted = *gone;
    if (auto read = db::select_accounts(db)) accounts = std::move(*read);
  }
  for (const auto& account : accounts) push_quick_replies(app, state, account.id);
  return deleted;
}

void push_quick_replies(App& app, AppState& state, const std::string& account_id) {
  auto& shell = app.shell();
  const std::string label = bridge::zalo_label(account_id);
  if (!shell.has_webview(label)) return;
  std::vector<records::Template> list;
  {
    auto db = state.lock_db();
    if (auto read = db::select_templates(db, account_id)) list = std::move(*read);
  }
  const std::string items = codec::encode(quick_reply_entries(std::move(list)));
  (void)shell.eval(label, fmt::format("window.__qx && window.__qx.setQuickReplies({});", items));
}

}  // namespace torvane::templates
