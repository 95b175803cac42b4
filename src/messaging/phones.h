// Phone-number lists: the normalised form of a Vietnamese number and the reader of a CSV or text
// list of numbers (one entry per line, optional header, optional name column).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/records.h"
#include "base/result.h"

namespace torvane::phones {

// The ASCII digits of `text` in order; every other character is dropped.
std::string ascii_digits_only(std::string_view text);

// Exactly ten ASCII digits, the first "0" and the second not "0"; std::nullopt when the text does
// not give such a number ("84" + 9 digits and 9 digits without the leading 0 are completed).
std::optional<std::string> normalize_phone(std::string_view text);

// The fields of one CSV line, always at least one: commas outside double quotes separate fields,
// a double quote toggles quoting and is dropped, "" inside quotes is one quote; no field is
// trimmed.
std::vector<std::string> split_csv_line(std::string_view line);

// Reads the decoded text of a list file, whose lines end at LF, CR LF or a lone CR. Fails only with
// "file csv trống" (no line to read); rejected data lines are counted in `invalid`, repeated
// numbers dropped silently.
Result<records::PhoneImportResult> parse_phone_list(std::string_view text);

// The body of `import_phone_targets`: reads the list file at `path` (files::read_text_file) and
// fails when it holds no valid number.
Result<records::PhoneImportResult> import_phone_targets(const std::string& path);

}  // namespace torvane::phones
