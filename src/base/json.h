// The JSON value tree and its text forms.
//
// Values are nlohmann::json: objects keep their keys in ascending byte order and a repeated key
// keeps its last value. Numbers are held as non-negative integer (up to 2^64-1), negative integer
// (down to -2^63) or 64-bit float; a number with a fraction or an exponent, the integer -0 and an
// integer outside those ranges are floats.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace torvane::json {

using Value = nlohmann::json;

// Parses one JSON text (surrounding white space allowed). The error text says what was wrong and
// where ("expected value at line 1 column 3").
Result<Value> parse(std::string_view text);

// Compact JSON text of `v`: no white space, keys in byte order, strings escaped as the record
// writer does.
std::string dump(const Value& v);

// One JSON value held as its compact text (what `dump` writes), passed on without a value tree.
struct Compact {
  std::string text;
  bool operator==(const Compact&) const = default;
};
// `text` read as exactly one JSON value (JSON white space around it allowed) and held in compact
// form; std::nullopt when it is not one. A text already in that form (as the store writes it) is
// taken as it is, without building a value tree; any other is parsed and written again.
std::optional<Compact> compact(std::string_view text);
// Whether `text` is already exactly what `dump` writes for the value it holds. Conservative: a
// float, an escape other than those `write_string` writes, a key with an escape or deep nesting
// answer false even when they are in that form.
bool is_compact(std::string_view text);
void write_value(std::string& out, const Value& v);
// A JSON string literal: `"` and `\` escaped, \b \t \n \f \r, other controls as \u00xx.
void write_string(std::string& out, std::string_view s);
std::string quote(std::string_view s);

// What a reader message says was found: "null", "boolean `true`", "integer `5`",
// "floating point `5.0`", "string \"a\"", "sequence", "map".
std::string found(const Value& v);
// Shortest round-trip digits: plain decimal for 1e-5 <= |x| < 1e16 (whole values keep ".0"),
// otherwise exponent form such as 1e16 or 1.5e-7.
std::string format_float(double x);

// The four reader messages.
std::string missing_field(std::string_view key);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::uint64_t n, std::string_view expected);

}  // namespace torvane::json
