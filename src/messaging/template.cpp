#include "messaging/template.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "base/random.h"
#include "base/text.h"
#include "base/timeutil.h"

namespace torvane::tmpl {

namespace {

// Internal marks: a substitution marker is kMarkOpen, the key's index digit, kMarkClose; protected
// braces stand for a pair that the spin step must no longer see.
constexpr char kMarkOpen = '\x01';
constexpr char kMarkClose = '\x02';
constexpr char kBraceOpen = '\x03';
constexpr char kBraceClose = '\x04';

constexpr std::array<std::string_view, 8> kKeys = {"name", "date", "time", "weekday",
                                                   "ten",  "ngay", "gio",  "thu"};

constexpr std::array<std::string_view, 7> kWeekdays = {"Chủ nhật", "Thứ Hai", "Thứ Ba", "Thứ Tư",
                                                       "Thứ Năm",  "Thứ Sáu", "Thứ Bảy"};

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
    if (next == std::string_view::npos || text[next] == '{') {
      out.push_back('{');
      pos = open + 1;
      continue;
    }
    auto key = text.substr(open + 1, next - open - 1);
    auto lowered = text::to_lower(text::trim(key));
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
    for (std::size_t k = 0; k < chosen; ++k) start = inner.find('|', start) + 1;
    auto end = inner.find('|', start);
    std::string option(inner.substr(start, end == std::string_view::npos ? end : end - start));
    text.replace(open, close - open + 1, option);
  }
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::string render(std::string_view text, std::string_view name, std::int64_t now,
                   const Pick& pick) {
  if (text.find_first_of("{}|\x01\x02\x03\x04") == std::string_view::npos) return std::string(text);
  std::string out = mark_placeholders(text);
  spin(out, pick);
  for (char& c : out) {
    if (c == kBraceOpen) c = '{';
    if (c == kBraceClose) c = '}';
  }
  if (out.find(kMarkOpen) == std::string::npos) return out;

  using namespace std::chrono;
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
    return static_cast<std::size_t>(random::uniform_int(0, static_cast<std::int64_t>(count) - 1));
  });
}

}  // namespace torvane::tmpl
