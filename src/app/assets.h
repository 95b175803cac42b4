// The files compiled into the program: the interface's build output, stored Brotli-compressed in a
// table generated at build time (cmake/embed.cmake), and the scripts injected into pages.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace torvane::assets {

struct Entry {
  std::string_view path;                  // absolute, begins with "/"
  std::span<const unsigned char> brotli;  // the compressed bytes
  std::size_t size;                       // the size once decompressed
};

struct Asset {
  std::string path;  // the table key that answered
  std::string bytes;
  std::string_view content_type;
};

// The generated table, and the page scripts of page/. The bridge script is its release form,
// without the debugging methods and traffic logs.
std::span<const Entry> table();
std::string_view channel_script();
std::string_view bridge_script();
// The bridge script with its debugging surface. Defined only in the library that test builds link
// (torvane_debug_page); the application never carries it.
std::string_view debug_bridge_script();

// The decompressed bytes, or std::nullopt when the entry does not decode to its recorded size.
std::optional<std::string> decode(const Entry& entry);

// The content type of a file by its extension ("application/octet-stream" when unknown).
std::string_view content_type(std::string_view path);

// Serves a request path: "" and "/" mean "/index.html"; a path that is missing, or whose entry
// does not decode, falls back in turn to path + ".html", path + "/index.html" and "/index.html".
// Keys match exactly and case-sensitively. Decompresses on every call.
std::optional<Asset> lookup(std::span<const Entry> table, std::string_view path);
std::optional<Asset> lookup(std::string_view path);  // the embedded table

}  // namespace torvane::assets
