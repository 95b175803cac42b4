#include "base/ids.h"

#include <array>
#include <cstdint>

#include <sodium.h>

namespace torvane::ids {

namespace {

// 128 bits from the system's cryptographic source: ids name page calls and rows that a page or
// another process must not be able to guess from earlier ones.
std::array<std::uint8_t, 16> uuid_bytes() {
  [[maybe_unused]] static const int ready = sodium_init();
  std::array<std::uint8_t, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return bytes;
}

std::string hex(const std::array<std::uint8_t, 16>& bytes, bool hyphens) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace

std::string new_uuid() { return hex(uuid_bytes(), true); }
std::string new_hex_id() { return hex(uuid_bytes(), false); }

}  // namespace torvane::ids
