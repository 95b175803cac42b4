#include "contacts/export_cmd.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/text.h"
#include "base/timeutil.h"
#include "page/accounts.h"
#include "page/queue.h"
#include "platform/headless/test_app.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/store_accounts.h"
#include "store/store_contacts.h"

namespace torvane::export_cmd {
namespace {

namespace fs = std::filesystem;
using platform::headless::err;
using platform::headless::HeadlessApp;
using platform::headless::outcome;
using platform::headless::PageCall;
using platform::headless::Respond;

constexpr std::int64_t kDec14At2335 = 1797266100;  // 14/12/2026 23:35 at UTC+7

struct TempDir {
  fs::path path = fs::temp_directory_path() / fmt::format("export-test-{}-{}", ::getpid(),
                                                          reinterpret_cast<std::uintptr_t>(this));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------- file names

TEST(ExportNames, SanitizeFileName) {
  std::string letters;
  for (int i = 0; i < 70; ++i) letters += "á";
  std::string sixty_a(59, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"Nhóm A", "Nhóm A"},
      {"Gia đình - 2024.v2", "Gia đình - 2024.v2"},
      {"a_/b", "a__b"},  // a copied "_" does not merge with a replacement
      {"a/\\:*?b", "a_b"},
      {"???", "conversation"},
      {"", "conversation"},
      {" ._ x ._ ", "x"},
      {"../../etc/passwd", "etc_passwd"},
      {"<b>Lan</b>", "b_Lan_b"},
      {"Tiếng Việt 😀 nhé", "Tiếng Việt _ nhé"},
      {"e\u0301", "e"},      // a combining mark is no letter; trimmed at the end
      {"x²½①Ⅻ٣", "x²½①Ⅻ٣"},  // other digits and numbers stay
      {"\U0001D400\U00020000", "\U0001D400\U00020000"},  // four-byte letters
      {std::string("a\xff") + "b", "a_b"},               // invalid UTF-8
      {letters, std::string(letters.data(), 120)},       // 60 characters, not bytes
      {sixty_a + " /b", sixty_a + " "},                  // trimmed before the cut
  };
  for (const auto& [in, expected] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(sanitize_file_name(in), expected);
  }
}

TEST(ExportNames, FoldersAndFilesUseTheLocalMinuteAndNeverAnEarlierName) {
  TempDir dir;
  // Written under a hidden temporary name; the final name only once complete.
  auto staged = create_export_folder(dir.path, "Nhóm A", kDec14At2335);
  ASSERT_TRUE(staged) << staged.error().text;
  EXPECT_EQ(staged->path().parent_path(), dir.path);
  EXPECT_TRUE(staged->path().filename().string().starts_with(".Nhóm A_2026-12-14_2335.part-"))
      << staged->path();
  EXPECT_TRUE(fs::is_directory(staged->path() / "images"));
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{staged->path().filename().string()}));
  auto published = staged->publish();
  ASSERT_TRUE(published) << published.error().text;
  EXPECT_EQ(*published, dir.path / "Nhóm A_2026-12-14_2335");
  EXPECT_TRUE(fs::is_directory(*published / "images"));
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"Nhóm A_2026-12-14_2335"}));

  // Again within the same minute, or with an empty folder or a file in the way: a new name each
  // time, and whatever held a name stays as it was.
  auto publish = [&](std::string_view name, std::int64_t now) {
    auto folder = create_export_folder(dir.path, name, now);
    EXPECT_TRUE(folder) << folder.error().text;
    return folder ? folder->publish().value_or(fs::path()) : fs::path();
  };
  EXPECT_EQ(publish("Nhóm A", kDec14At2335 + 59), dir.path / "Nhóm A_2026-12-14_2335 (2)");
  fs::create_directory(dir.path / "Nhóm A_2026-12-14_2335 (3)");
  std::ofstream(dir.path / "Nhóm A_2026-12-14_2335 (4)") << "x";
  EXPECT_EQ(publish("Nhóm/A", kDec14At2335), dir.path / "Nhóm_A_2026-12-14_2335");
  EXPECT_EQ(publish("Nhóm A", kDec14At2335), dir.path / "Nhóm A_2026-12-14_2335 (5)");
  EXPECT_TRUE(fs::is_empty(dir.path / "Nhóm A_2026-12-14_2335 (3)"));
  EXPECT_EQ(read_all(dir.path / "Nhóm A_2026-12-14_2335 (4)"), "x");

  // A folder dropped before it was published goes with everything in it.
  {
    auto dropped = create_export_folder(dir.path, "Bỏ dở", kDec14At2335);
    ASSERT_TRUE(dropped);
    std::ofstream(dropped->path() / "images" / "0001_a.png") << "x";
  }
  EXPECT_EQ(names_in(dir.path).size(), 6u);

  EXPECT_EQ(members_csv_path(dir.path, "Nhóm A", kDec14At2335),
            dir.path / "members_Nhóm A_2026-12-14_2335.csv");
  EXPECT_EQ(members_csv_path(dir.path, "???", kDec14At2335 + 25 * 60, 2),
            dir.path / "members_conversation_2026-12-15_0000 (2).csv");

  std::ofstream(dir.path / "file") << "x";
  auto blocked = create_export_folder(dir.path / "file", "x", kDec14At2335);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text, "Not a directory");
}

// Sets the time a file, folder or link (not its target) last changed to `secs` ago.
void changed_ago(const fs::path& path, std::int64_t secs) {
  const struct timespec when[2] = {{std::time(nullptr) - secs, 0}, {std::time(nullptr) - secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), when, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(ExportNames, TheNextExportRemovesWhatKilledExportsLeft) {
  TempDir dir;
  const fs::path elsewhere = dir.path / "elsewhere";
  fs::create_directories(elsewhere / "keep");
  // An export into the folder is running: its temporary folder is locked.
  auto running = create_export_folder(dir.path, "Đang ghi", kDec14At2335);
  ASSERT_TRUE(running) << running.error().text;
  const std::string running_name = running->path().filename().string();
  const struct {
    std::string name;
    char kind;  // 'd' folder, 'f' file, 'l' link to a folder
    bool stale;
  } entries[] = {
      {".Trần Thị Hoa_2026-12-14_2335.part-a1b2c3", 'd', true},
      {".members_Nhóm A_2026-12-14_2335.csv.part-0zz9x1", 'f', true},
      {".Lan_2026-12-14_2335 (2).part-abcdef", 'd', false},  // not the stamp's place
      {".Lan_2026-12-14_2335.part-ABCDEF", 'd', false},      // not our letters
      {".Lan_2026-12-14_2335.part-abcdef", 'f', false},      // a file by a folder's name
      {".members_Lan_2026-12-14_2335.csv.part-abcdef", 'd', false},
      {"Lan_2026-12-14_2335.part-abcdef", 'd', false},  // not hidden
      {".Lan_2026-12-14_2335.part-abcdef.bak", 'd', false},
      {".config", 'd', false},
      {".Lan_2026-12-14_2336.part-l1nk00", 'l', false},
  };
  for (const auto& e : entries) {
    const fs::path path = dir.path / e.name;
    if (e.kind == 'd') {
      fs::create_directories(path / "images");
      std::ofstream(path / "images" / "0001_a.png") << "x";
    } else if (e.kind == 'f') {
      std::ofstream(path) << "x";
    } else {
      fs::create_directory_symlink(elsewhere, path);
    }
    changed_ago(path, 2 * kStalePartSecs);
  }
  changed_ago(running->path(), 2 * kStalePartSecs);
  // Left a moment ago: perhaps not locked by its writer yet.
  const fs::path recent = dir.path / ".Mới_2026-12-14_2335.part-n0w000";
  fs::create_directory(recent);

  std::vector<std::string> kept = {running_name, "elsewhere", recent.filename().string()};
  for (const auto& e : entries) {
    if (!e.stale) kept.push_back(e.name);
  }
  auto next = create_export_folder(dir.path, "Tiếp", kDec14At2335);
  ASSERT_TRUE(next) << next.error().text;
  kept.push_back(next->path().filename().string());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(dir.path), kept);
  EXPECT_TRUE(fs::exists(elsewhere / "keep"));
  EXPECT_TRUE(fs::exists(running->path() / "images"));

  // An export killed half way, then a member export into the same folder.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto killed = create_export_folder(elsewhere, "Bị dừng", kDec14At2335);
    if (killed) std::ofstream(killed->path() / "images" / "0001_a.png") << "x";
    ::_exit(killed ? 0 : 1);  // no destructor runs: the folder stays, its lock goes
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  std::vector<std::string> left = names_in(elsewhere);
  ASSERT_EQ(left.size(), 2u);
  ASSERT_TRUE(left[0].starts_with(".Bị dừng_2026-12-14_2335.part-")) << left[0];
  changed_ago(elsewhere / left[0], 2 * kStalePartSecs);
  auto csv = write_members_csv(elsewhere, "Nhóm A", "g1", {}, kDec14At2335);
  ASSERT_TRUE(csv) << csv.error().text;
  EXPECT_EQ(names_in(elsewhere),
            (std::vector<std::string>{"keep", "members_Nhóm A_2026-12-14_2335.csv"}));
}

TEST(ExportNames, LongNamesAreCutTo255BytesOnACharacterBoundary) {
  TempDir dir;
  std::string four_byte;  // 61 letters of four bytes each: cut to 60 characters, 240 bytes
  for (int i = 0; i < 61; ++i) four_byte += "\U0001D400";
  std::string three_byte;  // 60 letters of three bytes: 180 bytes
  for (int i = 0; i < 60; ++i) three_byte += "\u4E2D";
  const std::string stamp = "_2026-12-14_2335";
  for (const auto& name : {four_byte, three_byte}) {
    SCOPED_TRACE(name.size());
    const std::string cleaned = sanitize_file_name(name);
    std::vector<std::string> made;
    for (int copy = 1; copy <= 2; ++copy) {
      auto folder = create_export_folder(dir.path, name, kDec14At2335);
      ASSERT_TRUE(folder) << folder.error().text;
      EXPECT_LE(folder->path().filename().string().size(), kMaxNameBytes);
      auto published = folder->publish();
      ASSERT_TRUE(published) << published.error().text;
      made.push_back(published->filename().string());
    }
    made.push_back(members_csv_path(dir.path, name, kDec14At2335).filename().string());
    made.push_back(members_csv_path(dir.path, name, kDec14At2335, 12).filename().string());
    const std::string ends[] = {stamp, stamp + " (2)", stamp + ".csv", stamp + " (12).csv"};
    for (std::size_t i = 0; i < made.size(); ++i) {
      SCOPED_TRACE(made[i]);
      EXPECT_LE(made[i].size(), kMaxNameBytes);
      EXPECT_TRUE(made[i].ends_with(ends[i]));
      EXPECT_TRUE(text::is_valid_utf8(made[i]));
      const std::size_t fixed = (i < 2 ? 0 : std::string("members_").size()) + ends[i].size();
      const std::string kept = made[i].substr(fixed - ends[i].size(), made[i].size() - fixed);
      EXPECT_TRUE(cleaned.starts_with(kept));
      // As much of the name as fits: all of it, or not one character more.
      EXPECT_TRUE(kept == cleaned || fixed + kept.size() + 4 > kMaxNameBytes);
    }
  }
}

TEST(ExportNames, ImageExtensionsAndStrictBase64) {
  const std::pair<std::optional<std::string>, std::string_view> mimes[] = {
      {"image/jpeg", "jpg"},
      {"image/jpg", "jpg"},
      {"image/png", "png"},
      {"image/gif", "gif"},
      {"image/webp", "webp"},
      {"image/bmp", "bmp"},
      {"image/JPEG", "bin"},
      {"image/svg+xml", "bin"},
      {"", "bin"},
      {std::nullopt, "bin"},
      {"application/octet-stream", "bin"}};
  for (const auto& [mime, ext] : mimes) {
    SCOPED_TRACE(mime.value_or("(none)"));
    EXPECT_EQ(image_extension(mime), ext);
  }

  const std::pair<std::string, std::optional<std::string>> b64[] = {
      {"", ""},
      {"aGk=", "hi"},
      {"aGVsbG8=", "hello"},
      {"AQID", std::string("\x01\x02\x03")},
      {"/+8=", std::string("\xff\xef")},
      {"aGk", std::nullopt},   // no padding
      {"aGl=", std::nullopt},  // bits under the padding
      {"aA==", "h"},
      {"aB==", std::nullopt},
      {"aGk=aGk=", std::nullopt},  // padding inside
      {"a-_=", std::nullopt},      // URL alphabet
      {"aG k", std::nullopt},      // white space
      {"====", std::nullopt},
      {"a===", std::nullopt},
  };
  for (const auto& [text, bytes] : b64) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decode_base64(text), bytes);
  }
}

// ---------------------------------------------------------------- the page

TEST(ExportHtml, EscapeAndTimes) {
  EXPECT_EQ(escape_html("<a href=\"x\">Tom & 'Jerry'</a> &amp;"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; 'Jerry'&lt;/a&gt; &amp;amp;");
  const std::pair<std::optional<std::int64_t>, std::string> times[] = {
      {std::nullopt, "??"},
      {0, "01/01/1970 07:00"},
      {-1, "01/01/1970 06:59"},  // towards minus infinity
      {-25'200'000, "01/01/1970 00:00"},
      {kDec14At2335 * 1000 + 59'999, "14/12/2026 23:35"},
      {8'210'266'851'599'999, "31/12/262142 23:59"},  // the last minute shown
      {8'210'266'851'600'000, "??"},
      {std::numeric_limits<std::int64_t>::max(), "??"},
      {std::numeric_limits<std::int64_t>::min(), "??"},
  };
  for (const auto& [ms, text] : times) {
    SCOPED_TRACE(ms.value_or(-42));
    EXPECT_EQ(format_export_time(ms), text);
  }
}

records::BridgeExport conversation_from(const char* json_text) {
  auto read = records::read_bridge_export(json::parse(json_text).value());
  EXPECT_TRUE(read) << read.error();
  return read ? *read : records::BridgeExport{};
}

TEST(ExportHtml, WholePage) {
  // Days change at midnight UTC+7; a message without time forgets the day; every outside text is
  // escaped; only web addresses become links.
  auto conversation = conversation_from(R"x({
    "name": "Nhóm <A>", "me": null, "loaded": 6, "messages": [
      {"msgId": "m1", "ts": 1797267599000, "sender": "Lan <b>", "kind": "text",
       "text": "a<b>\r\n\"c\" & 'd'"},
      {"msgId": "m2", "ts": 1797267600000, "sender": "Tôi", "me": true, "kind": "sticker"},
      {"msgId": "m3", "ts": null, "sender": "", "kind": "photo", "images": [
        {"idx": 0, "file": "images/0001_m3.png"},
        {"idx": 1, "error": "dữ liệu ảnh rỗng"},
        {"idx": 2}]},
      {"msgId": "m4", "ts": 1797267660000, "sender": "Minh", "kind": "link",
       "extra": {"href": "https://zalo.me/g/a?x=1&y=\"2\""}},
      {"msgId": "m5", "ts": 1797267720000, "sender": "X", "kind": "text", "text": "t",
       "extra": {"href": "javascript:alert(1)"
}
},
      {"msgId": "m6", "ts": 1797267720000, "sender": "Y", "kind": "", "extra": {"href": 5}},
      {"msgId": "m7", "ts": 1797267720000, "sender": "Z", "kind": "file", "extra": ["x"]}
    ]
})x");
  const std::string page = conversation_html(conversation, 0);

  const std::string head =
      "<!doctype html>\n<html lang=\"vi\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\">\n<title>Nhóm &lt;A&gt;</title>\n<style>\n";
  ASSERT_EQ(page.substr(0, head.size()), head);
  const auto style_end = page.find("</style>");
  ASSERT_NE(style_end, std::string::npos);
  const std::string style = page.substr(head.size(), style_end - head.size());
  EXPECT_EQ(std::count(style.begin(), style.end(), '\n'), 17);
  EXPECT_EQ(style.substr(0, style.find('\n') + 1),
            ":root { --bg:#e8ecf3; --me:#d6ecff; --other:#fff; --text:#1c2430; --muted:#6b7686; "
            "}\n");
  EXPECT_NE(style.find("\nheader h1 { margin:0; font-size:17px; } header .meta { "
                       "color:var(--muted); font-size:12px; margin-top:2px; }\n"),
            std::string::npos);
  EXPECT_NE(style.find("\n.msg { display:flex; margin:4px 0; } .msg.me { "
                       "justify-content:flex-end; }\n"),
            std::string::npos);
  EXPECT_TRUE(style.ends_with("\na { color:#0068ff; }\n"));

  const std::string rest =
      "</style></head><body>\n"
      "<header><h1>Nhóm &lt;A&gt;</h1><div class=\"meta\">Tài khoản ? · 7 tin nhắn · 1 ảnh · "
      "xuất lúc 01/01/1970 07:00 bằng Torvane</div></header>\n"
      "<main>\n"
      "<div class=\"day\">Monday 14/12/2026</div>\n"
      "<div class=\"msg other\"><div class=\"bubble\"><div class=\"sender\">Lan &lt;b&gt;</div>"
      "<div class=\"text\">a&lt;b&gt;\r<br>&quot;c&quot; &amp; 'd'</div>"
      "<div class=\"time\">14/12/2026 23:59</div></div></div>\n"
      "<div class=\"day\">Tuesday 15/12/2026</div>\n"
      "<div class=\"msg me\"><div class=\"bubble\"><div class=\"kind\">[Sticker]</div>"
      "<div class=\"time\">15/12/2026 00:00</div></div></div>\n"
      "<div class=\"msg other\"><div class=\"bubble\"><div class=\"sender\"></div>"
      "<div class=\"imgs\"><a href=\"images/0001_m3.png\" target=\"_blank\" rel=\"noopener "
      "noreferrer\">"
      "<img src=\"images/0001_m3.png\" loading=\"lazy\" alt=\"\"></a>"
      "<span class=\"missing\">(ảnh không tải được: dữ liệu ảnh rỗng)</span>"
      "<span class=\"missing\">(ảnh không tải được)</span></div>"
      "<div class=\"time\">?"
      "?</div></div></div>\n"
      "<div class=\"day\">Tuesday 15/12/2026</div>\n"
      "<div class=\"msg other\"><div class=\"bubble\"><div class=\"sender\">Minh</div>"
      "<div class=\"kind\">[Liên kết]</div><div class=\"text\">"
      "<a href=\"https://zalo.me/g/a?x=1&amp;y=&quot;2&quot;\" target=\"_blank\" rel=\"noopener "
      "noreferrer\">"
      "https://zalo.me/g/a?x=1&amp;y=&quot;2&quot;</a></div>"
      "<div class=\"time\">15/12/2026 00:01</div></div></div>\n"
      "<div class=\"msg other\"><div class=\"bubble\"><div class=\"sender\">X</div>"
      "<div class=\"text\">t</div><div class=\"text\">javascript:alert(1)</div>"
      "<div class=\"time\">15/12/2026 00:02</div></div></div>\n"
      "<div class=\"msg other\"><div class=\"bubble\"><div class=\"sender\">Y</div>"
      "<div class=\"time\">15/12/2026 00:02</div></div></div>\n"
      "<div class=\"msg other\"><div class=\"bubble\"><div class=\"sender\">Z</div>"
      "<div class=\"kind\">[Tệp]</div>"
      "<div class=\"time\">15/12/2026 00:02</div></div></div>\n"
      "</main></body></html>\n";
  EXPECT_EQ(page.substr(style_end), rest);
}

TEST(ExportHtml, SummaryNamesTheAccount) {
  auto conversation = conversation_from(R"x({"name": "x", "me": "Hà & Co", "loaded": 1,
    "messages": [{"msgId": "1", "ts": 0, "sender": "a", "kind": "text", "text": "b"}]})x");
  const auto page = conversation_html(conversation, kDec14At2335 * 1000);
  EXPECT_NE(page.find("<div class=\"meta\">Tài khoản Hà &amp; Co · 1 tin nhắn · 0 ảnh · xuất lúc "
                      "14/12/2026 23:35 bằng Torvane</div>"),
            std::string::npos);
  EXPECT_NE(page.find("<div class=\"day\">Thursday 01/01/1970</div>\n"), std::string::npos);
}

// ---------------------------------------------------------------- the member file

// Reads the file as a spreadsheet would: quoted fields may hold commas, quotes and line breaks.
std::vector<std::vector<std::string>> read_csv(std::string_view text) {
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().push_back(std::move(field));
      field.clear();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      rows.back().push_back(std::move(field));
      field.clear();
      rows.emplace_back();
      ++i;
    } else {
      field += c;
    }
  }
  rows.pop_back();  // after the last CR LF
  return rows;
}

records::GroupMember member(std::optional<std::string> uid, std::string name, std::string role,
                            bool is_friend, bool me = false,
                            std::optional<std::string> avatar = std::nullopt) {
  records::GroupMember m;
  m.uid = std::move(uid);
  m.name = std::move(name);
  m.role = std::move(role);
  m.is_friend = is_friend;
  m.me = me;
  m.avatar = std::move(avatar);
  return m;
}

TEST(ExportMembersFile, EmptyFileIsMarkAndHeader) {
  EXPECT_EQ(members_csv("Nhóm", "g", {}),
            "\xEF\xBB\xBFSTT,Tên,User ID,Vai trò,Bạn bè,Ghi chú,Nhóm,Nhóm ID,Avatar\r\n");
}

TEST(ExportMembersFile, ExactLinesAndRoundTrip) {
  const std::vector<records::GroupMember> rows = {
      member("u1", "Mr. Lan B", "owner", true, false, "https://a/1.jpg"),
      member("u2", "", "admin", false),
      member(std::nullopt, "", "Owner", false, true),
      member(std::nullopt, "a,b", "member", true),
      member("u5", "x;y", "", false),
      member("u6", "say \"hi\"", "member", false),
      member("u7", "line1\nline2\r", "member", false),
  };
  const std::string group = "Nhóm \"A\", B";
  const std::string text = members_csv(group, "g1", rows);

  const std::string g = "\"Nhóm \"\"A\"\", B\"";
  const std::string expected =
      "\xEF\xBB\xBFSTT,Tên,User ID,Vai trò,Bạn bè,Ghi chú,Nhóm,Nhóm ID,Avatar\r\n"
      "1,Mr. Lan B,u1,Trưởng nhóm,Có,," +
      g +
      ",g1,https://a/1.jpg\r\n"
      "2,,u2,Phó nhóm,Không,Chỉ có ID (Zalo không hiện tên)," +
      g +
      ",g1,\r\n"
      "3,,,Thành viên,Không,Tôi," +
      g +
      ",g1,\r\n"
      "4,\"a,b\",,Thành viên,Có,," +
      g +
      ",g1,\r\n"
      "5,\"x;y\",u5,Thành viên,Không,," +
      g +
      ",g1,\r\n"
      "6,\"say \"\"hi\"\"\",u6,Thành viên,Không,," +
      g +
      ",g1,\r\n"
      "7,\"line1\nline2\r\",u7,Thành viên,Không,," +
      g + ",g1,\r\n";
  EXPECT_EQ(text, expected);

  auto read = read_csv(std::string_view(text).substr(3));
  ASSERT_EQ(read.size(), rows.size() + 1);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = read[i + 1];
    ASSERT_EQ(r.size(), 9u);
    EXPECT_EQ(r[0], std::to_string(i + 1));
    EXPECT_EQ(r[1], rows[i].name);
    EXPECT_EQ(r[2], rows[i].uid.value_or(""));
    EXPECT_EQ(r[4], rows[i].is_friend ? "Có" : "Không");
    EXPECT_EQ(r[6], group);
    EXPECT_EQ(r[7], "g1");
    EXPECT_EQ(r[8], rows[i].avatar.value_or(""));
  }

  // An earlier file of the same name and minute is kept; the new one takes the next free name.
  TempDir dir;
  const auto earlier = members_csv_path(dir.path, group, kDec14At2335);
  std::ofstream(earlier) << "an earlier export";
  auto path = write_members_csv(dir.path, group, "g1", rows, kDec14At2335);
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_EQ(*path, members_csv_path(dir.path, group, kDec14At2335, 2));
  EXPECT_EQ(read_all(*path), expected);
  EXPECT_EQ(read_all(earlier), "an earlier export");
  EXPECT_EQ(names_in(dir.path).size(), 2u);  // nothing else beside them
  auto missing = write_members_csv(dir.path / "no", group, "g1", rows, kDec14At2335);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory");
}

TEST(ExportMembersFile, CompleteMembersFillsIdsAndAddsIdOnlyRows) {
  std::vector<records::Contact> stored;
  auto add_friend = [&](std::string id, std::string name) {
    records::Contact c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.kind = "friend";
    stored.push_back(std::move(c));
  };
  add_friend("f-lan", "Lan");
  add_friend("f-minh1", "Minh");
  add_friend("f-minh2", "Minh");
  add_friend("h:Hoa", "Hoa");
  add_friend("f-an", "An");
  const FriendMap friends = friend_map(stored);

  records::BridgeMembers reply;
  reply.members = {
      member(std::nullopt, "Lan", "member", true),   // one friend of that name: filled in
      member(std::nullopt, "Minh", "member", true),  // two friends: left without id
      member(std::nullopt, "An", "member", false),   // not marked friend: never filled
      member(std::nullopt, "lan", "member", true),   // exact match only
      member(std::nullopt, "Hoa", "member", true),   // hidden ids never match
      member("u9", "Chi", "admin", false),
  };
  reply.member_ids = {"f-lan", "u9", "x1", "x2", "x1", "f-an"};
  reply.friend_ids = {"x2", "f-an"};

  auto out = complete_members(reply, friends);
  ASSERT_EQ(out.rows.size(), 10u);
  EXPECT_EQ(out.rows[0].uid, "f-lan");
  for (int i : {1, 2, 3, 4}) EXPECT_EQ(out.rows[i].uid, std::nullopt) << i;
  EXPECT_EQ(out.id_only, 4u);
  const std::pair<std::string, bool> added[] = {
      {"x1", false}, {"x2", true}, {"x1", false}, {"f-an", true}};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& row = out.rows[6 + i];
    EXPECT_EQ(row.uid, added[i].first);
    EXPECT_EQ(row.is_friend, added[i].second);
    EXPECT_EQ(row.name, "");
    EXPECT_EQ(row.role, "member");
    EXPECT_FALSE(row.me);
    EXPECT_EQ(row.avatar, std::nullopt);
  }

  // The row cap counts the page's rows too.
  records::BridgeMembers big;
  for (int i = 0; i < 4990; ++i) big.members.push_back(member("m" + std::to_string(i), "n", "", 0));
  for (int i = 0; i < 20; ++i) big.member_ids.push_back("x" + std::to_string(i));
  auto capped = complete_members(big, {});
  EXPECT_EQ(capped.rows.size(), 5000u);
  EXPECT_EQ(capped.id_only, 10u);
}

// ---------------------------------------------------------------- against a scripted page

ConnPtr memory_db() { return ConnPtr(db::open_database(":memory:").value().release()); }

struct ExportRun : ::testing::Test {
  HeadlessApp h{{}, memory_db()};
  AppState& state = *h.state;
  TempDir out;
  std::mutex mu;
  std::vector<PageCall> calls;
  // The page's own methods besides `status`; unknown methods fail.
  std::function<void(const PageCall&, Respond)> on_call = [](const PageCall& c, Respond r) {
    r(false, "unknown method " + c.method);
  };
  json::Value status = {{"loggedIn", true}};

  void SetUp() override {
    h.app.clock.sleep = [](std::chrono::milliseconds) {};
    {
      auto conn = state.lock_db();
      records::Account a;
      a.id = "A";
      a.name = "A";
      a.status = "logged_in";
      a.created_at = 1;
      ASSERT_TRUE(db::insert_account(conn, a));
    }
    platform::WebViewSpec spec;
    spec.label = "zalo-A";
    ASSERT_TRUE(h.shell.add_webview(spec));
    h.shell.attach_page("zalo-A", [this](const PageCall& c, Respond r) {
      {
        std::lock_guard lock(mu);
        calls.push_back(c);
      }
      if (c.method == "status") return r(true, status);
      on_call(c, std::move(r));
    });
  }

  std::vector<PageCall> calls_of(const std::string& method) {
    std::lock_guard lock(mu);
    std::vector<PageCall> out;
    for (const auto& c : calls) {
      if (c.method == method) out.push_back(c);
    }
    return out;
  }
  std::vector<json::Value> progress() {
    std::vector<json::Value> out;
    for (const auto& e : h.shell.events_named("export-progress")) {
      out.push_back(json::parse(e.payload_json).value());
    }
    return out;
  }
  json::Value conversation_args(json::Value extra = json::Value::object()) {
    json::Value args = {{"accountId", "A"},
                        {"targetId", "g1"},
                        {"targetName", "Nhóm / A"},
                        {"outDir", out.path.string()}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return args;
  }
  json::Value member_args(json::Value extra = json::Value::object()) {
    json::Value args = {{"accountId", "A"},
                        {"targetId", "g1"},
                        {"targetName", "Nhóm A"},
                        {"outDir", out.path.string()}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return args;
  }
  // The only folder the export made.
  fs::path export_folder() {
    auto names = names_in(out.path);
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? out.path : out.path / names.front();
  }
  void sql(const std::string& text) {
    auto conn = state.lock_db();
    ASSERT_TRUE(db::exec(conn, text.c_str())) << text;
  }
  void set_pin(const std::string& pin) {
    auto s = settings::account_settings_default();
    s.hidden_pin = pin;
    auto db = state.lock_db();
    ASSERT_TRUE(settings::save_account_settings_kv(db, "A", s));
  }
  bool idle() { return !state.export_running.load(); }
};

json::Value three_photos() {
  return json::parse(R"x({"name": "Nhóm / A", "me": "Tôi", "loaded": 3, "messages": [
      {"msgId": "msg/one:with-a-long-id-0123456789", "ts": 1000, "sender": "Lan", "kind": "photo",
       "images": [{"idx": 0, "blob": "blob:1"}, {"idx": 1, "blob": "blob:2"}]},
      {"msgId": "m2", "ts": null, "sender": "Tôi", "me": true, "kind": "text", "text": "hi"},
      {"msgId": "m3", "ts": 2000, "sender": "Lan", "kind": "photo",
       "images": [{"idx": 0, "blob": null, "file": "javascript:alert(1)"}]
}]
})x")
      .value();
}

TEST_F(ExportRun, ConversationWritesFolderImagesAndPage) {
  std::vector<std::string> while_fetching;  // what a kill at that moment would leave
  on_call = [&](const PageCall& c, Respond r) {
    if (c.method == "exportConversation") return r(true, three_photos());
    if (c.method == "fetchBlob") {
      for (const auto& name : names_in(out.path)) while_fetching.push_back(name);
      if (c.params["url"] == "blob:2") return r(false, "không lấy được ảnh: hết giờ");
      if (c.params["url"] == "blob:1") return r(true, {{"mime", "image/png"}, {"b64", "AQID"}});
      return r(true, {{"mime", "image/JPEG"}, {"size", 1}, {"b64", "/w=="}});
    }
    r(false, "unknown");
  };
  auto answer = h.call_value("export_conversation", conversation_args());
  ASSERT_TRUE(answer) << answer.error().text;
  ASSERT_EQ(while_fetching.size(), 3u);
  for (const auto& name : while_fetching) {
    EXPECT_TRUE(name.starts_with(".Nhóm _ A_") && name.find(".part-") != std::string::npos) << name;
  }
  const fs::path folder = export_folder();
  EXPECT_TRUE(folder.filename().string().starts_with("Nhóm _ A_"));
  EXPECT_EQ(folder.filename().string().size(), std::string("Nhóm _ A_2026-12-14_2335").size());
  EXPECT_EQ(*answer, json::Value({{"dir", folder.string()},
                                  {"html", (folder / "conversation.html").string()},
                                  {"messages", 3},
                                  {"images", 2},
                                  {"failedImages", 1},
                                  {"firstTs", 1000},
                                  {"lastTs", 2000}}));

  // The failed image keeps its number; names carry 16 characters of the cleaned message id.
  EXPECT_EQ(names_in(folder / "images"),
            (std::vector<std::string>{"0001_msg_one_with-a-l.png", "0003_m3.bin"}));
  EXPECT_EQ(read_all(folder / "images" / "0001_msg_one_with-a-l.png"), "\x01\x02\x03");
  EXPECT_EQ(read_all(folder / "images" / "0003_m3.bin"), "\xff");
  const std::string page = read_all(folder / "conversation.html");
  EXPECT_NE(page.find("<img src=\"images/0001_msg_one_with-a-l.png\""), std::string::npos);
  EXPECT_NE(page.find("(ảnh không tải được: không lấy được ảnh: hết giờ)"), std::string::npos);
  EXPECT_NE(page.find("<img src=\"images/0003_m3.bin\""), std::string::npos);
  EXPECT_EQ(page.find("javascript:"), std::string::npos);
  EXPECT_NE(page.find("Tài khoản Tôi · 3 tin nhắn · 2 ảnh"), std::string::npos);

  auto exported = calls_of("exportConversation");
  ASSERT_EQ(exported.size(), 1u);
  EXPECT_EQ(exported[0].params, json::Value({{"query", "Nhóm / A"},
                                             {"targetId", "g1"},
                                             {"hidden", false},
                                             {"hiddenPin", nullptr},
                                             {"maxMessages", 2000}}));
  auto fetched = calls_of("fetchBlob");
  ASSERT_EQ(fetched.size(), 3u);
  EXPECT_EQ(
      fetched[0].params,
      json::Value({{"url", "blob:1"}, {"msgId", "msg/one:with-a-long-id-0123456789"}, {"idx", 0}}));
  EXPECT_EQ(fetched[2].params, json::Value({{"url", nullptr}, {"msgId", "m3"}, {"idx", 0}}));

  auto note = [](const char* phase, int done, int total, json::Value text) {
    return json::Value{{"phase", phase}, {"done", done}, {"total", total}, {"note", text}};
  };
  EXPECT_EQ(progress(), (std::vector<json::Value>{
                            note("load", 0, 0, "Đang mở hội thoại và tải lịch sử…"),
                            note("images", 0, 3, nullptr), note("images", 1, 3, nullptr),
                            note("images", 2, 3, nullptr), note("images", 3, 3, nullptr),
                            note("write", 3, 3, "Đang ghi file…"), note("done", 3, 3, nullptr)}));
  auto busy = h.shell.events_named("window-busy");
  ASSERT_EQ(busy.size(), 2u);
  EXPECT_EQ(json::parse(busy[0].payload_json).value()["note"], "Đang xuất hội thoại");
  EXPECT_EQ(json::parse(busy[1].payload_json).value()["busy"], false);
  EXPECT_TRUE(idle());
}

TEST_F(ExportRun, ConversationOptions) {
  on_call = [](const PageCall& c, Respond r) {
    if (c.method == "exportConversation") return r(true, three_photos());
    r(false, "unexpected " + c.method);
  };
  const std::pair<json::Value, std::int64_t> limits[] = {
      {nullptr, 2000}, {0, 1}, {-5, 1}, {1, 1}, {50000, 50000}, {60000, 50000}};
  std::set<std::string> folders;
  for (const auto& [given, sent] : limits) {
    SCOPED_TRACE(json::dump(given));
    {
      std::lock_guard lock(mu);
      calls.clear();
    }
    auto answer = h.call_value("export_conversation",
                               conversation_args({{"maxMessages", given}, {"withImages", false}}));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(calls_of("exportConversation").at(0).params["maxMessages"], sent);
    folders.insert((*answer)["dir"].get<std::string>());
  }
  // Exports of one target in the same minute never share a folder.
  EXPECT_EQ(folders.size(), std::size(limits));
  EXPECT_EQ(names_in(out.path).size(), std::size(limits));

  // Without images: no image is fetched, the folder still has an empty "images", every image
  // shows why it is missing.
  EXPECT_TRUE(calls_of("fetchBlob").empty());
  const fs::path folder = *folders.begin();
  EXPECT_TRUE(fs::is_directory(folder / "images"));
  EXPECT_TRUE(names_in(folder / "images").empty());
  const std::string page = read_all(folder / "conversation.html");
  std::size_t count = 0;
  for (auto at = page.find("(ảnh không tải được: không tải ảnh (tuỳ chọn))");
       at != std::string::npos;
       at = page.find("(ảnh không tải được: không tải ảnh (tuỳ chọn))", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 3u);
  EXPECT_NE(page.find("· 0 ảnh ·"), std::string::npos);
  auto last = h.call_value("export_conversation", conversation_args({{"withImages", false}}));
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["images"], 0);
  EXPECT_EQ((*last)["failedImages"], 0);
}

TEST_F(ExportRun, HiddenTargetsSendThePinOnlyWhenHidden) {
  json::Value reply = {{"name", "x"},
                       {"loaded", 1},
                       {"messages", {{{"msgId", "1"}, {"sender", "a"}, {"kind", "text"}}}}};
  on_call = [&](const PageCall& c, Respond r) {
    if (c.method == "exportConversation") return r(true, reply);
    if (c.method == "groupMembers") return r(true, json::Value::object());
    r(false, "unexpected");
  };
  sql("INSERT INTO contacts(account_id, id, kind, name, hidden, updated_at) VALUES"
      " ('A', 'hid', 'friend', 'Hà', 1, 1), ('A', 'open', 'friend', 'Mở', 0, 1)");
  struct Case {
    const char* target;
    std::string pin;
    bool hidden;
    json::Value sent_pin;
  };
  const Case cases[] = {
      {"h:Lan", "", true, nullptr},        {"h:Lan", "1234", true, "1234"},
      {"hid", "1234", true, "1234"},       {"open", "1234", false, nullptr},
      {"unknown", "1234", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + (" " + c.pin));
    set_pin(c.pin);
    {
      std::lock_guard lock(mu);
      calls.clear();
    }
    ASSERT_TRUE(h.call_value("export_conversation", conversation_args({{"targetId", c.target}})));
    ASSERT_TRUE(h.call_value("export_group_members", member_args({{"targetId", c.target}})));
    for (const char* method : {"exportConversation", "groupMembers"}) {
      SCOPED_TRACE(method);
      auto p = calls_of(method).at(0).params;
      EXPECT_EQ(p["hidden"], c.hidden);
      EXPECT_EQ(p["hiddenPin"], c.sent_pin);
    }
  }
}

TEST_F(ExportRun, FailuresAnswerTheirTextAndLeaveTheFrameIdle) {
  std::ofstream(out.path / "a-file") << "x";
  fs::create_directories(out.path / "sub");
  json::Value export_reply;
  std::optional<std::string> page_failure;
  on_call = [&](const PageCall& c, Respond r) {
    if (page_failure) return r(false, *page_failure);
    if (c.method == "exportConversation" || c.method == "groupMembers") {
      return r(true, export_reply);
    }
    r(false, "unexpected");
  };
  struct Case {
    std::string name;
    json::Value args;
    json::Value reply;
    std::optional<std::string> page_failure;
    json::Value status;
    std::string conversation;  // the answer's error text
    std::string members;
  };
  const std::string missing = (out.path / "nope").string();
  const std::string file = (out.path / "a-file").string();
  const json::Value one_message = {{"name", "x"},
                                   {"loaded", 1},
                                   {"messages", {{{"msgId", "1"}, {"sender", "a"}, {"kind", ""}}}}};
  const json::Value logged_in = {{"loggedIn", true}};
  const Case cases[] = {
      {"missing folder",
       {{"outDir", "  " + missing + " \n"}},
       one_message,
       {},
       logged_in,
       "Thư mục không tồn tại: " + missing,
       "Thư mục không tồn tại: " + missing},
      {"a file",
       {{"outDir", file}},
       one_message,
       {},
       logged_in,
       "Thư mục không tồn tại: " + file,
       "Thư mục không tồn tại: " + file},
      {"blank folder",
       {{"outDir", " "}},
       one_message,
       {},
       logged_in,
       "Thư mục không tồn tại: ",
       "Thư mục không tồn tại: "},
      {"folder before account",
       {{"outDir", missing}, {"accountId", "B"}},
       one_message,
       {},
       logged_in,
       "Thư mục không tồn tại: " + missing,
       "Thư mục không tồn tại: " + missing},
      {"no account",
       {{"accountId", "B"}},
       one_message,
       {},
       logged_in,
       "Không tìm thấy tài khoản",
       "Không tìm thấy tài khoản"},
      {"QR page",
       {},
       one_message,
       {},
       {{"loggedIn", false}, {"host", accounts::login_host()}},
       "Tài khoản chưa đăng nhập (đang ở trang QR)",
       "Tài khoản chưa đăng nhập (đang ở trang QR)"},
      {"page error",
       {},
       one_message,
       "Không tìm thấy hội thoại",
       logged_in,
       "Không tìm thấy hội thoại",
       "Không tìm thấy hội thoại"},
      {"unreadable reply",
       {},
       "oops",
       {},
       logged_in,
       "đọc dữ liệu hội thoại: *",
       "đọc danh sách thành viên: *"},
      {"no messages",
       {},
       {{"name", "x"}, {"loaded", 0}, {"messages", json::Value::array()}},
       {},
       logged_in,
       "Hội thoại không có tin nhắn nào (hoặc chưa tải được)",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    export_reply = c.reply;
    page_failure = c.page_failure;
    status = c.status;
    json::Value args = conversation_args(c.args);
    // A text ending in "*" stands for any reader message after it.
    auto matches = [](const std::string& answer, const std::string& expected) {
      if (!expected.ends_with("*")) return answer == err(expected);
      return answer.starts_with(err(expected.substr(0, expected.size() - 1))) &&
             answer.size() > expected.size() + 4;
    };
    auto conversation = outcome(h.call("export_conversation", args));
    EXPECT_TRUE(matches(conversation, c.conversation)) << conversation;
    EXPECT_TRUE(idle());
    if (!c.members.empty()) {
      auto members = outcome(h.call("export_group_members", args));
      EXPECT_TRUE(matches(members, c.members)) << members;
      EXPECT_TRUE(idle());
    }
    // Nothing was written.
    EXPECT_EQ(names_in(out.path), (std::vector<std::string>{"a-file", "sub"}));
  }
}

TEST_F(ExportRun, WriteFailuresLeaveNothing) {
  // The folders change under the export while the page answers: the target folder goes, or a
  // folder appears where the page is to be written.
  const fs::path gone = out.path / "gone";
  const fs::path pageless = out.path / "pageless";
  fs::create_directories(pageless);
  on_call = [&](const PageCall& c, Respond r) {
    if (c.method == "exportConversation" || c.method == "groupMembers") {
      fs::remove_all(gone);
      return r(true, c.method == "groupMembers" ? json::Value::object() : three_photos());
    }
    if (c.method == "fetchBlob") {
      for (const auto& name : names_in(pageless)) {
        fs::create_directories(pageless / name / "conversation.html");
      }
      return r(true, {{"mime", "image/png"}, {"b64", "AQID"}});
    }
    r(false, "unexpected");
  };
  fs::create_directories(gone);
  EXPECT_EQ(outcome(h.call("export_conversation", conversation_args({{"outDir", gone}}))),
            err("tạo thư mục: No such file or directory"));  // the system's text
  fs::create_directories(gone);
  EXPECT_EQ(outcome(h.call("export_group_members", member_args({{"outDir", gone}}))),
            err("ghi csv: No such file or directory"));
  EXPECT_EQ(outcome(h.call("export_conversation", conversation_args({{"outDir", pageless}}))),
            err("ghi html: Is a directory"));
  EXPECT_TRUE(idle());
  // The images written before the page failed went with their folder.
  EXPECT_EQ(names_in(pageless), std::vector<std::string>{});

  // A full disk: every file is cut short after a few bytes.
  const fs::path full = out.path / "full";
  fs::create_directories(full);
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = before;
  tiny.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  const auto conversation =
      outcome(h.call("export_conversation", conversation_args({{"outDir", full}})));
  const auto members = outcome(h.call("export_group_members", member_args({{"outDir", full}})));
  const auto image = write_file(full / "0001_a.png", std::string(100, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(conversation, err("ghi html: File too large"));
  EXPECT_EQ(members, err("ghi csv: File too large"));
  EXPECT_EQ(image ? "written" : image.error().text, "File too large");
  EXPECT_EQ(names_in(full), std::vector<std::string>{});
  EXPECT_TRUE(idle());
}

// A page whose export or member read waits until the test answers it.
struct HeldPage {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Respond> held;

  void hold(Respond r) {
    std::lock_guard lock(mu);
    held = std::move(r);
    cv.notify_all();
  }
  Respond wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return held.has_value(); });
    return *held;
  }
};

TEST_F(ExportRun, OneExportAtATime) {
  HeldPage page;
  on_call = [&](const PageCall& c, Respond r) {
    if (c.method == "exportConversation") return page.hold(std::move(r));
    if (c.method == "groupMembers") return r(true, json::Value::object());
    r(false, "unexpected");
  };
  auto first = std::async(std::launch::async, [&] {
    return outcome(h.call("export_conversation", conversation_args()));
  });
  Respond respond = page.wait();
  EXPECT_EQ(outcome(h.call("export_group_members", member_args())),
            err("Đang có một lượt xuất khác chạy, chờ xong đã"));
  EXPECT_EQ(outcome(h.call("export_conversation", conversation_args())),
            err("Đang có một lượt xuất khác chạy, chờ xong đã"));
  EXPECT_FALSE(state.export_cancel.load());
  respond(true, json::parse(R"x({"name": "x", "loaded": 1,
      "messages": [{"msgId": "1", "sender": "a", "kind": "text", "text": "b"}]})x")
                    .value());
  auto answer = first.get();
  EXPECT_TRUE(answer.starts_with("ok ")) << answer;
  EXPECT_TRUE(idle());
  EXPECT_TRUE(h.call_value("export_group_members", member_args()));
}

TEST_F(ExportRun, CancelWhileIdleDoesNotStopTheNextExport) {
  on_call = [](const PageCall& c, Respond r) {
    if (c.method == "exportConversation") return r(true, three_photos());
    if (c.method == "fetchBlob") return r(true, {{"mime", "image/png"}, {"b64", "AQID"}});
    r(false, "unexpected");
  };
  EXPECT_EQ(outcome(h.call("cancel_export", json::Value::object())), "ok null");
  auto answer = h.call_value("export_conversation", conversation_args());
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ((*answer)["images"], 3);
}

TEST_F(ExportRun, CancelWhileWaitingForTheWindowStopsBeforeThePage) {
  std::optional<queue::WindowGuard> sending = queue::acquire_window(state, "A", "Đang gửi tin");
  h.shell.clear_records();
  auto export_answer = std::async(std::launch::async, [&] {
    return outcome(h.call("export_conversation", conversation_args()));
  });
  // The export queues behind the held window and says so.
  auto lock = queue::window_lock_for(state, "A");
  while (lock->waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto notes = progress();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(
      notes[0],
      json::Value(
          {{"phase", "load"}, {"done", 0}, {"total", 0}, {"note", std::string(kWaitingNote)}}));
  EXPECT_EQ(outcome(h.call("cancel_export", json::Value::object())), "ok null");
  sending.reset();
  EXPECT_EQ(export_answer.get(), err("Đã huỷ xuất hội thoại"));
  std::lock_guard guard(mu);
  EXPECT_TRUE(calls.empty());  // not even the ready check
  EXPECT_TRUE(idle());
  EXPECT_TRUE(state.export_cancel.load());
  EXPECT_TRUE(names_in(out.path).empty());
}

TEST_F(ExportRun, NoWaitingNoteWhenTheWindowIsFree) {
  on_call = [](const PageCall& c, Respond r) {
    if (c.method == "groupMembers") return r(true, json::Value::object());
    r(false, "unexpected");
  };
  ASSERT_TRUE(h.call_value("export_group_members", member_args()));
  EXPECT_TRUE(progress().empty());
}

TEST_F(ExportRun, CancelDuringImagesLeavesNothing) {
  on_call = [this](const PageCall& c, Respond r) {
    if (c.method == "exportConversation") return r(true, three_photos());
    if (c.method == "fetchBlob") {
      state.export_cancel.store(true);  // the user presses cancel while the first image loads
      return r(true, {{"mime", "image/png"}, {"b64", "AQID"}});
    }
    r(false, "unexpected");
  };
  EXPECT_EQ(outcome(h.call("export_conversation", conversation_args())),
            err("Đã huỷ xuất hội thoại"));
  EXPECT_EQ(names_in(out.path), std::vector<std::string>{});
  EXPECT_EQ(calls_of("fetchBlob").size(), 1u);
  EXPECT_TRUE(idle());
}

TEST_F(ExportRun, MembersExportWritesTheCompletedList) {
  sql("INSERT INTO contacts(account_id, id, kind, name, updated_at) VALUES"
      " ('A', 'f-lan', 'friend', 'Lan', 1), ('A', 'h:Hoa', 'friend', 'Hoa', 1),"
      " ('A', 'g-lan', 'group', 'Lan', 1)");
  on_call = [](const PageCall& c, Respond r) {
    if (c.method != "groupMembers") return r(false, "unexpected");
    r(true, json::parse(R"x({"groupId": null, "total": null, "restricted": true, "members": [
        {"uid": null, "name": "Lan", "avatar": "https://a/l.jpg", "role": "owner",
         "isFriend": true},
        {"name": "Hoa", "role": "member", "isFriend": true},
        {"uid": "me1", "name": "Tôi", "role": "admin", "me": true}],
        "memberIds": ["me1", "f-lan", "x9"], "friendIds": ["x9"]})x")
                .value());
  };
  auto answer =
      h.call_value("export_group_members", member_args({{"outDir", " " + out.path.string()}}));
  ASSERT_TRUE(answer) << answer.error().text;
  const auto files = names_in(out.path);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with("members_Nhóm A_2026-")) << files[0];
  EXPECT_TRUE(files[0].ends_with(".csv"));
  EXPECT_EQ(*answer, json::Value({{"dir", out.path.string()},
                                  {"csv", (out.path / files[0]).string()},
                                  {"members", 4},
                                  {"withIds", 3},
                                  {"idOnly", 1},
                                  {"total", nullptr},
                                  {"restricted", true}}));
  EXPECT_EQ(read_all(out.path / files[0]),
            "\xEF\xBB\xBFSTT,Tên,User ID,Vai trò,Bạn bè,Ghi chú,Nhóm,Nhóm ID,Avatar\r\n"
            "1,Lan,f-lan,Trưởng nhóm,Có,,Nhóm A,g1,https://a/l.jpg\r\n"
            "2,Hoa,,Thành viên,Có,,Nhóm A,g1,\r\n"
            "3,Tôi,me1,Phó nhóm,Không,Tôi,Nhóm A,g1,\r\n"
            "4,,x9,Thành viên,Có,Chỉ có ID (Zalo không hiện tên),Nhóm A,g1,\r\n");
  auto read = calls_of("groupMembers");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].params, json::Value({{"query", "Nhóm A"},
                                         {"targetId", "g1"},
                                         {"hidden", false},
                                         {"hiddenPin", nullptr},
                                         {"withIds", true},
                                         {"maxMembers", 5000}}));
  auto busy = h.shell.events_named("window-busy");
  ASSERT_FALSE(busy.empty());
  EXPECT_EQ(json::parse(busy[0].payload_json).value()["note"], "Đang xuất thành viên nhóm");

  auto again = h.call_value("export_group_members", member_args({{"withIds", false}}));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(calls_of("groupMembers").at(1).params["withIds"], false);
  // The first file stays as it was; the second has a name of its own.
  EXPECT_NE((*again)["csv"], (*answer)["csv"]);
  EXPECT_EQ(names_in(out.path).size(), 2u);
}

TEST_F(ExportRun, CancelMembersExport) {
  // While the page reads: the page is asked to stop, and its failure is the answer.
  HeldPage page;
  std::atomic<bool> cancel_during_read = true;
  on_call = [&](const PageCall& c, Respond r) {
    if (c.method == "groupMembers") {
      if (!cancel_during_read) {
        state.export_cancel.store(true);  // pressed just as the page finished
        return r(true, json::Value::object());
      }
      return page.hold(std::move(r));
    }
    if (c.method == "cancelTask") {
      page.wait()(false, "Đã huỷ");
      return r(true, true);
    }
    r(false, "unexpected");
  };
  auto answer = std::async(std::launch::async,
                           [&] { return outcome(h.call("export_group_members", member_args())); });
  page.wait();
  EXPECT_EQ(outcome(h.call("cancel_members_export", {{"accountId", "A"}})), "ok null");
  EXPECT_EQ(answer.get(), err("Đã huỷ"));
  EXPECT_EQ(calls_of("cancelTask").at(0).params, nullptr);

  cancel_during_read = false;
  EXPECT_EQ(outcome(h.call("export_group_members", member_args())), err("Đã huỷ xuất thành viên"));
  EXPECT_TRUE(names_in(out.path).empty());
  EXPECT_TRUE(idle());

  // A closed window or a page that never answers changes nothing of the answer.
  EXPECT_EQ(outcome(h.call("cancel_members_export", {{"accountId", "nobody"}})), "ok null");
  EXPECT_TRUE(state.export_cancel.load());
}

}  // namespace
}  // namespace torvane::export_cmd
