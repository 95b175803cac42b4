// Reading files the user picked: lists to import and images to send. Only regular files are read,
// never more than a given number of bytes, and the size is checked before the first read. Any
// thread may call, but the GTK main thread must not: a slow disk blocks the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace torvane::files {

// The largest list file an import reads.
inline constexpr std::uint64_t kMaxListBytes = 20ull * 1024 * 1024;
// The largest image a batch may carry.
inline constexpr std::uint64_t kMaxImageBytes = 40ull * 1024 * 1024;

inline constexpr std::string_view kReadFailed = "đọc file: ";
inline constexpr std::string_view kNotRegularText =
    "Chỉ đọc được file thường (không phải thư mục, thiết bị hay ống dẫn)";
inline constexpr std::string_view kListTooLargeText = "File quá lớn (tối đa 20 MB)";
inline constexpr std::string_view kBinaryText = "File không phải văn bản (cần file CSV hoặc TXT)";

// The bytes of the regular file at `path`. Fails with kReadFailed and the system's text when it
// cannot be opened or read (a folder included), kNotRegularText for a FIFO, a device or anything
// else that is not a regular file, and `too_large` when it holds more than `limit` bytes (checked
// by its size before any read, and again while reading).
Result<std::string> read_regular_file(const std::string& path, std::uint64_t limit,
                                      std::string_view too_large);

// The text of a list file as UTF-8: UTF-8 (a byte-order mark is kept) or UTF-16 with its
// byte-order mark (converted); invalid sequences, such as the letters of a legacy code page,
// become U+FFFD. A DOS end-of-file mark (0x1A) at the end is dropped. Refuses, besides
// read_regular_file's failures at kMaxListBytes, binary content (NUL or other control bytes than
// tab, line feed, carriage return, form feed and vertical tab) with kBinaryText.
Result<std::string> read_text_file(const std::string& path);

// The conversion and checks of read_text_file on bytes already read.
Result<std::string> decode_text(std::string_view bytes);

// The image type named by the first bytes of a file ("png", "jpeg", "gif", "webp", "bmp"), or
// std::nullopt for anything else.
std::optional<std::string_view> image_type(std::string_view head);
// The refusal of a file at `path` whose first bytes name no image type.
std::string not_an_image_text(std::string_view path);

// An image that a batch may carry: a regular file of at most kMaxImageBytes by its size whose
// first bytes name a known image type. Fails with the user's message naming `path`.
Result<void> check_image(const std::string& path);

}  // namespace torvane::files
