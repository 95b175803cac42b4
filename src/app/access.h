// Who may call which command: a fixed rule table decided by the calling window's label, the calling
// web view's label and the origin of the page that calls. Refusals happen before any argument is
// read and all say "Command {} not allowed by ACL".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_config.h"
#include "base/json.h"
#include "base/result.h"

namespace torvane::access {

// The scheme and host of the pages served from the program's own assets.
inline constexpr std::string_view kLocalScheme = "torvane";
inline constexpr std::string_view kLocalHost = "localhost";

// The parts of an absolute hierarchical URL that the rules compare. Scheme and host are lower
// case; `port` is the explicit port or the scheme's default (0 when it has none); `path` starts
// with "/" (an empty path reads as "/") and excludes the query and fragment.
struct Url {
  std::string scheme;
  std::string host;
  int port = 0;
  std::string path;
};

// std::nullopt for anything that is not a plain absolute URL with a host: relative references,
// back-slashes, white space or control characters, a host with characters outside letters,
// digits, '-', '.' and a bracketed IPv6 form, or a bad port.
std::optional<Url> parse_url(std::string_view text);

// A page origin a rule accepts: pages of the program's own assets, or remote pages of one scheme,
// host and port whose path starts with `path_prefix`.
struct OriginRule {
  bool local = false;
  std::string scheme;
  std::string host;
  int port = 0;
  std::string path_prefix = "/";
};

struct Rule {
  std::vector<std::string> windows;   // glob patterns, '*' for any run of characters
  std::vector<std::string> webviews;  // glob patterns
  OriginRule origin;
};

struct RuleTable {
  std::vector<std::pair<std::string, std::vector<Rule>>> commands;  // sorted by name
  std::vector<OriginRule> open_url_scope;
};

// The shell operations the interface may call, beside the application's commands.
extern const std::vector<std::string_view> kShellOperations;
// The 65 application commands the interface may call.
extern const std::vector<std::string_view> kApplicationCommands;
// The two commands of the page bridge, callable from Zalo web views.
extern const std::vector<std::string_view> kBridgeCommands;

// The rule table of a configuration (its Zalo origins and opener hosts).
RuleTable build_rules(const app_config::BuiltInConfig& config);
// The table of this build, made once.
const RuleTable& rules();

bool glob_match(std::string_view pattern, std::string_view text);

// Lets the call through, or fails with "Command {} not allowed by ACL".
Result<void> check(const RuleTable& table, std::string_view cmd, std::string_view window_label,
                   std::string_view webview_label, std::string_view origin_url);

// Whether the opener may open `url` in the default browser.
bool open_url_allowed(const RuleTable& table, std::string_view url);
std::string open_url_refusal(std::string_view url);  // the opener's own error text

// One message of a page's command channel: the JSON text {"secret","cmd","args"}.
struct Message {
  std::string cmd;
  json::Value args;  // {} when absent
};

// Reads a channel message. A message that is not an object or whose secret is not exactly
// `secret` is refused like a call the rules do not allow, before anything else is looked at.
Result<Message> read_message(std::string_view text, std::string_view secret);

std::string refusal_text(std::string_view cmd);

}  // namespace torvane::access
