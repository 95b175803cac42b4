/*
 * Decides whether a command sent from a web page may run, and whether a URL may be opened
 * externally. read_message checks a message's secret and extracts the command, and check then
 * looks that command up in a rule table and compares the calling window, webview and page origin
 * with its rules. Both the table's origins and the callers' URLs go through parse_url, so they are
 * compared in one normalised form. Whatever matches no rule is refused, and so is a URL that does
 * not parse. The shared table is built once from the built-in configuration and must stay sorted
 * by command name.
 */
#include "app/access.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace torvane::access {

// A name has to be in one of these three lists to get a table entry; check refuses any other.
// These and the application commands share one rule, which requires the local origin.
const std::vector<std::string_view> kShellOperations = {
    "shell_app_version", "shell_listen",    "shell_unlisten",
    "shell_open_dialog", "shell_open_url",  "shell_open_path",
    "shell_reveal_item", "shell_tray_host", "shell_toast",
};

const std::vector<std::string_view> kApplicationCommands = {
    "account_overview",
    "account_settings",
    "add_account",
    "add_jobs",
    "app_settings",
    "auto_reply_log",
    "cancel_batch",
    "cancel_export",
    "cancel_job",
    "cancel_members_export",
    "check_update",
    "clear_jobs",
    "clear_thread_autoreply",
    "close_zalo",
    "count_jobs",
    "delete_auto_reply",
    "delete_batch",
    "delete_job",
    "delete_jobs",
    "delete_template",
    "export_conversation",
    "export_group_members",
    "friend_bulk_cancel",
    "friend_check_accepted",
    "friend_delete",
    "friend_import",
    "friend_import_phones",
    "friend_list",
    "friend_preview_message",
    "friend_recall_all_zalo",
    "friend_recall_now",
    "friend_recall_tool_sent",
    "friend_requeue",
    "friend_save_settings",
    "friend_send_now",
    "friend_settings",
    "import_member_targets",
    "import_phone_targets",
    "install_update",
    "list_accounts",
    "list_auto_replies",
    "list_batches",
    "list_contacts",
    "list_group_members",
    "list_jobs",
    "list_templates",
    "list_thread_autoreply",
    "open_zalo",
    "refresh_threads",
    "remove_account",
    "rename_account",
    "rename_batch",
    "render_preview",
    "retry_batch",
    "run_jobs_now",
    "save_account_settings",
    "save_app_settings",
    "save_auto_reply",
    "save_template",
    "scheduler_info",
    "set_contacts_excluded",
    "set_contacts_tag",
    "set_zalo_viewport",
    "sync_contacts",
    "zalo_call",
    "zalo_status",
};

// Unlike the two lists above, these are also accepted from the two configured remote origins.
const std::vector<std::string_view> kBridgeCommands = {"bridge_event", "bridge_result"};

namespace {

int default_port(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return 0;
}

// An underscore, percent sign or colon fails here and makes parse_url refuse the whole URL. The
// cast is needed because isalnum is undefined for negative char values.
bool host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "." and ".." segments, also percent-encoded, would let a path leave the prefix it starts with.
bool has_dot_segment(std::string_view path) {
  size_t start = 0;
  // The <= lets the segment after the last slash be examined, even an empty one. In "/g/%2E%2e"
  // the segments are "", "g" and "%2E%2e"; the last counts two dots and gives true.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    int dots = 0;
    bool other = false;
    for (size_t i = 0; i < seg.size() && !other; ++i) {
      if (seg[i] == '.') {
        ++dots;
      } else if (seg[i] == '%' && i + 2 < seg.size() && seg[i + 1] == '2' &&
                 (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
        ++dots;
        i += 2;
      } else {
        other = true;
      }
    }
    // Three or more dots are an ordinary name, and so is a segment with any other character, such
    // as "..a".
    if (!other && (dots == 1 || dots == 2)) return true;
    start = end + 1;
  }
  return false;
}

// Takes scheme, host and port from origin and ignores its path; the prefix comes from the second
// argument. If origin does not parse, host stays empty and origin_matches then refuses every URL
// for this rule.
OriginRule remote_rule(std::string_view origin, std::string_view path_prefix) {
  OriginRule r;
  if (auto u = parse_url(origin)) {
    r.scheme = u->scheme;
    r.host = u->host;
    r.port = u->port;
  }
  r.path_prefix = std::string(path_prefix);
  return r;
}

OriginRule host_rule(std::string_view host, std::string_view path_prefix) {
  return remote_rule(fmt::format("https://{}/", host), path_prefix);
}

OriginRule local_rule() {
  OriginRule r;
  r.local = true;
  return r;
}

bool origin_matches(const OriginRule& rule, const std::optional<Url>& url) {
  if (!url) return false;
  // The port plays no part in recognising the local origin.
  bool local = url->scheme == kLocalScheme && url->host == kLocalHost;
  if (rule.local) return local;
  // A local page never satisfies a remote rule, so a command meant for both needs a rule of each
  // kind.
  if (local || rule.host.empty()) return false;
  if (url->scheme != rule.scheme || url->host != rule.host || url->port != rule.port) return false;
  if (!url->path.starts_with(rule.path_prefix)) return false;
  // The prefix "/" covers the whole host, so dot segments cannot leave it and the scan is skipped.
  // Under "/g/", the path "/g/../x" passes the prefix test but is refused here.
  return rule.path_prefix == "/" || !has_dot_segment(url->path);
}

bool any_glob(const std::vector<std::string>& patterns, std::string_view text) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return glob_match(p, text); });
}

}  // namespace

// Returns scheme and host in lower case, a port with its default filled in, and a path without
// query or fragment. Anything doubtful gives nullopt, which callers treat as no match.
std::optional<Url> parse_url(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Browsers read a backslash as a slash and drop some control characters, so such text could
    // name a different host there than here.
    if (u <= 0x20 || u == 0x7f || c == '\\') return std::nullopt;
  }
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view after = auth_end == std::string_view::npos ? "" : rest.substr(auth_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }

  Url url;
  url.scheme = lower(scheme);
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 address contains colons, so its port is sought after the bracket:
  // "[::1]:8080" gives host "[::1]", brackets kept, and port 8080.
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    for (char c : host.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
        return std::nullopt;
      }
    }
    std::string_view tail = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return std::nullopt;
      port = tail.substr(1);
    }
  } else {
    // Splitting at the last colon leaves any earlier one in host, where host_char refuses it.
    if (auto pc = host.rfind(':'); pc != std::string_view::npos) {
      port = host.substr(pc + 1);
      host = host.substr(0, pc);
    }
    if (!std::all_of(host.begin(), host.end(), host_char)) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  url.host = lower(host);
  url.port = default_port(url.scheme);
  if (!port.empty()) {
    int p = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The ptr test refuses trailing text such as "80a", which from_chars would otherwise accept as
    // 80.
    if (ec != std::errc() || ptr != port.data() + port.size() || p <= 0 || p > 65535) {
      return std::nullopt;
    }
    url.port = p;
  }
  std::string_view path = after.substr(0, after.find_first_of("?#"));
  url.path = path.empty() ? "/" : std::string(path);
  return url;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with one back-tracking point: '*' matches any run, every other character
  // itself.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Let the last star swallow one more character and retry. For "*ab" on "aab", b fails
      // against the second a, so matching restarts at text index 1 and succeeds.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Text is used up here; a pattern with characters left other than trailing stars does not match.
  return p == pattern.size();
}

RuleTable build_rules(const app_config::BuiltInConfig& config) {
  RuleTable table;
  const Rule ui_rule{{"main"}, {"ui"}, local_rule()};
  for (auto name : kApplicationCommands) table.commands.push_back({std::string(name), {ui_rule}});
  for (auto name : kShellOperations) table.commands.push_back({std::string(name), {ui_rule}});
  const std::vector<Rule> bridge_rules = {
      {{"main"}, {"zalo-*"}, remote_rule(config.zalo_chat_origin, "/")},
      {{"main"}, {"zalo-*"}, remote_rule(config.zalo_login_origin, "/")},
      {{"main"}, {"zalo-*"}, local_rule()},
  };
  for (auto name : kBridgeCommands) table.commands.push_back({std::string(name), bridge_rules});
  // check finds commands by binary search, which needs this order.
  std::sort(table.commands.begin(), table.commands.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  table.open_url_scope = {
      remote_rule(config.maker_site, "/"),
      host_rule(config.zalo_shortlink_host, "/g/"),
      host_rule(config.facebook_host, "/"),
  };
  return table;
}

// Built on the first call and shared afterwards; C++ makes this initialisation thread-safe.
const RuleTable& rules() {
  static const RuleTable table = build_rules(app_config::built_in());
  return table;
}

std::string refusal_text(std::string_view cmd) {
  return fmt::format("Command {} not allowed by ACL", cmd);
}

Result<void> check(const RuleTable& table, std::string_view cmd, std::string_view window_label,
                   std::string_view webview_label, std::string_view origin_url) {
  auto it = std::lower_bound(table.commands.begin(), table.commands.end(), cmd,
                             [](const auto& entry, std::string_view c) { return entry.first < c; });
  if (it == table.commands.end() || it->first != cmd) return fail(refusal_text(cmd));
  const auto url = parse_url(origin_url);
  for (const auto& rule : it->second) {
    // One single rule must accept webview, window and origin together; matches spread over several
    // rules do not add up.
    if (any_glob(rule.webviews, webview_label) && any_glob(rule.windows, window_label) &&
        origin_matches(rule.origin, url)) {
      return {};
    }
  }
  return fail(refusal_text(cmd));
}

bool open_url_allowed(const RuleTable& table, std::string_view url) {
  const auto parsed = parse_url(url);
  // Requires https before any scope is consulted. Hosts must then be equal, so a subdomain needs a
  // scope of its own.
  if (!parsed || parsed->scheme != "https") return false;
  return std::any_of(table.open_url_scope.begin(), table.open_url_scope.end(),
                     [&](const OriginRule& r) { return origin_matches(r, parsed); });
}

std::string open_url_refusal(std::string_view url) {
  return fmt::format("Not allowed to open url {}", url);
}

Result<Message> read_message(std::string_view text, std::string_view secret) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return fail(refusal_text(""));
  const auto& v = *parsed;
  std::string cmd;
  // Read before the secret is checked so that refusals can name the command; it stays empty when
  // absent or not a string.
  if (auto c = v.find("cmd"); c != v.end() && c->is_string()) cmd = c->get<std::string>();
  auto s = v.find("secret");
  if (s == v.end() || !s->is_string()) return fail(refusal_text(cmd));
  const auto& given = s->get_ref<const std::string&>();
  // Compare in time independent of where the texts differ.
  unsigned diff = given.size() != secret.size() || secret.empty() ? 1u : 0u;
  // The loop covers the whole given text without an early exit. The modulo keeps the index in
  // range when that text is longer than the secret, a case diff already marks as refused. An empty
  // secret refuses every message.
  for (size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i]) ^
            static_cast<unsigned char>(secret.empty() ? 0 : secret[i % secret.size()]);
  }
  if (diff != 0) return fail(refusal_text(cmd));
  if (v.find("cmd") == v.end() || !v["cmd"].is_string()) return fail(refusal_text(cmd));
  Message m;
  m.cmd = std::move(cmd);
  auto a = v.find("args");
  // Missing args become an empty object; present ones are passed on whatever their JSON type.
  m.args = a == v.end() ? json::Value::object() : *a;
  return m;
}

}  // namespace torvane::access
