// Protection of the user's secrets at rest (the hidden-conversation PIN): libsodium secretbox with
// a per-user 32-byte key kept in a file of mode 0600 in the user's configuration folder.
//
// A protected value is kMarker followed by the Base64 text of nonce + box. Any thread may call.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace torvane::secret {

inline constexpr std::string_view kMarker = "sbx1:";

// The folder of the key file: $XDG_CONFIG_HOME/<identifier>, else ~/.config/<identifier>, unless
// set_key_dir chose another (tests point it at a temporary folder). The key is read again after a
// change.
void set_key_dir(std::string dir);
std::string key_dir();

// Whether `stored` carries the marker of a protected value.
bool is_protected(std::string_view stored);

// `plain` protected with the user's key, creating the key file on first use.
Result<std::string> protect(std::string_view plain);
// The clear text of a value made by `protect` with the same key; fails on anything else.
Result<std::string> unprotect(std::string_view stored);

}  // namespace torvane::secret
