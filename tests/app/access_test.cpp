/*
 * Checks the access rules that decide which web view may call which command and which links may be
 * opened outside. The tests build one rule table from a fixed configuration and put calls to it by
 * window, web view label and page origin, comparing either the pass or the exact refusal text.
 * Channel messages are read separately from the table, with the secret compared before a command
 * is handed on. The last test covers the pattern matching and URL parsing helpers on their own.
 */
#include "app/access.h"

#include <gtest/gtest.h>

namespace torvane::access {
namespace {

// Origins as a test build would set them, including a port, so the port rule is exercised.
app_config::BuiltInConfig test_config() {
  app_config::BuiltInConfig c;
  c.zalo_chat_origin = "https://chat.zalo.me";
  // The explicit port makes the two Zalo origins differ in more than the host: id.zalo.me passes
  // only with :8443, while chat.zalo.me passes with no port or with :443, the default for https.
  c.zalo_login_origin = "https://id.zalo.me:8443";
  c.maker_site = "https://quillon.vn";
  c.zalo_shortlink_host = "zalo.me";
  c.facebook_host = "www.facebook.com";
  return c;
}

// A null pointer rather than an empty string, because an empty string is itself an expected value:
// the case that sends an empty command name is refused with that empty name in the text.
constexpr const char* kOk = nullptr;

TEST(Access, RuleTable) {
  const auto table = build_rules(test_config());
  struct Case {
    const char* cmd;
    const char* window;
    const char* webview;
    const char* origin;
    const char* refused;  // kOk, or the command named in the refusal
  };
  // Both directions are covered: the interface is refused the bridge's commands just as a Zalo
  // view is refused the application's, even when the page shown has an origin that the view may
  // otherwise use.
  const Case cases[] = {
      // The interface on its own pages calls application commands and the shell operations.
      {"list_accounts", "main", "ui", "torvane://localhost/index.html", kOk},
      {"zalo_call", "main", "ui", "torvane://localhost/", kOk},
      {"shell_open_url", "main", "ui", "torvane://localhost/index.html", kOk},
      {"shell_reveal_item", "main", "ui", "torvane://localhost/index.html", kOk},
      // ... but not the bridge's commands, nor from a page that is not its own.
      {"bridge_result", "main", "ui", "torvane://localhost/index.html", "bridge_result"},
      {"bridge_event", "main", "ui", "torvane://localhost/index.html", "bridge_event"},
      {"list_accounts", "main", "ui", "https://chat.zalo.me/", "list_accounts"},
      {"list_accounts", "main", "ui", "torvane://evil/index.html", "list_accounts"},
      {"list_accounts", "main", "ui", "http://localhost/index.html", "list_accounts"},
      {"list_accounts", "other", "ui", "torvane://localhost/index.html", "list_accounts"},
      {"list_accounts", "main", "ui", "", "list_accounts"},
      // A misspelt name or a shell operation the interface does not use is refused, never
      // "not found".
      {"list_acounts", "main", "ui", "torvane://localhost/index.html", "list_acounts"},
      {"List_accounts", "main", "ui", "torvane://localhost/index.html", "List_accounts"},
      {"plugin:window|close", "main", "ui", "torvane://localhost/", "plugin:window|close"},
      {"", "main", "ui", "torvane://localhost/", ""},
      // Zalo web views: only the bridge's two commands, on the two Zalo origins or local pages.
      {"bridge_event", "main", "zalo-1f3a", "https://chat.zalo.me/", kOk},
      {"bridge_result", "main", "zalo-1f3a", "https://CHAT.zalo.me/chat?x=1#y", kOk},
      {"bridge_result", "main", "zalo-1f3a", "https://chat.zalo.me:443/", kOk},
      {"bridge_event", "main", "zalo-1f3a", "https://id.zalo.me:8443/account/qr", kOk},
      {"bridge_event", "main", "zalo-1f3a", "torvane://localhost/x", kOk},
      {"zalo_call", "main", "zalo-1f3a", "https://chat.zalo.me/", "zalo_call"},
      {"list_accounts", "main", "zalo-1f3a", "torvane://localhost/", "list_accounts"},
      {"shell_open_url", "main", "zalo-1f3a", "https://chat.zalo.me/", "shell_open_url"},
      {"bridge_event", "main", "zalo", "https://chat.zalo.me/", "bridge_event"},
      // A page that left the Zalo origins, look-alike hosts and ports, other schemes.
      {"bridge_event", "main", "zalo-1f3a", "https://www.facebook.com/", "bridge_event"},
      {"bridge_event", "main", "zalo-1f3a", "https://chat.zalo.me.evil.com/", "bridge_event"},
      {"bridge_event", "main", "zalo-1f3a", "https://evilchat.zalo.me/", "bridge_event"},
      {"bridge_event", "main", "zalo-1f3a", "https://chat.zalo.me@evil.com/", "bridge_event"},
      {"bridge_event", "main", "zalo-1f3a", "https://evil.com\\@chat.zalo.me/", "bridge_event"},
      {"bridge_event", "main", "zalo-1f3a", "http://chat.zalo.me/", "bridge_event"},
      {"bridge_event", "main", "zalo-1f3a", "https://chat.zalo.me:8443/", "bridge_event"},
      {"bridge_event", "main", "zalo-1f3a", "https://id.zalo.me/", "bridge_event"},
      {"bridge_event", "main", "zalo-1f3a", "about:blank", "bridge_event"},
      {"bridge_event", "main", "zalo-1f3a", "chat.zalo.me/", "bridge_event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " from " + c.webview + " at " + c.origin);
    // The table is built once and only read here, so the cases do not depend on their order.
    auto r = check(table, c.cmd, c.window, c.webview, c.origin);
    if (c.refused == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().text;
    } else {
      // This has to stop the case, since the next line reads the error, which exists only when the
      // result holds no value.
      ASSERT_FALSE(r.has_value());
      // The command is repeated exactly as it was sent, so List_accounts keeps its capital letter
      // and an empty name leaves two spaces in a row.
      EXPECT_EQ(r.error().text, std::string("Command ") + c.refused + " not allowed by ACL");
    }
  }
}

// Guards the table against a command that is added in one place but not the other. A new
// application command changes the counts below and must be callable from the interface yet not
// from a Zalo page.
TEST(Access, EveryCommandIsUnderOneRuleSet) {
  const auto table = build_rules(test_config());
  EXPECT_EQ(kApplicationCommands.size(), 66u);
  // The 2 stands for the bridge's commands, bridge_result and bridge_event; the shell operations
  // are counted from their own list, so adding one there needs no change here.
  EXPECT_EQ(table.commands.size(), 66u + 2u + kShellOperations.size());
  for (auto name : kApplicationCommands) {
    SCOPED_TRACE(std::string(name));
    EXPECT_TRUE(check(table, name, "main", "ui", "torvane://localhost/index.html"));
    EXPECT_FALSE(check(table, name, "main", "zalo-a", "https://chat.zalo.me/"));
  }
}

TEST(Access, OpenerScope) {
  const auto table = build_rules(test_config());
  const std::pair<const char*, bool> cases[] = {
      {"https://quillon.vn", true},
      {"https://quillon.vn/torvane/huong-dan?x=1", true},
      {"https://zalo.me/g/torvane", true},
      {"https://www.facebook.com/torvane", true},
      {"http://quillon.vn/", false},
      {"https://quillon.vn.evil.com/", false},
      {"https://evil.com/?https://quillon.vn/", false},
      {"https://quillon.vn@evil.com/", false},
      {"https://zalo.me/torvane", false},
      {"https://zalo.me/g", false},
      {"https://zalo.me/g/../evil", false},
      {"https://zalo.me/g/%2E%2E/evil", false},
      {"https://facebook.com/torvane", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(open_url_allowed(table, url), allowed);
  }
}

// A frame yields a command only when it is a JSON object with the full secret and a text command.
// Frames that fail in any of these ways get the same kind of refusal as a call that the rules do
// not allow.
TEST(Access, ChannelSecretIsCheckedFirst) {
  const std::string secret = "0fabf4db4fc9e28984e52b5d08b5f9df";
  const auto ok = read_message(
      R"({"secret":"0f1e2d3c4b5a69788796a5b4c3d2e1f0","cmd":"list_accounts","args":{"a":1}})",
      secret);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->cmd, "list_accounts");
  EXPECT_EQ(ok->args, json::Value({{"a", 1}}));
  // Absent arguments are read as an empty object, so later code can look up keys without a
  // separate case for a frame that has no args.
  EXPECT_EQ(
      read_message(R"({"secret":"0f1e2d3c4b5a69788796a5b4c3d2e1f0","cmd":"x"})", secret)->args,
      json::Value::object());

  // A frame without the secret (or with a wrong, empty or partial one) is refused like a call the
  // rules do not allow.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"cmd":"bridge_event","args":{}})", "bridge_event"},
      {R"({"secret":"","cmd":"bridge_event"})", "bridge_event"},
      {R"({"secret":"0f1e2d3c4b5a69788796a5b4c3d2e1f","cmd":"bridge_event"})", "bridge_event"},
      {R"({"secret":"0f1e2d3c4b5a69788796a5b4c3d2e1f00","cmd":"bridge_event"})", "bridge_event"},
      {R"({"secret":1,"cmd":"bridge_event"})", "bridge_event"},
      {R"({"secret":"0f1e2d3c4b5a69788796a5b4c3d2e1f0","cmd":5})", ""},
      {R"(["0f1e2d3c4b5a69788796a5b4c3d2e1f0","bridge_event"])", ""},
      {"not json", ""},
  };
  // The refusal names the command when the frame holds one as text, even though the secret did not
  // match. With cmd 5, an array or text that is not JSON there is no name to give, and the place
  // stays empty.
  for (const auto& [text, cmd] : refused) {
    SCOPED_TRACE(text);
    auto r = read_message(text, secret);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, std::string("Command ") + cmd + " not allowed by ACL");
  }
  EXPECT_FALSE(read_message(R"({"secret":"","cmd":"x"})", ""));  // no secret drawn: refuse all
}

// A star stands for zero or more characters and the pattern must cover the whole text, which is
// why zalo-* takes "zalo-" but not "xzalo-1".
TEST(Access, GlobAndUrl) {
  EXPECT_TRUE(glob_match("zalo-*", "zalo-"));
  EXPECT_TRUE(glob_match("*", ""));
  // The last star has to reach past the second b: a, X, b, YbZ, c.
  EXPECT_TRUE(glob_match("a*b*c", "aXbYbZc"));
  EXPECT_FALSE(glob_match("zalo-*", "xzalo-1"));
  EXPECT_FALSE(glob_match("main", "mainx"));

  // One URL exercises several rules: the scheme is lower-cased, an IPv6 host keeps its brackets,
  // and the path ends before the query and fragment.
  auto u = parse_url("HTTPS://[::1]:8443/p?q#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "[::1]");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/p");
  // Port 0 and ports above 65535 make the whole URL unreadable instead of falling back to the
  // default port.
  EXPECT_FALSE(parse_url("https://host:0/"));
  EXPECT_FALSE(parse_url("https://host:99999/"));
  EXPECT_FALSE(parse_url("https://ho st/"));
  EXPECT_FALSE(parse_url("https://ho%73t/"));
  EXPECT_FALSE(parse_url("https:///path"));
}

}  // namespace
}  // namespace torvane::access
