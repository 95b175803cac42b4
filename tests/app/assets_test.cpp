#include "app/assets.h"

#include <regex>

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace torvane::assets {
namespace {

std::vector<unsigned char> compress(std::string_view text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(
      BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE, text.size(),
      reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A small table shaped like the interface's output, plus a page and a folder with its own index.
struct Fixture {
  std::vector<std::pair<std::string, std::vector<unsigned char>>> files;
  std::vector<Entry> entries;
  Fixture(std::initializer_list<std::pair<std::string, std::string>> content) {
    for (const auto& [path, text] : content) files.push_back({path, compress(text)});
    for (size_t i = 0; i < files.size(); ++i) {
      entries.push_back({files[i].first, files[i].second, content.begin()[i].second.size()});
    }
  }
};

TEST(Assets, LookupAndFallbacks) {
  Fixture f{{"/index.html", "<entry>"},
            {"/assets/index-AbC12345.js", "console.log('Tin nhắn')"},
            {"/assets/index-AbC12345.css", "body{}"},
            {"/about.html", "<about>"},
            {"/docs/index.html", "<docs>"}};
  struct Case {
    const char* request;
    const char* served_key;
    const char* type;
  };
  const Case cases[] = {
      {"/assets/index-AbC12345.js", "/assets/index-AbC12345.js", "text/javascript"},
      {"/assets/index-AbC12345.css", "/assets/index-AbC12345.css", "text/css"},
      {"/index.html", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/nothing/here", "/index.html", "text/html"},
      {"/assets/index-abc12345.js", "/index.html", "text/html"},  // letter case differs
      {"/INDEX.HTML", "/index.html", "text/html"},
      {"assets/index-AbC12345.js", "/index.html", "text/html"},  // keys begin with "/"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto a = lookup(f.entries, c.request);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->path, c.served_key);
    EXPECT_EQ(a->content_type, c.type);
  }
  EXPECT_EQ(lookup(f.entries, "/assets/index-AbC12345.js")->bytes, "console.log('Tin nhắn')");
}

TEST(Assets, BrokenEntryCountsAsMissing) {
  Fixture f{{"/index.html", "<entry>"}, {"/a.html", "<a>"}, {"/a", "<plain a>"}};
  f.entries[2].brotli = f.entries[2].brotli.first(f.entries[2].brotli.size() / 2);  // truncated
  EXPECT_EQ(lookup(f.entries, "/a")->path, "/a.html");
  f.entries[0].size += 1;  // decodes, but not to the recorded size
  EXPECT_FALSE(lookup(f.entries, "/nothing").has_value());
  EXPECT_FALSE(lookup(std::span<const Entry>{}, "/").has_value());
}

// The built table: the entry page names a script and a style sheet that exist under exactly the
// paths it gives, and the page scripts are embedded whole.
TEST(Assets, EmbeddedInterfaceIsComplete) {
  auto index = lookup("/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_NE(index->bytes.find("<div id=\"root\">"), std::string::npos);
  std::regex ref(R"re((?:src|href)="(/[^"]+)")re");
  for (auto it = std::sregex_iterator(index->bytes.begin(), index->bytes.end(), ref);
       it != std::sregex_iterator(); ++it) {
    std::string path = (*it)[1];
    SCOPED_TRACE(path);
    auto a = lookup(path);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->path, path);
  }
  for (const auto& e : table()) EXPECT_TRUE(decode(e).has_value()) << e.path;
  EXPECT_NE(channel_script().find("@TORVANE_SECRET@"), std::string_view::npos);
  EXPECT_TRUE(channel_script().ends_with("})();\n"));
  EXPECT_NE(bridge_script().find("__qx"), std::string_view::npos);
}

// The shipped script carries none of the debugging methods or traffic wrappers; the test builds'
// script is the debug form, the release form plus those.
TEST(Assets, ReleaseBridgeScriptLeavesOutTheDebuggingSurface) {
  const std::string_view release = bridge_script();
  const std::string_view full = debug_bridge_script();
  for (std::string_view debug_only :
       {"methods.eval", "methods.dump", "methods.discover", "methods.wsLog", "methods.netLog",
        "installTrafficLogs", "__QX_DEBUG;"}) {
    SCOPED_TRACE(debug_only);
    EXPECT_EQ(release.find(debug_only), std::string_view::npos);
    EXPECT_NE(full.find(debug_only), std::string_view::npos);
  }
  for (std::string_view kept : {"methods.sendMessage", "methods.cancelTask", "window.__qx = {",
                                "emit(\"ready\", status());"}) {
    SCOPED_TRACE(kept);
    EXPECT_NE(release.find(kept), std::string_view::npos);
  }
  EXPECT_TRUE(release.ends_with("})();\n"));
  EXPECT_LT(release.size(), full.size());
}

}  // namespace
}  // namespace torvane::assets
