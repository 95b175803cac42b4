/*
 * Renders a message text in three passes: known placeholders become short control-character
 * markers, spin groups such as {a|b} shrink to one option, and the markers are then replaced by
 * the name and the local date, time and weekday. The values go in last, so braces or bars inside a
 * name are not read as syntax. The choice of options comes from the Pick callback and the time
 * from an argument. The UTF-8 helpers all build on sequence_length, which decides what is
 * well-formed, and also serve the matching of placeholder keys.
 */
#include "template.h"

#include <locale.h>
#include <wctype.h>
#include <array>
#include <chrono>
#include <cwctype>

#include <fmt/format.h>

#include "random.h"
#include "timeutil.h"

namespace torvane::tmpl {

namespace {

// Internal marks: a substitution marker is kMarkOpen, the key's index digit, kMarkClose; protected
// braces stand for a pair that the spin step must no longer see.
constexpr char kMarkOpen = '\x01';
constexpr char kMarkClose = '\x02';
constexpr char kBraceOpen = '\x03';
constexpr char kBraceClose = '\x04';

// The index of a key ties three places together: the digit in its marker, this table and `values`
// in render, where entries 4 to 7 repeat 0 to 3. Keys must be lower case, and one digit allows at
// most ten.
constexpr std::array<std::string_view, 8> kKeys = {"name", "date", "time", "weekday",
                                                   "ten",  "ngay", "gio",  "thu"};

// Sunday comes first because c_encoding() numbers the weekdays from Sunday = 0.
constexpr std::array<std::string_view, 7> kWeekdays = {"Chủ nhật", "Thứ Hai", "Thứ Ba", "Thứ Tư",
                                                       "Thứ Năm",  "Thứ Sáu", "Thứ Bảy"};

// Created once, on first use, and kept for the life of the process, so case mapping does not
// depend on what setlocale has set.
locale_t utf8_locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

// Step 1: placeholders become markers; every other brace text is copied as written.
std::string mark_placeholders(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto open = text.find('{', pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    auto next = text.find_first_of("{}", open + 1);
    // This brace cannot start a placeholder, so it is copied alone and the scan resumes right
    // behind it. In "{hi|{name}}" the outer brace goes this way and the inner {name} still becomes
    // a marker.
    if (next == std::string_view::npos || text[next] == '{') {
      out.push_back('{');
      pos = open + 1;
      continue;
    }
    auto key = text.substr(open + 1, next - open - 1);
    auto lowered = to_lower(trim(key));
    bool found = false;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (lowered == kKeys[i]) {
        out.push_back(kMarkOpen);
        out.push_back(static_cast<char>('0' + i));
        out.push_back(kMarkClose);
        found = true;
        break;
      }
    }
    if (!found) {
      out.push_back('{');
      out.append(key);
      out.push_back('}');
    }
    pos = next + 1;
  }
  return out;
}

// Step 2: spin groups, innermost first; a group without "|" is protected and stays literal.
void spin(std::string& text, const Pick& pick) {
  // Each round takes the first closing brace that has an opening one before it, paired with the
  // nearest such opening brace, so the pair contains no other braces. Every round uses up one
  // pair, which ends the loop; unpaired braces stay literal.
  for (;;) {
    std::size_t close = std::string::npos;
    std::size_t open = std::string::npos;
    std::size_t last_open = std::string::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '{') {
        last_open = i;
      } else if (text[i] == '}' && last_open != std::string::npos) {
        open = last_open;
        close = i;
        break;
      }
    }
    if (close == std::string::npos) return;
    std::string_view inner(text.data() + open + 1, close - open - 1);
    if (inner.find('|') == std::string_view::npos) {
      std::string replaced;
      replaced.reserve(inner.size() + 2);
      replaced.push_back(kBraceOpen);
      replaced.append(inner);
      replaced.push_back(kBraceClose);
      text.replace(open, close - open + 1, replaced);
      continue;
    }
    std::size_t count = 1;
    for (char c : inner) count += c == '|' ? 1 : 0;
    std::size_t chosen = pick(count);
    if (chosen >= count) chosen = count - 1;
    std::size_t start = 0;
    // Steps over one bar per skipped option: in "a|b|c" with chosen = 1, start becomes 2 and end
    // 3, giving "b". The clamp above guarantees that each bar exists. Empty options count, so
    // "{a|}" has two.
    for (std::size_t k = 0; k < chosen; ++k) start = inner.find('|', start) + 1;
    auto end = inner.find('|', start);
    // Must be a copy, because `inner` is a view into `text`, which the replace rewrites.
    std::string option(inner.substr(start, end == std::string_view::npos ? end : end - start));
    text.replace(open, close - open + 1, option);
  }
}

// `from` must not be empty, or the search would match forever. Moving past the inserted value
// keeps that value from being searched again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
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
    // These limits narrow only the second byte: E0 and F0 would otherwise admit overlong forms, ED
    // surrogates, and F4 values above U+10FFFF.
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
    // `bad` now covers the bytes accepted so far: E1 80 41 gives 2, so decoding resumes at the 41,
    // which is a valid "A".
    if (d < l || d > h) return 0;
    bad = k + 1;
  }
  return need + 1;
}

}  // namespace

std::string render(std::string_view text, std::string_view name, std::int64_t now,
                   const Pick& pick) {
  if (text.find_first_of("{}|\x01\x02\x03\x04") == std::string_view::npos) return std::string(text);
  std::string out = mark_placeholders(text);
  spin(out, pick);
  // Runs after the last spin round, which must not see these braces, and before the values go in.
  for (char& c : out) {
    if (c == kBraceOpen) c = '{';
    if (c == kBraceClose) c = '}';
  }
  if (out.find(kMarkOpen) == std::string::npos) return out;

  using namespace std::chrono;
  // The shifted time is read as if it were UTC, which gives local calendar fields without a time
  // zone database. Rounding down to the day keeps the time of day non-negative even before 1970.
  const sys_seconds local{seconds{now + timeutil::kLocalOffsetSecs}};
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  const std::string date =
      fmt::format("{:02}/{:02}/{}", unsigned(ymd.day()), unsigned(ymd.month()), int(ymd.year()));
  const std::string time = fmt::format("{:02}:{:02}", hms.hours().count(), hms.minutes().count());
  const std::string_view wday = kWeekdays[std::chrono::weekday{day}.c_encoding()];
  const std::array<std::string_view, 8> values = {name, date, time, wday, name, date, time, wday};
  for (std::size_t i = 0; i < values.size(); ++i) {
    const char marker[3] = {kMarkOpen, static_cast<char>('0' + i), kMarkClose};
    replace_all(out, std::string_view(marker, 3), values[i]);
  }
  return out;
}

std::string render_template(std::string_view text, std::string_view name) {
  return render(text, name, timeutil::now_ts(), [](std::size_t count) {
    // spin asks only for groups with a bar, so count is at least 2 and the range is never empty.
    return static_cast<std::size_t>(random::uniform_int(0, static_cast<std::int64_t>(count) - 1));
  });
}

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
    // The character must end exactly at the end of the text. For a space followed by a stray byte
    // 80 the step back lands on the space, pos stops one byte short and nothing is trimmed.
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
    // The result can differ from the input in byte length, as with the İ above, which grows from
    // two bytes to three, so offsets do not carry over.
    append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale())));
  }
  return out;
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return iswalpha_l(static_cast<wint_t>(c), utf8_locale()) != 0;
}

// `pos` must be inside the text. It moves forward by at least one byte even on invalid input,
// which is what ends the callers' loops.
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
      // For example, E2 82 AC gives 2000 | 80 | 2C in hex, which is U+20AC.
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
    // One replacement character stands for a whole invalid prefix, not for each of its bytes, so
    // E1 80 41 becomes U+FFFD and "A".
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

// Counts code points, not bytes, and never splits a well-formed sequence. The result points into
// the caller's buffer, and `cut` may be null.
std::string_view first_chars(std::string_view text, std::size_t count, bool* cut) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) next_char(text, pos);
  if (cut) *cut = pos < text.size();
  return text.substr(0, pos);
}

}  // namespace torvane::tmpl
