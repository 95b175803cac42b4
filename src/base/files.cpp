#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace torvane::files {

namespace {

// An open descriptor, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const { return m_fd; }

 private:
  int m_fd;
};

Error system_error(std::string_view what) {
  return Error{fmt::format("{}{}", what, std::strerror(errno))};
}

// Opens without waiting: a FIFO with no writer must not block the open.
Result<Fd> open_regular(const std::string& path, struct stat& st) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return tl::unexpected(system_error(kReadFailed));
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(system_error(kReadFailed));
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return tl::unexpected(system_error(kReadFailed));
  }
  if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegularText));
  return fd;
}

// Reads up to `max` bytes; fewer only at the end of the file.
Result<std::string> read_up_to(int fd, std::uint64_t max) {
  std::string bytes;
  char buf[65536];
  while (bytes.size() < max) {
    const std::size_t want = std::min<std::uint64_t>(sizeof buf, max - bytes.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(system_error(kReadFailed));
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

constexpr char32_t kReplacement = 0xFFFD;
// The end-of-file mark that DOS programs put after the text.
constexpr char kDosEof = '\x1A';

bool is_text_control(unsigned char c) { return c >= 0x09 && c <= 0x0D; }

bool has_binary_byte(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && !is_text_control(c)) || c == 0x7F) return true;
  }
  return false;
}

// UTF-16 (after its byte-order mark) as UTF-8; a lone surrogate or an odd last byte becomes U+FFFD.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
  auto unit = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xDC00 && c <= 0xDFFF) {
      c = kReplacement;
    } else if (c >= 0xD800 && c <= 0xDBFF) {
      const char32_t low = i + 3 < bytes.size() ? unit(i + 2) : 0;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      } else {
        c = kReplacement;
      }
    }
    text::append_utf8(out, c);
  }
  if (i < bytes.size()) text::append_utf8(out, kReplacement);
  return out;
}

constexpr std::string_view kUtf16Le = "\xFF\xFE";
constexpr std::string_view kUtf16Be = "\xFE\xFF";

}  // namespace

Result<std::string> read_regular_file(const std::string& path, std::uint64_t limit,
                                      std::string_view too_large) {
  struct stat st {};
  auto fd = open_regular(path, st);
  if (!fd) return tl::unexpected(fd.error());
  if (static_cast<std::uint64_t>(st.st_size) > limit) return fail(std::string(too_large));
  // One byte past the limit tells a file that grew since its size was read.
  auto bytes = read_up_to(fd->get(), limit + 1);
  if (!bytes) return bytes;
  if (bytes->size() > limit) return fail(std::string(too_large));
  return bytes;
}

Result<std::string> decode_text(std::string_view bytes) {
  std::string text;
  if (bytes.starts_with(kUtf16Le) || bytes.starts_with(kUtf16Be)) {
    text = utf16_to_utf8(bytes.substr(2), bytes.starts_with(kUtf16Be));
  } else {
    text = text::decode_utf8_lossy(bytes);
  }
  while (text.ends_with(kDosEof)) text.pop_back();
  if (has_binary_byte(text)) return fail(std::string(kBinaryText));
  return text;
}

Result<std::string> read_text_file(const std::string& path) {
  auto bytes = read_regular_file(path, kMaxListBytes, kListTooLargeText);
  if (!bytes) return bytes;
  return decode_text(*bytes);
}

std::optional<std::string_view> image_type(std::string_view head) {
  if (head.starts_with("\x89PNG\r\n\x1A\n")) return "png";
  if (head.starts_with("\xFF\xD8\xFF")) return "jpeg";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "gif";
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return "webp";
  if (head.starts_with("BM")) return "bmp";
  return std::nullopt;
}

std::string not_an_image_text(std::string_view path) {
  return fmt::format("Không phải file ảnh (PNG, JPEG, GIF, WebP hoặc BMP): {}", path);
}

Result<void> check_image(const std::string& path) {
  struct stat st {};
  auto fd = open_regular(path, st);
  if (!fd) return fail("Không tìm thấy ảnh: " + path);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImageBytes) {
    return fail("Ảnh lớn hơn 40MB: " + path);
  }
  auto head = read_up_to(fd->get(), 16);
  if (!head) return fail("Không đọc được ảnh: " + path);
  if (!image_type(*head)) return fail(not_an_image_text(path));
  return {};
}

}  // namespace torvane::files
