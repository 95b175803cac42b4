// Text rules every layer shares: white space is the Unicode White_Space property, lower-casing the
// full Unicode mapping. Invalid UTF-8 bytes are kept as they are unless a function says otherwise.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvane::text {

bool is_white_space(char32_t c);
std::string_view trim(std::string_view text);
std::string to_lower(std::string_view text);
bool is_alphabetic(char32_t c);

// Decodes one UTF-8 sequence at `pos`, advancing it; an invalid byte gives U+FFFD and advances one.
char32_t next_char(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);
// Bytes as UTF-8 text: every maximal invalid sequence becomes U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
// The lines of `text` (ended by LF, a CR before it dropped), trimmed; empty ones are left out.
std::vector<std::string_view> non_empty_lines(std::string_view text);
// The line of a file's text that starts at `pos`, and `pos` moved to the start of the next one. A
// line ends at LF, CR LF or a lone CR (old Mac files); a text that ends with a line end has an
// empty last line. None once `pos` is past the text's end.
std::optional<std::string_view> next_file_line(std::string_view text, std::size_t& pos);
// The lines of a file's text as next_file_line ends them, trimmed; empty ones are left out.
std::vector<std::string_view> non_empty_file_lines(std::string_view text);
// True when every byte belongs to a well-formed UTF-8 sequence.
bool is_valid_utf8(std::string_view text);
// The first `count` Unicode scalar values of `text` (all of it when shorter).
std::string_view first_chars(std::string_view text, std::size_t count, bool* cut = nullptr);

// The spreadsheet text mark of CSV cells. A cell that a spreadsheet would take as a formula (its
// first character after any leading apostrophes is =, +, -, @, tab or carriage return) is written
// with one more leading apostrophe; reading removes exactly that one. Every other cell is the
// same both ways, so a cell read back is always the cell that was marked.
std::string mark_as_text(std::string_view cell);
std::string_view unmark_text(std::string_view cell);

}  // namespace torvane::text
