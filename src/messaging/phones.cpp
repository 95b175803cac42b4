#include "messaging/phones.h"

#include <span>
#include <unordered_set>

#include "base/files.h"
#include "base/text.h"

namespace torvane::phones {

namespace {

constexpr std::string_view kPhoneHeaders[] = {
    "sđt",        "sdt",   "số điện thoại", "so dien thoai", "điện thoại",
    "dien thoai", "phone", "mobile",        "tel",           "số"};
constexpr std::string_view kNameHeaders[] = {"tên",       "ten",       "name",  "họ tên", "ho ten",
                                             "họ và tên", "ho va ten", "khách", "khach"};

std::string_view strip(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::string header_cell(std::string_view field) {
  return text::to_lower(strip(text::trim(field), '"'));
}

std::optional<std::size_t> find_column(const std::vector<std::string>& cells,
                                       std::span<const std::string_view> prefixes) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    for (auto prefix : prefixes) {
      if (std::string_view(cells[i]).starts_with(prefix)) return i;
    }
  }
  return std::nullopt;
}

bool has_alphabetic(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text::is_alphabetic(text::next_char(text, pos))) return true;
  }
  return false;
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view skip_boms(std::string_view text) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

}  // namespace

std::string ascii_digits_only(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

std::optional<std::string> normalize_phone(std::string_view text) {
  std::string d = ascii_digits_only(text);
  if (d.size() >= 2 && d.starts_with("84")) {
    if (d.size() == 11) d = "0" + d.substr(2);
  } else if (d.size() == 9 && d[0] != '0') {
    d = "0" + d;
  }
  if (d.size() != 10 || d[0] != '0' || d[1] == '0') return std::nullopt;
  return d;
}

std::vector<std::string> split_csv_line(std::string_view line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back().push_back('"');
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else {
      fields.back().push_back(c);
    }
  }
  return fields;
}

Result<records::PhoneImportResult> parse_phone_list(std::string_view text) {
  text = skip_boms(text);
  const auto lines = text::non_empty_file_lines(text);
  std::size_t first = 0;
  if (first < lines.size() && lines[first].size() >= 4 &&
      text::to_lower(lines[first].substr(0, 4)) == "sep=") {
    ++first;
  }
  if (first >= lines.size()) return fail("file csv trống");

  std::vector<std::string> cells;
  for (const auto& field : split_csv_line(lines[first])) cells.push_back(header_cell(field));
  std::size_t phone_col = 0;
  std::optional<std::size_t> name_col;
  std::size_t data_from = first;
  if (auto col = find_column(cells, kPhoneHeaders)) {
    phone_col = *col;
    name_col = find_column(cells, kNameHeaders);
    data_from = first + 1;
  } else {
    if (cells.size() > 1) name_col = 1;
    if (!normalize_phone(cells[0]) && has_alphabetic(cells[0])) data_from = first + 1;
  }

  records::PhoneImportResult result;
  std::unordered_set<std::string> seen;
  for (std::size_t i = data_from; i < lines.size(); ++i) {
    auto fields = split_csv_line(lines[i]);
    std::string_view cell;
    if (phone_col < fields.size()) cell = strip(text::trim(fields[phone_col]), '\'');
    auto phone = normalize_phone(cell);
    if (!phone) {
      ++result.invalid;
      continue;
    }
    if (!seen.insert(*phone).second) continue;
    std::string name;
    if (name_col && *name_col < fields.size()) {
      name = std::string(strip(text::trim(fields[*name_col]), '\''));
    }
    result.targets.push_back({std::move(*phone), std::move(name)});
  }
  return result;
}

Result<records::PhoneImportResult> import_phone_targets(const std::string& path) {
  auto text = files::read_text_file(path);
  if (!text) return tl::unexpected(text.error());
  auto parsed = parse_phone_list(*text);
  if (!parsed) return parsed;
  if (parsed->targets.empty()) {
    return fail("File không có số điện thoại hợp lệ (10 số, bắt đầu bằng 0)");
  }
  return parsed;
}

}  // namespace torvane::phones
