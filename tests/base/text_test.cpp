/*
 * Checks the text helpers on Vietnamese text, special Unicode characters and broken UTF-8.
 * Trimming, lowering and cutting work on characters, not bytes; the first two leave invalid bytes
 * alone, while decode_utf8_lossy() replaces them.
 */
#include "base/text.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace torvane::text {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  // Some literals are split because a hex escape takes in every hex digit that follows: "\xA0"
  // joined to "12" would be one oversized escape.
  const std::pair<std::string, std::string> cases[] = {
      {"  1234 ", "1234"},
      {"\t\n1 2\r", "1 2"},
      {"\xC2\xA0"
       "12"
       "\xE3\x80\x80",
       "12"},  // no-break space, ideographic space
      {"\xE2\x80\x8B"
       "12",
       "\xE2\x80\x8B"
       "12"},  // zero-width space is not white space
      {"\xFF 1 \xFF", "\xFF 1 \xFF"},
      {"   ", ""},
      {"", ""},
      {"Tài khoản ", "Tài khoản"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(trim(text), expected);
  }
}

TEST(TextRules, TrimLowerAndDecode) {
  EXPECT_EQ(trim("\u00A0\t Chào bạn \u3000\n"), "Chào bạn");
  EXPECT_EQ(trim(" \u2028 "), "");
  EXPECT_EQ(trim(" a \xFF "), "a \xFF");  // an invalid byte is no white space
  EXPECT_EQ(trim("\xE1\xBB \u00A0"), "\xE1\xBB");
  EXPECT_EQ(to_lower("SỐ ĐIỆN THOẠI Phone"), "số điện thoại phone");
  // One character becomes two here, so lowered text can differ in length from its source.
  EXPECT_EQ(to_lower("\u0130"), "i\u0307");
  EXPECT_EQ(to_lower("A\xFF"
                     "B"),
            "a\xFF"
            "b");
  // FF gives one U+FFFD, and the unfinished pair E1 BB gives one for both bytes.
  EXPECT_EQ(decode_utf8_lossy("a\xFF\xE1\xBB"
                              "b\xC3\xA9"),
            "a\uFFFD\uFFFDbé");
  bool cut = false;
  EXPECT_EQ(first_chars("Tiếng Việt", 5, &cut), "Tiếng");
  EXPECT_TRUE(cut);
  // Taking all three characters is no cut, and the flag left true above must be reset.
  EXPECT_EQ(first_chars("abc", 3, &cut), "abc");
  EXPECT_FALSE(cut);
  EXPECT_TRUE(is_alphabetic(U'ệ'));
  EXPECT_FALSE(is_alphabetic(U'5'));
  EXPECT_FALSE(is_alphabetic(U'-'));
}

}  // namespace
}  // namespace torvane::text
