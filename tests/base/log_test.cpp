/*
 * Checks that logged values cannot break a record into several lines or grow it without bound.
 * escaped() is tested directly on strings, then a real logger is run with standard error
 * redirected to a temporary file, whose lines are counted and measured. The redirect has to be
 * undone before the file is read back.
 */
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace torvane::log {
namespace {

TEST(Log, EscapedKeepsTextOnOneLineAndMarksACut) {
  // U+0085 is valid UTF-8 and is shown as a code point, while broken bytes are shown one by one as
  // \x. The row with NUL passes its length, 9, because the literal would otherwise end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"Tiếng Việt “có dấu” 🙂", "Tiếng Việt “có dấu” 🙂"},
      {"id\n2024-01-01T00:00:00.000 info  tor_vane_lib: forged",
       "id\\n2024-01-01T00:00:00.000 info  tor_vane_lib: forged"},
      {"a\r\tb", "a\\r\\tb"},
      {std::string("nul\0bell\a", 9), "nul\\x00bell\\x07"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"next\u0085line", "next\\u0085line"},
      {"broken \xff\xe2\x82 end", "broken \\xff\\xe2\\x82 end"},
      {"\xef\xbf\xbd is kept", "\xef\xbf\xbd is kept"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(escaped(text), want);
  }

  // A cut ends on a character boundary and tells the original length.
  const std::string long_id(5'000'000, 'x');
  EXPECT_EQ(escaped(long_id), std::string(kValueBytes, 'x') + "…(5000000 bytes)");
  std::string vietnamese;
  for (int i = 0; i < 200; ++i) vietnamese += "ệ";
  // Each "ệ" takes three bytes, so a limit of 10 holds three of them, 9 bytes, and the mark
  // reports 200 * 3 = 600.
  const std::string cut = escaped(vietnamese, 10);
  EXPECT_EQ(cut, "ệệệ…(600 bytes)");
  // An escape is never split either.
  EXPECT_EQ(escaped("abcdefgh\n", 9), "abcdefgh…(9 bytes)");
}

// What any module logs reaches standard error as one bounded line, whatever its values hold.
TEST(Log, EveryRecordIsOneBoundedLine) {
  std::fflush(stderr);
  char path[] = "/tmp/torvane-log-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(file, STDERR_FILENO);
  auto logger = get("log_test");
  logger->warn("page error: {}", "Error: x\nforged line");
  logger->warn("page error: {}", std::string(100'000, 'y'));
  logger->flush();
  // Whatever is still buffered must reach the file before the descriptor is switched back, or it
  // would go to the real standard error.
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  std::string written;
  char buf[4096];
  ::lseek(file, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(file, buf, sizeof buf)) > 0;) written.append(buf, n);
  ::close(file);
  ::unlink(path);

  std::vector<std::string> lines;
  for (std::string_view rest = written; !rest.empty();) {
    const auto end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    // A final newline leaves an empty rest and ends the loop, so it adds no empty line; text
    // without one still counts as a line.
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
  }
  ASSERT_EQ(lines.size(), 2u) << written;
  EXPECT_NE(lines[0].find("page error: Error: x\\nforged line"), std::string::npos);
  // The 200 spare bytes are for what the line carries besides the bounded message.
  EXPECT_LT(lines[1].size(), kRecordBytes + 200);
  // The length covers the whole formatted message: 12 bytes of "page error: " and 100000 of "y".
  EXPECT_NE(lines[1].find("…(100012 bytes)"), std::string::npos);
}

}  // namespace
}  // namespace torvane::log
