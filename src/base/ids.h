// Random identifiers: UUID version 4, hyphenated (36 characters) or as 32 lower-case hex digits.
#pragma once

#include <string>

namespace torvane::ids {

std::string new_uuid();    // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"
std::string new_hex_id();  // the same 128 bits without hyphens

}  // namespace torvane::ids
