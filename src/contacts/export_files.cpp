// The files the exports write: names, the conversation page and the group-member CSV.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/random.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "contacts/export_cmd.h"

namespace torvane::export_cmd {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- file names

// Code points of the general categories Nd, Nl and No (Unicode 14).
constexpr char32_t kNumberRanges[][2] = {
    {0x30, 0x39},       {0xB2, 0xB3},       {0xB9, 0xB9},       {0xBC, 0xBE},
    {0x660, 0x669},     {0x6F0, 0x6F9},     {0x7C0, 0x7C9},     {0x966, 0x96F},
    {0x9E6, 0x9EF},     {0x9F4, 0x9F9},     {0xA66, 0xA6F},     {0xAE6, 0xAEF},
    {0xB66, 0xB6F},     {0xB72, 0xB77},     {0xBE6, 0xBF2},     {0xC66, 0xC6F},
    {0xC78, 0xC7E},     {0xCE6, 0xCEF},     {0xD58, 0xD5E},     {0xD66, 0xD78},
    {0xDE6, 0xDEF},     {0xE50, 0xE59},     {0xED0, 0xED9},     {0xF20, 0xF33},
    {0x1040, 0x1049},   {0x1090, 0x1099},   {0x1369, 0x137C},   {0x16EE, 0x16F0},
    {0x17E0, 0x17E9},   {0x17F0, 0x17F9},   {0x1810, 0x1819},   {0x1946, 0x194F},
    {0x19D0, 0x19DA},   {0x1A80, 0x1A89},   {0x1A90, 0x1A99},   {0x1B50, 0x1B59},
    {0x1BB0, 0x1BB9},   {0x1C40, 0x1C49},   {0x1C50, 0x1C59},   {0x2070, 0x2070},
    {0x2074, 0x2079},   {0x2080, 0x2089},   {0x2150, 0x2182},   {0x2185, 0x2189},
    {0x2460, 0x249B},   {0x24EA, 0x24FF},   {0x2776, 0x2793},   {0x2CFD, 0x2CFD},
    {0x3007, 0x3007},   {0x3021, 0x3029},   {0x3038, 0x303A},   {0x3192, 0x3195},
    {0x3220, 0x3229},   {0x3248, 0x324F},   {0x3251, 0x325F},   {0x3280, 0x3289},
    {0x32B1, 0x32BF},   {0xA620, 0xA629},   {0xA6E6, 0xA6EF},   {0xA830, 0xA835},
    {0xA8D0, 0xA8D9},   {0xA900, 0xA909},   {0xA9D0, 0xA9D9},   {0xA9F0, 0xA9F9},
    {0xAA50, 0xAA59},   {0xABF0, 0xABF9},   {0xFF10, 0xFF19},   {0x10107, 0x10133},
    {0x10140, 0x10178}, {0x1018A, 0x1018B}, {0x102E1, 0x102FB}, {0x10320, 0x10323},
    {0x10341, 0x10341}, {0x1034A, 0x1034A}, {0x103D1, 0x103D5}, {0x104A0, 0x104A9},
    {0x10858, 0x1085F}, {0x10879, 0x1087F}, {0x108A7, 0x108AF}, {0x108FB, 0x108FF},
    {0x10916, 0x1091B}, {0x109BC, 0x109BD}, {0x109C0, 0x109CF}, {0x109D2, 0x109FF},
    {0x10A40, 0x10A48}, {0x10A7D, 0x10A7E}, {0x10A9D, 0x10A9F}, {0x10AEB, 0x10AEF},
    {0x10B58, 0x10B5F}, {0x10B78, 0x10B7F}, {0x10BA9, 0x10BAF}, {0x10CFA, 0x10CFF},
    {0x10D30, 0x10D39}, {0x10E60, 0x10E7E}, {0x10F1D, 0x10F26}, {0x10F51, 0x10F54},
    {0x10FC5, 0x10FCB}, {0x11052, 0x1106F}, {0x110F0, 0x110F9}, {0x11136, 0x1113F},
    {0x111D0, 0x111D9}, {0x111E1, 0x111F4}, {0x112F0, 0x112F9}, {0x11450, 0x11459},
    {0x114D0, 0x114D9}, {0x11650, 0x11659}, {0x116C0, 0x116C9}, {0x11730, 0x1173B},
    {0x118E0, 0x118F2}, {0x11950, 0x11959}, {0x11C50, 0x11C6C}, {0x11D50, 0x11D59},
    {0x11DA0, 0x11DA9}, {0x11FC0, 0x11FD4}, {0x12400, 0x1246E}, {0x16A60, 0x16A69},
    {0x16AC0, 0x16AC9}, {0x16B50, 0x16B59}, {0x16B5B, 0x16B61}, {0x16E80, 0x16E96},
    {0x1D2E0, 0x1D2F3}, {0x1D360, 0x1D378}, {0x1D7CE, 0x1D7FF}, {0x1E140, 0x1E149},
    {0x1E2F0, 0x1E2F9}, {0x1E8C7, 0x1E8CF}, {0x1E950, 0x1E959}, {0x1EC71, 0x1ECAB},
    {0x1ECAD, 0x1ECAF}, {0x1ECB1, 0x1ECB4}, {0x1ED01, 0x1ED2D}, {0x1ED2F, 0x1ED3D},
    {0x1F100, 0x1F10C}, {0x1FBF0, 0x1FBF9},
};

bool is_number(char32_t c) {
  auto it = std::upper_bound(std::begin(kNumberRanges), std::end(kNumberRanges), c,
                             [](char32_t v, const char32_t(&r)[2]) { return v < r[0]; });
  if (it == std::begin(kNumberRanges)) return false;
  return c <= (*std::prev(it))[1];
}

bool is_name_char(char32_t c) {
  return c == ' ' || c == '-' || c == '.' || c == '_' || text::is_alphabetic(c) || is_number(c);
}

// ---------------------------------------------------------------- dates

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The years that times are shown for.
constexpr long long kMinYear = -262143;
constexpr long long kMaxYear = 262142;

// The instant at UTC+7, when it falls within the years shown.
std::optional<std::tm> local_tm_of_ms(std::optional<std::int64_t> ms) {
  if (!ms) return std::nullopt;
  std::int64_t secs = floor_div(*ms, 1000) + timeutil::kLocalOffsetSecs;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return std::nullopt;
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  if (year < kMinYear || year > kMaxYear) return std::nullopt;
  return tm;
}

constexpr const char* kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

std::optional<std::string> export_day(std::optional<std::int64_t> ms) {
  auto tm = local_tm_of_ms(ms);
  if (!tm || tm->tm_wday < 0 || tm->tm_wday > 6) return std::nullopt;
  return fmt::format("{} {:02}/{:02}/{}", kWeekdays[tm->tm_wday], tm->tm_mday, tm->tm_mon + 1,
                     static_cast<long long>(tm->tm_year) + 1900);
}

// ---------------------------------------------------------------- the page

// Links open in a new tab that gets no handle back to this page and no referrer.
constexpr char kNewTab[] = " target=\"_blank\" rel=\"noopener noreferrer\"";

constexpr std::string_view kStyleSheet =
    ":root { --bg:#e8ecf3; --me:#d6ecff; --other:#fff; --text:#1c2430; --muted:#6b7686; }\n"
    "body { margin:0; background:var(--bg); font-family:\"Segoe UI\",system-ui,sans-serif; "
    "color:var(--text); font-size:14px; }\n"
    "header { position:sticky; top:0; background:#fff; border-bottom:1px solid #d7dde7; "
    "padding:12px 18px; }\n"
    "header h1 { margin:0; font-size:17px; } header .meta { color:var(--muted); font-size:12px; "
    "margin-top:2px; }\n"
    "main { max-width:860px; margin:0 auto; padding:16px; }\n"
    ".day { text-align:center; color:var(--muted); font-size:12px; margin:18px 0 10px; }\n"
    ".msg { display:flex; margin:4px 0; } .msg.me { justify-content:flex-end; }\n"
    ".bubble { max-width:70%; background:var(--other); border-radius:10px; padding:8px 10px; "
    "box-shadow:0 1px 1px rgba(0,0,0,.06); }\n"
    ".me .bubble { background:var(--me); }\n"
    ".sender { font-size:12px; color:#0068ff; font-weight:600; margin-bottom:2px; }\n"
    ".kind { color:var(--muted); font-style:italic; }\n"
    ".text { white-space:pre-wrap; word-break:break-word; }\n"
    ".time { font-size:11px; color:var(--muted); margin-top:4px; text-align:right; }\n"
    ".imgs { display:flex; flex-wrap:wrap; gap:4px; margin-top:4px; }\n"
    ".imgs img { max-width:260px; max-height:260px; border-radius:6px; display:block; }\n"
    ".missing { color:var(--muted); font-size:12px; }\n"
    "a { color:#0068ff; }\n";

std::optional<std::string_view> kind_label(std::string_view kind) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"photo", "[Ảnh]"},   {"album", "[Album ảnh]"}, {"gif", "[Ảnh GIF]"},
      {"file", "[Tệp]"},    {"link", "[Liên kết]"},   {"voice", "[Tin nhắn thoại]"},
      {"video", "[Video]"}, {"sticker", "[Sticker]"}, {"location", "[Vị trí]"},
  };
  for (const auto& [k, label] : kLabels) {
    if (k == kind) return label;
  }
  return std::nullopt;
}

// A page link opens only web addresses: an address with any other scheme (javascript:, data:,
// file: ...) would run or open something local when clicked, so it is shown as text instead.
bool is_web_address(std::string_view href) {
  auto starts = [&](std::string_view prefix) {
    if (href.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = href[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

void append_message(std::string& out, const records::ExportMessage& m) {
  out += m.me ? "<div class=\"msg me\">" : "<div class=\"msg other\">";
  out += "<div class=\"bubble\">";
  if (!m.me) {
    out += "<div class=\"sender\">" + escape_html(m.sender) + "</div>";
  }
  if (m.images.empty()) {
    if (auto label = kind_label(m.kind)) {
      out += "<div class=\"kind\">" + escape_html(*label) + "</div>";
    }
  }
  if (!m.text.empty()) {
    std::string text = escape_html(m.text);
    out += "<div class=\"text\">";
    for (char c : text) {
      if (c == '\n') {
        out += "<br>";
      } else {
        out += c;
      }
    }
    out += "</div>";
  }
  if (m.extra && m.extra->is_object()) {
    auto href = m.extra->find("href");
    if (href != m.extra->end() && href->is_string()) {
      const std::string link = escape_html(href->get<std::string>());
      if (is_web_address(href->get<std::string>())) {
        out += "<div class=\"text\"><a href=\"" + link + "\"" + kNewTab + ">" + link + "</a></div>";
      } else {
        out += "<div class=\"text\">" + link + "</div>";
      }
    }
  }
  if (!m.images.empty()) {
    out += "<div class=\"imgs\">";
    for (const auto& img : m.images) {
      if (img.file) {
        const std::string file = escape_html(*img.file);
        out += "<a href=\"" + file + "\"" + kNewTab + "><img src=\"" + file +
               "\" loading=\"lazy\" alt=\"\"></a>";
      } else {
        out += "<span class=\"missing\">(ảnh không tải được";
        if (img.error) out += ": " + escape_html(*img.error);
        out += ")</span>";
      }
    }
    out += "</div>";
  }
  out += "<div class=\"time\">" + format_export_time(m.ts) + "</div></div></div>\n";
}

// A CSV field, marked as text when a spreadsheet would run it as a formula, and quoted when it
// holds a line break, a double quote, a comma or a semicolon.
void append_field(std::string& out, std::string_view cell) {
  const std::string marked = text::mark_as_text(cell);
  const std::string_view field = marked;
  if (field.find_first_of("\n\r\",;") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string_view role_text(std::string_view role) {
  if (role == "owner") return "Trưởng nhóm";
  if (role == "admin") return "Phó nhóm";
  return "Thành viên";
}

bool has_uid(const records::GroupMember& m) { return m.uid && !m.uid->empty(); }

}  // namespace

// ---------------------------------------------------------------- file names

namespace {

std::string system_text(int code) {
  return std::error_code(code, std::generic_category()).message();
}

// Puts what was written to `fd` on the disk: 0, or the error of a write that did not reach it. A
// file that cannot be synchronised (EINVAL) counts as written.
int sync_file(int fd) {
  if (::fsync(fd) == 0 || errno == EINVAL) return 0;
  return errno;
}

// Puts a folder's entries on the disk; a failure only costs that guarantee.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<void> write_file(const fs::path& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return fail(system_text(errno));
  const bool written =
      bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  int code = written ? 0 : errno;
  if (code == 0 && std::fflush(f) != 0) code = errno;
  if (code == 0) code = sync_file(::fileno(f));
  if (std::fclose(f) != 0 && code == 0) code = errno;
  if (code == 0) return {};
  std::remove(path.c_str());  // no part of a file
  return fail(system_text(code));
}

std::string sanitize_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool in_run = false;
  std::size_t pos = 0;
  while (pos < name.size()) {
    char32_t c = text::next_char(name, pos);
    if (is_name_char(c)) {
      text::append_utf8(out, c);
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  auto trimmed = [](char c) { return c == ' ' || c == '.' || c == '_'; };
  std::size_t begin = 0;
  std::size_t end = out.size();
  while (begin < end && trimmed(out[begin])) ++begin;
  while (end > begin && trimmed(out[end - 1])) --end;
  std::string cut(text::first_chars(std::string_view(out).substr(begin, end - begin), 60));
  if (cut.empty()) return "conversation";
  return cut;
}

std::string export_stamp(std::int64_t now) { return timeutil::format_local(now, "%Y-%m-%d_%H%M"); }

namespace {

// How many " (n)" names an export tries before it gives up.
constexpr int kMaxCopies = 10000;

// `head` + `name` + `tail`, with `name` cut on a UTF-8 character boundary so that the whole stays
// within the file system's 255 bytes.
std::string fit_name(std::string_view head, std::string_view name, std::string_view tail) {
  const std::size_t fixed = head.size() + tail.size();
  std::size_t keep = fixed >= kMaxNameBytes ? 0 : std::min(name.size(), kMaxNameBytes - fixed);
  // Never end inside a character: back up over continuation bytes.
  while (keep > 0 && keep < name.size() &&
         (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  std::string out(head);
  out += name.substr(0, keep);
  out += tail;
  return out;
}

// Nothing for the first copy of a name, " (n)" for the n-th.
std::string copy_suffix(int copy) { return copy <= 1 ? std::string() : fmt::format(" ({})", copy); }

// The mark of a name that is still being written: ".part-" and six random letters or digits.
constexpr std::string_view kPartMark = ".part-";
constexpr std::string_view kPartChars = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kPartRandom = 6;

std::string part_suffix() {
  std::uint64_t bits = random::next_u64();
  std::string out(kPartMark);
  for (std::size_t i = 0; i < kPartRandom; ++i, bits /= kPartChars.size()) {
    out += kPartChars[bits % kPartChars.size()];
  }
  return out;
}

// Whether `name` is one of part_name's: ".<name>_<stamp>.part-xxxxxx" for a folder,
// ".members_<name>_<stamp>.csv.part-xxxxxx" for a file.
bool is_part_name(std::string_view name, bool folder) {
  const std::size_t suffix = kPartMark.size() + kPartRandom;
  if (name.size() <= suffix || !name.starts_with('.')) return false;
  const std::string_view random = name.substr(name.size() - kPartRandom);
  if (name.substr(name.size() - suffix, kPartMark.size()) != kPartMark ||
      random.find_first_not_of(kPartChars) != std::string_view::npos) {
    return false;
  }
  std::string_view body = name.substr(1, name.size() - 1 - suffix);
  if (!folder) {
    if (!body.starts_with("members_") || !body.ends_with(".csv")) return false;
    body.remove_suffix(4);
  }
  // "_" and the stamp "YYYY-MM-DD_HHMM".
  constexpr std::string_view kStamp = "_0000-00-00_0000";
  if (body.size() < kStamp.size()) return false;
  const std::string_view stamp = body.substr(body.size() - kStamp.size());
  for (std::size_t i = 0; i < kStamp.size(); ++i) {
    const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (kStamp[i] == '0' ? !digit : stamp[i] != kStamp[i]) return false;
  }
  return true;
}

// Takes the lock that marks a temporary file or folder as being written: the open descriptor that
// holds it, or -1 when it is held already (or cannot be taken). The lock goes with the descriptor,
// also when the process is killed.
int lock_part(const fs::path& path, bool folder) {
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The temporary hidden name of `head` + `name` + `tail` while it is written.
std::string part_name(std::string_view head, std::string_view name, std::string_view tail) {
  return fit_name("." + std::string(head), name, std::string(tail) + part_suffix());
}

// The first name of `path_of`(1), (2), … that `make` could create: true made, false taken.
Result<fs::path> create_new(const std::function<fs::path(int copy)>& path_of,
                            const std::function<Result<bool>(const fs::path&)>& make) {
  for (int copy = 1; copy <= kMaxCopies; ++copy) {
    const fs::path path = path_of(copy);
    auto made = make(path);
    if (!made) return tl::unexpected(made.error());
    if (*made) return path;
  }
  return fail(system_text(EEXIST));
}

Result<bool> make_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  if (errno == EEXIST) return false;
  return fail(system_text(errno));
}

// Renames `from` to `to` unless something is there already: true renamed, false taken. A file
// system without an atomic rename that never replaces gets `to` claimed first (an empty folder or
// file made exclusively), which the rename then replaces.
Result<bool> rename_new(const fs::path& from, const fs::path& to, bool folder) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail(system_text(errno));
  if (folder) {
    auto claimed = make_folder(to);
    if (!claimed || !*claimed) return claimed;
  } else {
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) return false;
      return fail(system_text(errno));
    }
    ::close(fd);
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int code = errno;
    std::error_code ignored;
    fs::remove(to, ignored);
    return fail(system_text(code));
  }
  return true;
}

// Removes a temporary file or folder that will not be published.
void discard(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) log::get("export_cmd")->warn("cannot remove {}: {}", path.string(), ec.message());
}

}  // namespace

void remove_stale_parts(const fs::path& folder) {
  struct Part {
    fs::path path;
    bool folder;
  };
  std::vector<Part> parts;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    const bool is_folder = S_ISDIR(st.st_mode);
    if (!is_folder && !S_ISREG(st.st_mode)) continue;
    if (!is_part_name(path.filename().string(), is_folder)) continue;
    // Just made, not yet locked by its writer: left for the next time.
    if (st.st_mtime > std::time(nullptr) - kStalePartSecs) continue;
    parts.push_back({path, is_folder});
  }
  for (const auto& part : parts) {
    const int lock = lock_part(part.path, part.folder);
    if (lock < 0) continue;  // being written
    log::get("export_cmd")
        ->info("removing what an interrupted export left: {}", part.path.string());
    discard(part.path);
    ::close(lock);
  }
}

StagedFolder::StagedFolder(fs::path path, std::function<fs::path(int copy)> final_path)
    : m_path(std::move(path)),
      m_final_path(std::move(final_path)),
      m_lock(lock_part(m_path, true)) {}

StagedFolder::StagedFolder(StagedFolder&& other) noexcept
    : m_path(std::exchange(other.m_path, fs::path())),
      m_final_path(std::move(other.m_final_path)),
      m_lock(std::exchange(other.m_lock, -1)) {}

StagedFolder::~StagedFolder() {
  if (!m_path.empty()) discard(m_path);
  if (m_lock >= 0) ::close(m_lock);
}

Result<fs::path> StagedFolder::publish() {
  // Every file was put on the disk as it was written; now the names in the folders.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(m_path, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) sync_folder(it->path());
  }
  sync_folder(m_path);
  auto published =
      create_new(m_final_path, [&](const fs::path& to) { return rename_new(m_path, to, true); });
  if (published) {
    sync_folder(published->parent_path());
    m_path.clear();
  }
  return published;
}

Result<StagedFolder> create_export_folder(const fs::path& out_dir, std::string_view name,
                                          std::int64_t now) {
  remove_stale_parts(out_dir);
  const std::string clean = sanitize_file_name(name);
  const std::string tail = "_" + export_stamp(now);
  auto made = create_new([&](int) { return out_dir / part_name("", clean, tail); }, &make_folder);
  if (!made) return tl::unexpected(made.error());
  StagedFolder folder(*made, [out_dir, clean, tail](int copy) {
    return out_dir / fit_name("", clean, tail + copy_suffix(copy));
  });
  std::error_code ec;
  fs::create_directory(folder.path() / "images", ec);
  if (ec) return fail(ec.message());
  return folder;
}

std::string_view image_extension(const std::optional<std::string>& mime) {
  if (!mime) return "bin";
  if (*mime == "image/jpeg" || *mime == "image/jpg") return "jpg";
  if (*mime == "image/png") return "png";
  if (*mime == "image/gif") return "gif";
  if (*mime == "image/webp") return "webp";
  if (*mime == "image/bmp") return "bmp";
  return "bin";
}

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t pad = 0;
    if (last) {
      if (text[i + 3] == '=') ++pad;
      if (pad == 1 && text[i + 2] == '=') ++pad;
    }
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int v = k < 4 - pad ? value(text[i + k]) : 0;
      if (v < 0) return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    // Canonical form: the bits beneath the padding are zero.
    if ((pad == 1 && (group & 0xFF) != 0) || (pad == 2 && (group & 0xFFFF) != 0)) {
      return std::nullopt;
    }
    out += static_cast<char>((group >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((group >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

// ---------------------------------------------------------------- the page

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string format_export_time(std::optional<std::int64_t> ms) {
  auto tm = local_tm_of_ms(ms);
  if (!tm) return "??";
  return fmt::format("{:02}/{:02}/{} {:02}:{:02}", tm->tm_mday, tm->tm_mon + 1,
                     static_cast<long long>(tm->tm_year) + 1900, tm->tm_hour, tm->tm_min);
}

std::string conversation_html(const records::BridgeExport& conversation, std::int64_t now_ms) {
  std::uint64_t saved = 0;
  for (const auto& m : conversation.messages) {
    for (const auto& img : m.images) {
      if (img.file) ++saved;
    }
  }

  std::string body;
  std::optional<std::string> day;
  for (const auto& m : conversation.messages) {
    auto this_day = export_day(m.ts);
    if (!this_day) {
      day.reset();
    } else if (!day || *day != *this_day) {
      body += "<div class=\"day\">" + escape_html(*this_day) + "</div>\n";
      day = std::move(this_day);
    }
    append_message(body, m);
  }

  const std::string name = escape_html(conversation.name);
  const std::string summary =
      fmt::format("Tài khoản {} · {} tin nhắn · {} ảnh · xuất lúc {} bằng Torvane",
                  conversation.me ? escape_html(*conversation.me) : std::string("?"),
                  conversation.messages.size(), saved, format_export_time(now_ms));

  std::string page;
  page.reserve(body.size() + kStyleSheet.size() + 1024);
  page += "<!doctype html>\n";
  page +=
      "<html lang=\"vi\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\">\n";
  page += "<title>" + name + "</title>\n";
  page += "<style>\n";
  page += kStyleSheet;
  page += "</style></head><body>\n";
  page += "<header><h1>" + name + "</h1><div class=\"meta\">" + summary + "</div></header>\n";
  page += "<main>\n";
  page += body;
  page += "</main></body></html>\n";
  return page;
}

Result<void> write_conversation_html(const fs::path& path,
                                     const records::BridgeExport& conversation) {
  return write_file(path, conversation_html(conversation, timeutil::now_ms()));
}

// ---------------------------------------------------------------- the group-member file

fs::path members_csv_path(const fs::path& folder, std::string_view group_name, std::int64_t now,
                          int copy) {
  return folder / fit_name("members_", sanitize_file_name(group_name),
                           "_" + export_stamp(now) + copy_suffix(copy) + ".csv");
}

std::string members_csv(std::string_view group_name, std::string_view group_id,
                        const std::vector<records::GroupMember>& rows) {
  std::string out = "\xEF\xBB\xBF";
  out += kMembersHeader;
  out += "\r\n";
  std::size_t position = 0;
  for (const auto& m : rows) {
    ++position;
    const std::string note = m.me ? "Tôi" : m.name.empty() ? "Chỉ có ID (Zalo không hiện tên)" : "";
    const std::string number = std::to_string(position);
    const std::string_view fields[] = {number,
                                       m.name,
                                       m.uid ? std::string_view(*m.uid) : std::string_view(),
                                       role_text(m.role),
                                       m.is_friend ? "Có" : "Không",
                                       note,
                                       group_name,
                                       group_id,
                                       m.avatar ? std::string_view(*m.avatar) : std::string_view()};
    bool first = true;
    for (auto f : fields) {
      if (!first) out += ',';
      first = false;
      append_field(out, f);
    }
    out += "\r\n";
  }
  return out;
}

namespace {

// Writes a file that did not exist; false when the name is taken. A failed write removes what it
// wrote.
Result<bool> write_new_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return fail(system_text(errno));
  }
  (void)::flock(fd, LOCK_EX | LOCK_NB);  // being written: see remove_stale_parts
  int code = 0;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      code = n < 0 ? errno : EIO;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (code == 0) code = sync_file(fd);
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code == 0) return true;
  discard(path);
  return fail(system_text(code));
}

}  // namespace

Result<fs::path> write_members_csv(const fs::path& folder, std::string_view group_name,
                                   std::string_view group_id,
                                   const std::vector<records::GroupMember>& rows,
                                   std::int64_t now) {
  remove_stale_parts(folder);
  const std::string text = members_csv(group_name, group_id, rows);
  const std::string clean = sanitize_file_name(group_name);
  const std::string tail = "_" + export_stamp(now) + ".csv";
  auto temp = create_new([&](int) { return folder / part_name("members_", clean, tail); },
                         [&](const fs::path& path) { return write_new_file(path, text); });
  if (!temp) return temp;
  auto published =
      create_new([&](int copy) { return members_csv_path(folder, group_name, now, copy); },
                 [&](const fs::path& to) { return rename_new(*temp, to, false); });
  if (published) {
    sync_folder(folder);
  } else {
    discard(*temp);
  }
  return published;
}

FriendMap friend_map(const std::vector<records::Contact>& friends) {
  FriendMap map;
  for (const auto& f : friends) {
    if (f.id.starts_with("h:")) continue;
    map[f.name].push_back(f.id);
  }
  return map;
}

MemberRows complete_members(const records::BridgeMembers& reply, const FriendMap& friends,
                            std::size_t max_rows) {
  MemberRows out;
  out.rows = reply.members;
  for (auto& row : out.rows) {
    if (has_uid(row) || !row.is_friend) continue;
    auto it = friends.find(row.name);
    if (it != friends.end() && it->second.size() == 1) row.uid = it->second.front();
  }
  std::set<std::string> known;
  for (const auto& row : out.rows) {
    if (has_uid(row)) known.insert(*row.uid);
  }
  const std::set<std::string> friend_ids(reply.friend_ids.begin(), reply.friend_ids.end());
  for (const auto& id : reply.member_ids) {
    if (out.rows.size() >= max_rows) break;
    if (known.contains(id)) continue;
    records::GroupMember row;
    row.uid = id;
    row.role = "member";
    row.is_friend = friend_ids.contains(id);
    out.rows.push_back(std::move(row));
    ++out.id_only;
  }
  return out;
}

}  // namespace torvane::export_cmd
