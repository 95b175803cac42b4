// Message templates of each account and their quick replies in the account's Zalo page.
//
// The commands run on the command thread and take the database lock only for their own
// statements; they release it before pushing the quick-reply list, which takes it again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "base/records.h"
#include "base/result.h"
#include "page/app_state.h"

namespace torvane::templates {

inline constexpr std::string_view kNoNameText = "Đặt tên cho mẫu tin";
inline constexpr std::string_view kNoContentText = "Mẫu tin chưa có nội dung hoặc ảnh";

// One chip of the page's quick-reply bar: the template's raw text, placeholders and spin groups
// as typed. Images and the split option are not part of it.
struct QuickReply {
  std::string id;
  std::string name;
  std::string text;
  static constexpr std::string_view kName = "QuickReply";
  static constexpr auto fields() {
    return std::tuple{codec::field("id", &QuickReply::id), codec::field("name", &QuickReply::name),
                      codec::field("text", &QuickReply::text)};
  }
};

// One entry per template, in the same order.
std::vector<QuickReply> quick_reply_entries(std::vector<records::Template> templates);

// The arguments of `save_template`; an absent optional is none.
struct SaveTemplateArgs {
  std::string account_id;
  std::optional<std::string> id;
  std::string name;
  std::string text;
  std::optional<std::vector<std::string>> images;
  std::optional<bool> split_images;
};

// Validates (blank name, then blank text without images), writes the template and pushes the
// account's quick replies. A given id that is not this account's template gets a new id. Database
// failures answer "db: " and the library's message; nothing is pushed then.
Result<records::Template> save_template(App& app, AppState& state, const SaveTemplateArgs& args);

// By name, ASCII letters without case.
Result<std::vector<records::Template>> list_templates(AppState& state,
                                                      const std::string& account_id);

// Deletes the template `id` whatever its account and pushes the quick replies of every account,
// also when nothing was deleted. Answers the rows deleted, 0 or 1.
Result<std::int64_t> delete_template(App& app, AppState& state, const std::string& id);

// Sends the account's current templates to its Zalo page as quick replies, without waiting for the
// page. No web view: nothing is read or sent. A failed read sends the empty list. Reports nothing.
// Takes the database lock: never call it while holding it.
void push_quick_replies(App& app, AppState& state, const std::string& account_id);

}  // namespace torvane::templates
