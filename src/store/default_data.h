// The message templates and keyword auto-reply rules every account starts with. Start-up and
// account creation seed from these same two tables.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace torvane::default_data {

struct TemplateDefault {
  std::string_view name;
  std::string_view text;  // template language: placeholders and {a|b} alternatives
};

struct AutoReplyDefault {
  std::string_view keywords;
  std::string_view match_mode;  // "exact", "starts" or "contains"
  std::string_view scope;       // "all", "friend" or "group"
  std::string_view reply;
  std::int64_t cooldown_secs;
};

// Ten templates, in order (their names begin with 01 to 10).
std::span<const TemplateDefault> templates();
// Nine rules, in order; all are stored enabled.
std::span<const AutoReplyDefault> auto_replies();

}  // namespace torvane::default_data
