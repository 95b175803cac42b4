/*
 * Tests three things against a per-test temporary folder: decoding bytes to text, reading a file
 * under a size limit and recognising images. The fixture's helpers create a regular file or a FIFO
 * and return its path, which is then passed to the call under test. outcome() flattens the
 * returned Result to one string, so a table row can expect a value or an error text in the same
 * column. Paths expected to be refused are mostly read through within_seconds(), because some of
 * them could block a reader that opens them carelessly.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

namespace torvane::files {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// "ok: " and the value, or "error: " and the text: comparable and readable when a case fails.
template <class T>
std::string outcome(const Result<T>& r) {
  if (!r) return "error: " + r.error().text;
  // A plain `if` would not compile for Result<void>, which has no value to append; the constexpr
  // branch drops the other return for that type.
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else {
    return "ok: " + *r;
  }
}
std::string ok(std::string_view v) { return "ok: " + std::string(v); }
std::string err(std::string_view text) { return "error: " + std::string(text); }

struct Files : ::testing::Test {
  // The process id keeps parallel test runs apart, and the fixture's address separates fixtures
  // that are alive together in one process.
  fs::path dir =
      fs::temp_directory_path() / ("torvane-files-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
  // A file of `bytes`, made `size` long (sparse) when that is larger.
  std::string file(const std::string& name, const std::string& bytes, std::uintmax_t size = 0) {
    const auto path = (dir / name).string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the resize below and before a caller opens the path.
    std::ofstream(path, std::ios::binary) << bytes;
    // Growing only: the default size of 0 never truncates what was written. The added bytes read
    // as zeros, so a PNG header stretched to the image limit is still a PNG header at the front.
    if (size > bytes.size()) fs::resize_file(path, size);
    return path;
  }
  std::string fifo(const std::string& name) {
    const auto path = (dir / name).string();
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  }
};

// Runs `read` with a deadline: a reader that waits on a FIFO or a device never returns.
template <class F>
auto within_seconds(F read) {
  // The async policy is needed: with the default one the call may be deferred, and wait_for()
  // would then report `deferred` without running it. get() returns only after the thread is done,
  // so the callers' lambdas may capture locals by reference.
  auto result = std::async(std::launch::async, read);
  EXPECT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  return result.get();
}

// A UTF-8 mark stays in the text while a UTF-16 mark is consumed with the conversion. In the
// little endian row the units D83D and DE00 form one pair, U+1F600, hence the four bytes F0 9F 98
// 80. The byte 1A is dropped at the very end but makes the content binary anywhere else.
TEST(DecodeText, ReadsTextAndRefusesBinaryContent) {
  const struct {
    const char* name;
    // Held as std::string because several rows contain NUL bytes; their `s` suffix keeps the
    // length, where a plain literal would end at the first NUL.
    std::string bytes;
    std::string want;
  } cases[] = {
      {"utf-8 with its mark", "\xEF\xBB\xBFTên,SĐT\r\nLan\t,0912345678\n",
       ok("\xEF\xBB\xBFTên,SĐT\r\nLan\t,0912345678\n")},
      {"utf-16 little endian", "\xFF\xFEL\0\xE2\0n\0\n\0=\xD8\0\xDE"s, ok("Lân\n\xF0\x9F\x98\x80")},
      {"utf-16 big endian", "\xFE\xFF\0L\x1E\xA1"s, ok("Lạ")},
      // Broken text keeps what it can: each bad unit or sequence is one U+FFFD.
      {"utf-16 of odd length", "\xFF\xFEL\0n"s, ok("L\uFFFD")},
      {"utf-16 lone surrogate", "\xFF\xFE\0\xDCL\0"s, ok("\uFFFDL")},
      {"a legacy code page", "T\xEAn,S\xD0T\r\nL\xE2n,0912345678\r\n",
       ok("T\uFFFDn,S\uFFFDT\r\nL\uFFFDn,0912345678\r\n")},
      {"an encoded surrogate", "a\xED\xA0\x80", ok("a\uFFFD\uFFFD\uFFFD")},
      {"a DOS end-of-file byte", "0912345678\r\n\x1A", ok("0912345678\r\n")},
      {"utf-16 without a mark is binary", "L\0a\0n\0"s, err(kBinaryText)},
      {"an image", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, err(kBinaryText)},
      {"a control byte", "0912345678\x01\n", err(kBinaryText)},
      {"an end-of-file byte inside", "0912345678\x1A\n0987654321\n", err(kBinaryText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(decode_text(c.bytes)), c.want);
  }
}

TEST_F(Files, ReadsOnlyRegularFilesWithinTheLimit) {
  EXPECT_EQ(outcome(read_text_file(file("a.csv", "SĐT\n0912345678\n"))), ok("SĐT\n0912345678\n"));
  // Spaces up to the limit are text.
  const auto at_limit = file("limit.csv", std::string(kMaxListBytes, ' '));
  // The limit is inclusive: exactly kMaxListBytes is read whole, and the first row below is
  // refused with one byte more.
  EXPECT_EQ(read_text_file(at_limit).value().size(), kMaxListBytes);

  // Size alone cannot rule out the FIFO and /dev/zero: opening a FIFO normally waits for a writer,
  // and /dev/zero never ends. Both must be refused by file type. A directory and a missing file
  // carry the system's own error text instead.
  const std::pair<std::string, std::string> refused[] = {
      {file("big.csv", "", kMaxListBytes + 1), err(kListTooLargeText)},
      {fifo("pipe.csv"), err(kNotRegularText)},
      {"/dev/zero", err(kNotRegularText)},
      {dir.string(), err("đọc file: Is a directory")},
      {(dir / "missing.csv").string(), err("đọc file: No such file or directory")},
  };
  for (const auto& [path, want] : refused) {
    SCOPED_TRACE(path);
    EXPECT_EQ(outcome(within_seconds([&] { return read_text_file(path); })), want);
  }

  // The limit is the caller's; its text too.
  EXPECT_EQ(outcome(read_regular_file(file("b.bin", "12345"), 4, "quá lớn")), err("quá lớn"));
  // Four bytes pass a limit of 4, while the five bytes above fail with the text the caller
  // supplied.
  EXPECT_EQ(outcome(read_regular_file(file("c.bin", "1234"), 4, "quá lớn")), ok("1234"));
}

TEST_F(Files, ImagesAreCheckedByTypeAndSize) {
  const std::string png = "\x89PNG\r\n\x1A\n";
  const std::pair<const char*, std::string> known[] = {
      {"png", png},          {"jpeg", "\xFF\xD8\xFF\xE0"},
      {"gif", "GIF89a"},     {"webp", "RIFF\x10\0\0\0WEBPVP8 "s},
      {"bmp", "BM6\0\0\0"s},
  };
  // These few leading bytes are enough for both calls, so nothing here depends on the image being
  // complete or decodable.
  for (const auto& [type, head] : known) {
    SCOPED_TRACE(type);
    EXPECT_EQ(image_type(head), std::optional<std::string_view>(type));
    EXPECT_TRUE(check_image(file(std::string("x.") + type, head)));
  }

  const auto at_limit = file("limit.png", png, kMaxImageBytes);
  EXPECT_TRUE(check_image(at_limit));
  const auto big = file("big.png", png, kMaxImageBytes + 1);
  const auto text = file("text.png", "not an image");
  const auto riff = file("riff.webp", "RIFF\x10\0\0\0WAVE"s);
  const auto empty = file("empty.png", "");
  const auto pipe = fifo("pipe.png");
  const auto missing = (dir / "gone.png").string();
  // The big file has a valid PNG header, so only its size can refuse it. The text file shows that
  // a .png name does not help, and the WAVE file that RIFF alone is not WebP: the four bytes after
  // the size field decide. A FIFO, a directory and a missing path share one message, and each
  // message ends with the path.
  const std::pair<std::string, std::string> refused[] = {
      {big, "Ảnh lớn hơn 40MB: " + big},
      {text, "Không phải file ảnh (PNG, JPEG, GIF, WebP hoặc BMP): " + text},
      {riff, "Không phải file ảnh (PNG, JPEG, GIF, WebP hoặc BMP): " + riff},
      {empty, "Không phải file ảnh (PNG, JPEG, GIF, WebP hoặc BMP): " + empty},
      {pipe, "Không tìm thấy ảnh: " + pipe},
      {dir.string(), "Không tìm thấy ảnh: " + dir.string()},
      {missing, "Không tìm thấy ảnh: " + missing},
  };
  for (const auto& [path, want] : refused) {
    SCOPED_TRACE(path);
    EXPECT_EQ(outcome(within_seconds([&] { return check_image(path); })), err(want));
  }
}

}  // namespace
}  // namespace torvane::files
