// The message template language and the text rules of the messaging code.
//
// Every text that is sent, typed into a conversation or previewed is rendered at the moment of use:
// the placeholders {name} {date} {time} {weekday} (aliases {ten} {ngay} {gio} {thu}) and spin
// groups {a|b|c}, resolved innermost first. Stored texts always keep the raw form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace torvane::tmpl {

// Draws an index uniformly from [0, count); count is at least 1.
using Pick = std::function<std::size_t(std::size_t count)>;

// The text rendered for the recipient `name` at the Unix time `now` (local values at UTC+7), with
// spin choices drawn by `pick`. Never fails. Any thread may call.
std::string render(std::string_view text, std::string_view name, std::int64_t now,
                   const Pick& pick);

// The same at the current time with the calling thread's generator.
std::string render_template(std::string_view text, std::string_view name);

// ---- text rules shared by the messaging code (white space is the Unicode White_Space property,
// lower-casing the full Unicode mapping). Invalid UTF-8 bytes are kept as they are.

bool is_white_space(char32_t c);
std::string_view trim(std::string_view text);
std::string to_lower(std::string_view text);
bool is_alphabetic(char32_t c);

// Decodes one UTF-8 sequence at `pos`, advancing it; an invalid byte gives U+FFFD and advances one.
char32_t next_char(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);
// Bytes as UTF-8 text: every maximal invalid sequence becomes U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
// The first `count` Unicode scalar values of `text` (all of it when shorter).
std::string_view first_chars(std::string_view text, std::size_t count, bool* cut = nullptr);

}  // namespace torvane::tmpl
