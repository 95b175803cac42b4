#include "app/assets.h"

#include <brotli/decode.h>

namespace torvane::assets {

std::optional<std::string> decode(const Entry& entry) {
  std::string out(entry.size, '\0');
  size_t out_size = out.size();
  auto rc = BrotliDecoderDecompress(entry.brotli.size(), entry.brotli.data(), &out_size,
                                    reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != entry.size) return std::nullopt;
  return out;
}

std::string_view content_type(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},   {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},     {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},    {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},    {".webp", "image/webp"},       {".ico", "image/x-icon"},
      {".woff2", "font/woff2"}, {".woff", "font/woff"},        {".txt", "text/plain"},
  };
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const auto& [ext, type] : kTypes) {
    if (name.size() > ext.size() && name.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

std::optional<Asset> lookup(std::span<const Entry> table, std::string_view path) {
  auto find = [&](std::string_view key) -> std::optional<Asset> {
    for (const auto& e : table) {
      if (e.path != key) continue;
      auto bytes = decode(e);
      if (!bytes) return std::nullopt;
      return Asset{std::string(key), std::move(*bytes), content_type(key)};
    }
    return std::nullopt;
  };
  const std::string base = path.empty() || path == "/" ? "/index.html" : std::string(path);
  for (const std::string& key :
       {base, base + ".html", base + "/index.html", std::string("/index.html")}) {
    if (auto a = find(key)) return a;
  }
  return std::nullopt;
}

std::optional<Asset> lookup(std::string_view path) { return lookup(table(), path); }

}  // namespace torvane::assets
