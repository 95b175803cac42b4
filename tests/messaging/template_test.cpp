/*
 * Checks how a message text is rendered: placeholders filled in, one option drawn from each {a|b}
 * group, and the clock shown at UTC+7. render() takes the time and the drawing function as
 * arguments, which makes results repeatable; render_template() is given neither and is checked
 * over many draws.
 */
#include "messaging/template.h"

#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace torvane::tmpl {
namespace {

// Sunday 2025-03-02 17:30:00 UTC is Monday 03/03/2025 00:30 at UTC+7.
constexpr std::int64_t kSundayEvening = 1740936600;

// Ignores the number of options, so the index must be below the size of each group in the text.
Pick always(std::size_t index) {
  return [index](std::size_t) { return index; };
}

TEST(Template, RendersPlaceholdersAndGroups) {
  struct Case {
    const char* text;
    std::size_t pick;
    const char* want;
  };
  // A bar makes a group, so {name|bạn} yields the plain word "name". In {{a|b}} the inner draw
  // leaves {b}, which has no bar and names no placeholder, so its braces stay.
  const Case cases[] = {
      {"", 0, ""},
      {"Xin chào", 0, "Xin chào"},
      {"{name}, { NAME }, {TEN}, {Ten}", 0, "Lan, Lan, Lan, Lan"},
      {"{tên} {x} { Foo }", 0, "{tên} {x} { Foo }"},
      {"{date} {time} {weekday}", 0, "03/03/2025 00:30 Thứ Hai"},
      {"{ngay} {gio} {thu}", 0, "03/03/2025 00:30 Thứ Hai"},
      {"a } b", 0, "a } b"},
      {"a { b", 0, "a { b"},
      {"{a|b", 0, "{a|b"},
      {"a|b", 0, "a|b"},
      {"{}", 0, "{}"},
      {"{|}", 0, ""},
      {"{abc}", 0, "{abc}"},
      {"{a||b}", 1, ""},
      {"{{name}}", 0, "{Lan}"},
      {"{{name}|bạn}", 0, "Lan"},
      {"{{name}|bạn}", 1, "bạn"},
      {"{name|bạn}", 0, "name"},
      {"{Chào {bạn|anh}|Hi}", 0, "Chào bạn"},
      {"{Chào {bạn|anh}|Hi}", 1, "Hi"},
      {"x{{name}", 0, "x{Lan"},
      {"{{a|b}}", 1, "{b}"},
      {"} {a|b} {", 1, "} b {"},
      // The key test trims Unicode white space and lower-cases fully (KELVIN SIGN is a "k").
      {"{\u00A0name\u3000} {WEE\u212ADAY}", 0, "Lan Thứ Hai"},
      // Internal marks in the text itself.
      {"\x03x\x04 \x01\x32\x02", 0, "{x} 00:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(render(c.text, "Lan", kSundayEvening, always(c.pick)), c.want);
  }
}

// The last name is written as two literals because "\x011" would be read as one hex escape.
TEST(Template, ValuesAreInsertedLastAndNotParsedAgain) {
  EXPECT_EQ(render("Chào {name}!", "{a|b} {date}", kSundayEvening, always(0)),
            "Chào {a|b} {date}!");
  EXPECT_EQ(render("[{name}]", "  Lan ", kSundayEvening, always(0)), "[  Lan ]");
  // Values go in by index, so a name holding the date's marker gets the date.
  EXPECT_EQ(render("{name}",
                   "\x01"
                   "1\x02",
                   kSundayEvening, always(0)),
            "03/03/2025");
}

// 00:30 less 1801 seconds is 23:59:59 the day before; one second later date and weekday change
// together.
TEST(Template, ClockFollowsUtcPlus7) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {kSundayEvening - 1801, "02/03/2025 23:59 Chủ nhật"},  // 16:59:59 UTC
      {kSundayEvening - 1800, "03/03/2025 00:00 Thứ Hai"},
      {1735664400 + 3 * 86400 + 7 * 3600 + 7 * 60, "04/01/2025 07:07 Thứ Bảy"},
  };
  for (const auto& [now, want] : cases) {
    SCOPED_TRACE(now);
    EXPECT_EQ(render("{date} {time} {weekday}", "", now, always(0)), want);
  }
}

// The inner group draws among 3, its empty option included, then the outer among 3, then {c|d}
// among 2. Taking the last option each time gives "z d".
TEST(Template, GroupsDrawAmongEveryOptionInnermostFirst) {
  std::vector<std::size_t> counts;
  auto record = [&](std::size_t n) {
    counts.push_back(n);
    return n - 1;
  };
  EXPECT_EQ(render("{x {a||b}|y|z} {c|d}", "", kSundayEvening, record), "z d");
  EXPECT_EQ(counts, (std::vector<std::size_t>{3, 3, 2}));

  std::set<std::string> seen;
  // With even draws, the chance that 300 rounds miss an option is about 3 * (2/3)^300, practically
  // nil.
  for (int i = 0; i < 300; ++i) seen.insert(render_template("{a|b|c}", ""));
  EXPECT_EQ(seen, (std::set<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace torvane::tmpl
