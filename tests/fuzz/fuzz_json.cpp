// The JSON reader on any bytes: it never crashes, and what it accepts writes back to a text that
// reads as the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = torvane::json::parse(text);
  if (!value) return 0;
  (void)torvane::json::found(*value);
  const std::string written = torvane::json::dump(*value);
  auto again = torvane::json::parse(written);
  if (!again || torvane::json::dump(*again) != written) __builtin_trap();
  return 0;
}
