// The message template language.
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

}  // namespace torvane::tmpl
