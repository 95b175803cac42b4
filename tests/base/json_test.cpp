/*
 * Fixes the exact behaviour of JSON parsing, writing and describing values. Text goes through
 * parse() to a value, and dump() writes it back with sorted keys and no spaces; that round trip is
 * the yardstick for is_compact() and compact(). found() gives the short description of a value
 * used to say what was met in place of the expected type.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace torvane::json {
namespace {

TEST(Json, ParseKeepsNumberSortsAndLastKey) {
  auto v = parse(R"({"b":1,"a":2,"a":3,"n":-5,"big":18446744073709551615,"f":5.0,"z":-0,
                     "huge":18446744073709551616,"low":-9223372036854775809})")
               .value();
  // Of the two "a" keys the last wins. 18446744073709551615 is the largest 64-bit unsigned value
  // and stays an integer; one more becomes floating point. Likewise -9223372036854775809 is one
  // below the signed range and is rounded to -9223372036854775808.0.
  EXPECT_EQ(dump(v),
            R"({"a":3,"b":1,"big":18446744073709551615,"f":5.0,"huge":18446744073709551616.0,)"
            R"("low":-9223372036854775808.0,"n":-5,"z":-0.0})");
  EXPECT_TRUE(v["b"].is_number_unsigned());
  EXPECT_TRUE(v["n"].is_number_integer());
  // An integer has no negative zero, so "-0" is kept as floating point to preserve its sign.
  EXPECT_TRUE(v["z"].is_number_float());
  EXPECT_TRUE(v["huge"].is_number_float());
  EXPECT_TRUE(v["low"].is_number_float());
}

TEST(Json, ParseRejectsMalformedText) {
  for (const char* text : {"", "{", "[1,]", "01", "\"\\x\"", "{\"a\" 1}", "nul", "1 2", "\"\x01\"",
                           "\"\xff\"", "-", "1."}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse(text).has_value());
  }
  // Deep nesting has to come back as an error too, not exhaust the stack.
  std::string deep(2000, '[');
  EXPECT_FALSE(parse(deep).has_value());
}

TEST(Json, ParseDecodesEscapesAndSurrogates) {
  auto v = parse(R"(["\u00e1\n\/", "\ud83d\ude00", "\ud800x"])").value();
  EXPECT_EQ(v[0], "á\n/");
  EXPECT_EQ(v[1], "😀");
  EXPECT_EQ(v[2], "\xEF\xBF\xBDx");
}

TEST(Json, WriterEscapes) {
  std::string control(1, '\x1f');
  const std::pair<std::string, std::string> cases[] = {
      {"line\nquote\"back\\", R"("line\nquote\"back\\")"},
      {"Tin nhắn tự động / \x7f", "\"Tin nhắn tự động / \x7f\""},
      {control + "\b\t\f\r" + std::string(1, '\0'), R"("\u001f\b\t\f\r\u0000")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quote(in), out);
}

// A text taken without parsing must be exactly what parsing and writing it again would give.
TEST(Json, CompactTextIsWhatDumpWrites) {
  // Balanced and without spaces, so only its depth of 600 can make is_compact() turn it down.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::pair<std::string, bool> cases[] = {
      {R"({"a":[1,-2,true,null],"b":{"c":"d"},"z":""})", true},
      {R"({"z":1,"é":2})", true},  // byte order: "é" sorts after every ASCII key
      {R"("tab\tquote\"slash\\nul\u0000us\u001f")", true},
      {"\"Tiếng Việt 😀\"", true},
      {"0", true},
      {"-12", true},
      {"[]", true},
      {"{}", true},
      {R"({"b":1,"a":2})", false},
      {R"({"a":1,"a":2})", false},
      {R"({"é":2,"z":1})", false},
      {R"({"a\"":1})", false},
      {R"( {"a":1} )", false},
      {R"({"a": 1})", false},
      {"1.0", false},
      {"1e3", false},
      {"-0", false},
      {"01", false},
      {"18446744073709551615", false},
      {"99999999999999999999", false},
      {R"("\/")", false},
      {R"("\u00e9")", false},
      {R"("\u001F")", false},
      {R"("\u000a")", false},
      {"\"a\nb\"", false},
      {"\"\xff\"", false},
      {"[1,]", false},
      {R"({"a":1,})", false},
      {"1 2", false},
      {"", false},
      {deep, false},
  };
  for (const auto& [text, already] : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    // False does not prove that the text would change: 18446744073709551615 is written back
    // unchanged, yet is_compact() declines it. A caller may rely on true only.
    EXPECT_EQ(is_compact(text), already);
    auto parsed = parse(text);
    // A false row can still have a compact form: {"b":1,"a":2} gives {"a":2,"b":1}. Text that does
    // not parse, such as "[1,]", must give nullopt.
    const auto expected = parsed ? std::optional(Compact{dump(*parsed)}) : std::nullopt;
    EXPECT_EQ(compact(text), expected);
    if (already) {
      EXPECT_EQ(expected->text, text);
    }
  }
}

TEST(Json, FoundTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"5", "integer `5`"},
      {"-7", "integer `-7`"},
      {"30.0", "floating point `30.0`"},
      {"-0", "floating point `-0.0`"},
      {"-0.0", "floating point `-0.0`"},
      {"1e16", "floating point `1e16`"},
      {"1.5e-7", "floating point `1.5e-7`"},
      {"0.00001", "floating point `0.00001`"},
      {"123456.789", "floating point `123456.789`"},
      {"9999999999999998", "integer `9999999999999998`"},
      {"9999999999999998.0", "floating point `9999999999999998.0`"},
      {"640.5", "floating point `640.5`"},
      {R"("a\"b\\c\td\u0000e\u0001")", R"(string "a\"b\\c\td\0e\u{1}")"},
      {R"("Lan ơi")", R"(string "Lan ơi")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(found(parse(text).value()), expected);
  }
}

}  // namespace
}  // namespace torvane::json
