#include "base/text.h"

#include <locale.h>
#include <wctype.h>
#include <algorithm>
#include <cwctype>

namespace torvane::text {

namespace {

locale_t utf8_locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

// Length of the well-formed UTF-8 sequence at `pos`, or 0 with `bad` set to the length of the
// maximal invalid prefix (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t pos, std::size_t& bad) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(pos);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (pos + k >= s.size()) return 0;
    unsigned char d = b(pos + k);
    unsigned char l = k == 1 ? lo : 0x80;
    unsigned char h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) return 0;
    bad = k + 1;
  }
  return need + 1;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t pos = start;
    if (!is_white_space(next_char(text, pos))) break;
    start = pos;
  }
  text.remove_prefix(start);
  // From the end: step back to the start of the last sequence; an invalid one is no white space.
  while (!text.empty()) {
    std::size_t begin = text.size() - 1;
    while (begin > 0 && text.size() - begin < 4 &&
           (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    std::size_t pos = begin;
    const char32_t c = next_char(text, pos);
    if (pos != text.size() || !is_white_space(c)) break;
    text.remove_suffix(text.size() - begin);
  }
  return text;
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++pos;
      continue;
    }
    std::size_t bad = 0;
    std::size_t len = sequence_length(text, pos, bad);
    if (len == 0) {  // keep invalid bytes untouched
      out.append(text.substr(pos, bad));
      pos += bad;
      continue;
    }
    char32_t c = next_char(text, pos);
    if (c == 0x130) {  // İ has a two-character full lower case
      out.append("i\xCC\x87");
      continue;
    }
    append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale())));
  }
  return out;
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return iswalpha_l(static_cast<wint_t>(c), utf8_locale()) != 0;
}

char32_t next_char(std::string_view text, std::size_t& pos) {
  std::size_t bad = 0;
  std::size_t len = sequence_length(text, pos, bad);
  if (len == 0) {
    pos += bad;
    return 0xFFFD;
  }
  auto b = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[i]));
  };
  char32_t c = 0;
  switch (len) {
    case 1:
      c = b(pos);
      break;
    case 2:
      c = ((b(pos) & 0x1F) << 6) | (b(pos + 1) & 0x3F);
      break;
    case 3:
      c = ((b(pos) & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F);
      break;
    default:
      c = ((b(pos) & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) | ((b(pos + 2) & 0x3F) << 6) |
          (b(pos + 3) & 0x3F);
  }
  pos += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t bad = 0;
    std::size_t len = sequence_length(bytes, pos, bad);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      pos += bad;
      continue;
    }
    out.append(bytes.substr(pos, len));
    pos += len;
  }
  return out;
}

std::vector<std::string_view> non_empty_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (!line.empty()) lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

std::optional<std::string_view> next_file_line(std::string_view text, std::size_t& pos) {
  if (pos > text.size()) return std::nullopt;
  const std::size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
  const std::string_view line = text.substr(pos, end - pos);
  pos = end + 1;
  if (end < text.size() && text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
  return line;
}

std::vector<std::string_view> non_empty_file_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (auto line = next_file_line(text, pos)) {
    if (auto trimmed = trim(*line); !trimmed.empty()) lines.push_back(trimmed);
  }
  return lines;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t bad = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t len = sequence_length(text, pos, bad);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string_view first_chars(std::string_view text, std::size_t count, bool* cut) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) next_char(text, pos);
  if (cut) *cut = pos < text.size();
  return text.substr(0, pos);
}

namespace {

bool looks_like_formula(std::string_view cell) {
  const std::size_t at = cell.find_first_not_of('\'');
  return at != std::string_view::npos &&
         std::string_view("=+-@\t\r").find(cell[at]) != std::string_view::npos;
}

}  // namespace

std::string mark_as_text(std::string_view cell) {
  if (!looks_like_formula(cell)) return std::string(cell);
  return "'" + std::string(cell);
}

std::string_view unmark_text(std::string_view cell) {
  if (cell.starts_with('\'') && looks_like_formula(cell.substr(1))) cell.remove_prefix(1);
  return cell;
}

}  // namespace torvane::text
