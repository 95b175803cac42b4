/*
 * Turns JSON text into a value tree and back, and builds the texts that reader messages quote.
 * Parsing is recursive descent: the Parser methods share the position m_pos, move it past what
 * they read and answer false on failure, with the first error kept in m_error. Writing goes
 * through write_value, which appends to one string and recurses into arrays and objects.
 * CompactCheck recognises text already in the written form, so that compact can copy it instead of
 * parsing and dumping. Its rules must stay in step with write_string and write_value.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace torvane::json {

namespace {

// Bounds the recursion of both readers, with the outermost value at depth 0. Parser still accepts
// a value at depth 512, while CompactCheck stops one level earlier, so text at the limit is merely
// sent on to the parser.
constexpr int kMaxDepth = 512;

// Length of the valid UTF-8 sequence at `pos`, 0 when it is not valid.
std::size_t utf8_len_at(std::string_view text, std::size_t pos) {
  // Reads relative to `pos` without a bounds check. The caller must pass a `pos` inside the text,
  // and later bytes are read only after `cont` has shown that they exist.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  std::size_t left = text.size() - pos;
  unsigned char b0 = byte(0);
  auto cont = [&](std::size_t i) { return i < left && (byte(i) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode values below 0x80 in two
  // bytes. ASCII bytes also end in 0, so callers deal with them before asking.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // E0 followed by a byte below A0 would be an overlong form of a value under 0x800, which fits
    // in two bytes.
    if (b0 == 0xE0 && byte(1) < 0xA0) return 0;
    if (b0 == 0xED && byte(1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // The same test for four bytes: F0 with a second byte below 90 encodes a value under 0x10000.
    if (b0 == 0xF0 && byte(1) < 0x90) return 0;
    // F4 90 would begin at 0x110000, just past the last Unicode code point, 0x10FFFF.
    if (b0 == 0xF4 && byte(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Walks a text once and says whether it is in the form `dump` writes; see `is_compact`.
class CompactCheck {
 public:
  explicit CompactCheck(std::string_view text) : m_text(text) {}

  // The value must reach exactly to the end, so white space or a second value after it answers
  // false. Leading white space fails too, since no case in `value` accepts it.
  bool run() { return value(0) && m_pos == m_text.size(); }

 private:
  bool at_end() const { return m_pos >= m_text.size(); }
  char peek() const { return m_text[m_pos]; }

  // Dispatches on the first character alone. Anything unknown goes to `integer`, which finds no
  // digits and answers false.
  bool value(int depth) {
    if (depth >= kMaxDepth || at_end()) return false;
    switch (peek()) {
      case 'n':
        return word("null");
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case '"':
        return string(nullptr);
      case '[':
        return array(depth);
      case '{':
        return object(depth);
      default:
        return integer();
    }
  }

  bool word(std::string_view w) {
    if (m_text.substr(m_pos, w.size()) != w) return false;
    m_pos += w.size();
    return true;
  }

  // Plain integers only, within the 64-bit ranges for sure: no "-0", no leading zero, at most 18
  // digits. A fraction or an exponent leaves a character no caller accepts.
  bool integer() {
    // peek() is in range here because `value` has already ruled out the end of the text.
    const bool negative = peek() == '-';
    if (negative) ++m_pos;
    const std::size_t first = m_pos;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++m_pos;
    const std::size_t digits = m_pos - first;
    // Eighteen digits reach at most 999999999999999999, below 2^63, so no overflow test is needed.
    // Longer numbers may still be valid and are left to the parser.
    if (digits == 0 || digits > 18) return false;
    // "0" passes; "007" does not, and neither does "-0", which the parser holds as a float and
    // `dump` writes as "-0.0".
    return m_text[first] != '0' || (digits == 1 && !negative);
  }

  // A string escaped as `write_string` escapes it. With `key` set, its bytes between the quotes
  // go there, and any escape answers false.
  bool string(std::string_view* key) {
    // Steps over the opening quote, which the caller has already seen.
    const std::size_t start = ++m_pos;
    while (!at_end()) {
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        // The view points into m_text, so the key costs no copy and lives as long as the checked
        // text.
        if (key) *key = m_text.substr(start, m_pos - start);
        ++m_pos;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t n = utf8_len_at(m_text, m_pos);
        if (n == 0) return false;
        m_pos += n;
        continue;
      }
      if (c != '\\') {
        ++m_pos;
        continue;
      }
      // A key with an escape is refused because `object` compares raw bytes. A key holding a
      // newline sorts as 0x0A, but its escaped text starts with a backslash, 0x5C, and would
      // wrongly sort after "A".
      if (key || !escape()) return false;
    }
    return false;
  }

  bool escape() {
    // Also guarantees that m_pos + 2 is at most the text size, which the substr call below needs
    // in order not to throw.
    if (m_pos + 1 >= m_text.size()) return false;
    const char e = m_text[m_pos + 1];
    // The short escapes that `write_string` produces. `\/` is valid JSON but is missing here,
    // because the writer leaves a slash plain.
    if (std::string_view("\"\\bfnrt").find(e) != std::string_view::npos) {
      m_pos += 2;
      return true;
    }
    // \u00xx in lower-case hex, for a control character without a short form.
    if (e != 'u' || m_text.substr(m_pos + 2, 2) != "00" || m_pos + 6 > m_text.size()) return false;
    auto hex = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      return -1;
    };
    const int hi = hex(m_text[m_pos + 4]);
    const int lo = hex(m_text[m_pos + 5]);
    if (hi < 0 || lo < 0) return false;
    const int c = hi * 16 + lo;
    if (c >= 0x20 || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') return false;
    m_pos += 6;
    return true;
  }

  bool array(int depth) {
    ++m_pos;  // [
    if (!at_end() && peek() == ']') {
      ++m_pos;
      return true;
    }
    for (;;) {
      if (!value(depth + 1) || at_end()) return false;
      // Takes the separator and moves on in one step. White space after an element lands here and
      // fails, as does the dot of a fraction that `integer` left behind.
      const char c = m_text[m_pos++];
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool object(int depth) {
    ++m_pos;  // {
    if (!at_end() && peek() == '}') {
      ++m_pos;
      return true;
    }
    // Optional, so that "no key yet" differs from an empty key. With a plain view, a first key of
    // "" would fail the strict comparison.
    std::optional<std::string_view> last;
    for (;;) {
      std::string_view key;
      if (at_end() || peek() != '"' || !string(&key)) return false;
      // Comparison is by unsigned byte, the order in which the value tree keeps its keys. The
      // strict `<` also catches duplicates, which parsing would merge into one.
      if (last && !(*last < key)) return false;  // out of order, or repeated
      last = key;
      if (at_end() || peek() != ':') return false;
      ++m_pos;
      if (!value(depth + 1) || at_end()) return false;
      const char c = m_text[m_pos++];
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  std::string_view m_text;
  std::size_t m_pos = 0;
};

// Recursive-descent reader that builds the value tree. `value`, `array`, `object`, `string` and
// `number` expect m_pos on their first character, so callers skip white space before them. Use an
// instance for one `run` only, since the position and error are not reset.
class Parser {
 public:
  explicit Parser(std::string_view text) : m_text(text) {}

  Result<Value> run() {
    skip_space();
    Value v;
    if (!value(v, 0)) return fail(m_error);
    skip_space();
    // Built with `where` directly, because the value itself was read without an error and m_error
    // is still empty.
    if (m_pos != m_text.size()) return fail(where("trailing characters"));
    return v;
  }

 private:
  // Rescans the text from the start to find the position, which costs time only when something
  // failed. Line and column count from 1, and a column counts bytes, so a two-byte character
  // advances it by two.
  std::string where(std::string_view what) const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < m_pos && i < m_text.size(); ++i) {
      if (m_text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return fmt::format("{} at line {} column {}", what, line, column);
  }

  // Keeps the first message, with the position at the time of the call, so m_pos must point at the
  // offending place before calling. Returning false lets callers write `return error(...)`.
  bool error(std::string_view what) {
    if (m_error.empty()) m_error = where(what);
    return false;
  }

  void skip_space() {
    while (m_pos < m_text.size()) {
      char c = m_text[m_pos];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++m_pos;
    }
  }

  bool literal(std::string_view word) {
    if (m_text.substr(m_pos, word.size()) != word) return error("expected value");
    m_pos += word.size();
    return true;
  }

  bool value(Value& out, int depth) {
    // Checked on entry to each value, before `array` or `object` recurses further, so deeply
    // nested input ends in an error instead of exhausting the stack.
    if (depth > kMaxDepth) return error("recursion limit exceeded");
    if (m_pos >= m_text.size()) return error("EOF while parsing a value");
    char c = m_text[m_pos];
    switch (c) {
      case 'n':
        // The result is set before the word is checked. On a mismatch it is left behind, but `run`
        // drops the whole tree on failure.
        out = nullptr;
        return literal("null");
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case '[':
        return array(out, depth);
      case '{':
        return object(out, depth);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return error("expected value");
    }
  }

  bool array(Value& out, int depth) {
    ++m_pos;  // [
    // Set up front so that "[]" gives an empty array and not null.
    out = Value::array();
    skip_space();
    if (m_pos < m_text.size() && m_text[m_pos] == ']') {
      ++m_pos;
      return true;
    }
    for (;;) {
      skip_space();
      Value element;
      // After a comma a value is required: in "[1,]" this call meets the bracket and reports
      // "expected value".
      if (!value(element, depth + 1)) return false;
      out.push_back(std::move(element));
      skip_space();
      if (m_pos >= m_text.size()) return error("EOF while parsing a list");
      char c = m_text[m_pos++];
      if (c == ']') return true;
      if (c != ',') return error("expected `,` or `]`");
    }
  }

  bool object(Value& out, int depth) {
    ++m_pos;  // {
    // Makes "{}" an empty object even though no member is ever assigned.
    out = Value::object();
    skip_space();
    if (m_pos < m_text.size() && m_text[m_pos] == '}') {
      ++m_pos;
      return true;
    }
    for (;;) {
      skip_space();
      if (m_pos >= m_text.size()) return error("EOF while parsing an object");
      // Also the error for a trailing comma, as in `{"a":1,}`, where the closing brace stands in
      // place of a key.
      if (m_text[m_pos] != '"') return error("key must be a string");
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (m_pos >= m_text.size() || m_text[m_pos] != ':') return error("expected `:`");
      ++m_pos;
      skip_space();
      Value element;
      if (!value(element, depth + 1)) return false;
      out[key] = std::move(element);  // a repeated key keeps its last value
      skip_space();
      if (m_pos >= m_text.size()) return error("EOF while parsing an object");
      char c = m_text[m_pos++];
      if (c == '}') return true;
      if (c != ',') return error("expected `,` or `}`");
    }
  }

  // Encodes one code point in one to four bytes. For example 0xE9 becomes C3 A9: 0xE9 >> 6 is 3,
  // and the low six bits are 0x29. The caller must already have replaced lone surrogates, which
  // this does not check.
  static void append_utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool hex4(std::uint32_t& out) {
    if (m_pos + 4 > m_text.size()) return error("EOF while parsing a string");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = m_text[m_pos++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return error("invalid escape");
      }
    }
    return true;
  }

  std::size_t utf8_len() const { return utf8_len_at(m_text, m_pos); }

  bool string(std::string& out) {
    ++m_pos;  // opening quote
    for (;;) {
      if (m_pos >= m_text.size()) return error("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(m_text[m_pos]);
      if (c == '"') {
        ++m_pos;
        return true;
      }
      // Raw control characters are not allowed inside JSON strings; a newline must arrive as \n.
      if (c < 0x20) return error("control character while parsing a string");
      if (c >= 0x80) {
        std::size_t n = utf8_len();
        if (n == 0) return error("invalid unicode code point");
        // Copies a checked sequence whole, so strings built here hold valid UTF-8.
        out.append(m_text.substr(m_pos, n));
        m_pos += n;
        continue;
      }
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++m_pos;
        continue;
      }
      ++m_pos;
      if (m_pos >= m_text.size()) return error("EOF while parsing a string");
      char e = m_text[m_pos++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate must pair with a low one; a lone half becomes U+FFFD.
            if (m_text.substr(m_pos, 2) == "\\u") {
              std::size_t save = m_pos;
              m_pos += 2;
              std::uint32_t low = 0;
              if (!hex4(low)) return false;
              if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              } else {
                // Goes back to the second escape so that it is decoded on its own in the next
                // round. It may be an ordinary character or the high half of a real pair.
                m_pos = save;
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          append_utf8(out, cp);
          break;
        }
        default:
          // Steps back so that the reported column is that of the unknown escape letter.
          --m_pos;
          return error("invalid escape");
      }
    }
  }

  bool number(Value& out) {
    std::size_t start = m_pos;
    bool negative = false;
    if (m_text[m_pos] == '-') {
      negative = true;
      ++m_pos;
    }
    auto digits = [&] {
      std::size_t n = 0;
      while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') {
        ++m_pos;
        ++n;
      }
      return n;
    };
    std::size_t int_start = m_pos;
    std::size_t int_digits = digits();
    if (int_digits == 0) return error("invalid number");
    if (int_digits > 1 && m_text[int_start] == '0') {
      // Points the error at the digit after the leading zero: "01" fails at column 2.
      m_pos = int_start + 1;
      return error("invalid number");
    }
    bool is_float = false;
    if (m_pos < m_text.size() && m_text[m_pos] == '.') {
      ++m_pos;
      if (digits() == 0) return error("invalid number");
      is_float = true;
    }
    if (m_pos < m_text.size() && (m_text[m_pos] == 'e' || m_text[m_pos] == 'E')) {
      ++m_pos;
      if (m_pos < m_text.size() && (m_text[m_pos] == '+' || m_text[m_pos] == '-')) ++m_pos;
      if (digits() == 0) return error("invalid number");
      is_float = true;
    }
    std::string_view token = m_text.substr(start, m_pos - start);
    std::string_view magnitude = m_text.substr(int_start, int_digits);
    // Integers are tried first to keep full 64-bit precision. Those that do not fit, such as
    // 18446744073709551616, fall through to the float path below.
    if (!is_float) {
      if (!negative) {
        std::uint64_t u = 0;
        auto [p, ec] = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), u);
        if (ec == std::errc() && p == magnitude.data() + magnitude.size()) {
          out = u;
          return true;
        }
      } else if (magnitude != "0") {
        std::int64_t i = 0;
        auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), i);
        if (ec == std::errc() && p == token.data() + token.size()) {
          out = i;
          return true;
        }
      }
    }
    // strtod needs a terminated string, which a view into the text does not offer.
    std::string copy(token);
    double d = std::strtod(copy.c_str(), nullptr);
    // Rejects overflow such as 1e400. A number too small for a double is still finite and passes.
    if (!std::isfinite(d)) return error("number out of range");
    out = d;
    return true;
  }

  std::string_view m_text;
  std::size_t m_pos = 0;
  std::string m_error;
};

// Code points that a found-text shows escaped as \u{...}: controls, format characters and marks
// that only make sense attached to another character.
bool shown_escaped(std::uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  if (cp == 0xAD || (cp >= 0x300 && cp <= 0x36F)) return true;
  if ((cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF)) return true;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E)) return true;
  if ((cp >= 0x2060 && cp <= 0x206F) || (cp >= 0x20D0 && cp <= 0x20FF)) return true;
  if ((cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xFE20 && cp <= 0xFE2F)) return true;
  if (cp == 0xFEFF || (cp >= 0xFFF0 && cp <= 0xFFFB) || (cp >= 0xE000 && cp <= 0xF8FF)) return true;
  if (cp >= 0xE0000) return true;
  return false;
}

// Quotes a string for a message, escaping what would be invisible or break the line. Decoding
// trusts the lead byte and does not check continuation bytes, so it expects valid UTF-8, which
// `parse` delivers.
std::string debug_string(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    std::size_t n = 1;
    if (c >= 0xF0) {
      n = 4;
      cp = c & 0x07;
    } else if (c >= 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xC0) {
      n = 2;
      cp = c & 0x1F;
    }
    // A sequence cut off by the end of the string is taken as one byte, which keeps the loop below
    // inside `s`.
    if (i + n > s.size()) n = 1;
    for (std::size_t k = 1; k < n; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (shown_escaped(cp)) {
          out += fmt::format("\\u{{{:x}}}", cp);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace

Result<Value> parse(std::string_view text) { return Parser(text).run(); }

bool is_compact(std::string_view text) { return CompactCheck(text).run(); }

std::optional<Compact> compact(std::string_view text) {
  // Fast path: the text is copied as it is. This is right only while `is_compact` accepts nothing
  // that `dump` would write differently. `[1, 2]` is refused for its space and rebuilt as `[1,2]`.
  if (is_compact(text)) return Compact{std::string(text)};
  auto value = parse(text);
  if (!value) return std::nullopt;
  return Compact{dump(*value)};
}

// Copies plain bytes in runs instead of one at a time. For a, newline, b it appends "a" at index
// 1, then the escape, and "b" after the loop. Bytes from 0x80 up pass through unchanged and
// unchecked.
void write_string(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of plain bytes
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
    }
  }
  // `run` is at most s.size(), even when the last byte was escaped, so substr cannot throw and
  // appends nothing in that case.
  out.append(s.substr(run));
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  write_string(out, s);
  return out;
}

void write_value(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Value::value_t::number_float: {
      double d = v.get<double>();
      // JSON has no form for infinity or NaN, so they become null and do not read back as numbers.
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      char buf[64];
      // Without a precision, to_chars gives the shortest digits that read back to the same double.
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
      std::string_view digits(buf, static_cast<std::size_t>(p - buf));
      out += digits;
      // 5.0 comes out as "5" and gets ".0" so that parsing gives a float again, not an integer.
      // Text such as "1e+22" already reads as a float.
      if (digits.find_first_of(".en") == std::string_view::npos) out += ".0";
      return;
    }
    case Value::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::binary:
      out += "null";
      return;
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      // Objects iterate in ascending key order, the order that CompactCheck demands.
      for (const auto& [key, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, key);
        out.push_back(':');
        write_value(out, e);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string dump(const Value& v) {
  std::string out;
  write_value(out, v);
  return out;
}

std::string format_float(double x) {
  // NaN and infinity leave first, because the code below relies on finding an exponent in the
  // text.
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  std::string sign = std::signbit(x) ? "-" : "";
  double a = std::fabs(x);
  // Zero lies below the plain-decimal limit and would otherwise come out in exponent form. The
  // sign is kept, so negative zero gives "-0.0".
  if (a == 0) return sign + "0.0";
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(p - buf));
  auto e = sci.find('e');
  std::string digits;
  // Splits the scientific form into bare digits and exponent: 1234.5 is "1.2345e+03", giving
  // digits "12345" and exponent 3.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (a >= 1e-5 && a < 1e16) {
    int point = exp10 + 1;  // digits before the decimal point
    int len = static_cast<int>(digits.size());
    // Values below 1 need zeros after the point: 0.00015 has digits "15" and exponent -4, so point
    // is -3 and three zeros go in.
    if (point <= 0)
      return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    // Whole numbers are padded up to the point: 1500 has digits "15" and point 4, giving "1500.0".
    if (point >= len)
      return sign + digits + std::string(static_cast<std::size_t>(point - len), '0') + ".0";
    // The point falls inside the digits: "12345" with point 4 gives "1234.5".
    return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  std::string mantissa = digits.substr(0, 1);
  if (digits.size() > 1) mantissa += "." + digits.substr(1);
  // Printing the exponent as an int drops the plus sign and the leading zero that to_chars writes:
  // "1.5e-07" becomes "1.5e-7".
  return sign + mantissa + "e" + std::to_string(exp10);
}

std::string found(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return "null";
    case Value::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_float:
      // Uses `format_float`, not the JSON writer, so the exponent style differs: 1e22 here, 1e+22
      // in dumped text.
      return fmt::format("floating point `{}`", format_float(v.get<double>()));
    case Value::value_t::string:
      return "string " + debug_string(v.get_ref<const std::string&>());
    case Value::value_t::binary:
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
  }
  return "null";
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

// `found_text` is meant to come from `found`: with the integer 5 the message starts "invalid type:
// integer `5`, expected".
std::string invalid_type(std::string_view found_text, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found_text, expected);
}

std::string invalid_value(std::string_view found_text, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found_text, expected);
}

std::string invalid_length(std::uint64_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

}  // namespace torvane::json
