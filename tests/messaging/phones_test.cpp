#include "messaging/phones.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"

namespace torvane::phones {
namespace {

using Targets = std::vector<std::pair<std::string, std::string>>;

Targets pairs(const records::PhoneImportResult& r) {
  Targets out;
  for (const auto& t : r.targets) out.emplace_back(t.phone, t.name);
  return out;
}

TEST(Phones, Normalize) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"0912 345 678", "0912345678"},
      {"0912.345.678", "0912345678"},
      {"+84 912 345 678", "0912345678"},
      {"84912345678", "0912345678"},
      {"912345678", "0912345678"},
      {"841234567", std::nullopt},  // the country-code rule wins and needs eleven digits
      {"840912345678", std::nullopt},
      {"0012345678", std::nullopt},
      {"012345678", std::nullopt},
      {"", std::nullopt},
      {"không có số", std::nullopt},
      {"０９１２３４５６７８", std::nullopt},  // full-width digits are not ASCII digits
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(normalize_phone(text), want);
  }
}

TEST(Phones, SplitCsvLine) {
  EXPECT_EQ(split_csv_line(""), std::vector<std::string>{""});
  EXPECT_EQ(split_csv_line("a, b,"), (std::vector<std::string>{"a", " b", ""}));
  EXPECT_EQ(split_csv_line(R"("Lan, Hà","say ""hi""",x)"),
            (std::vector<std::string>{"Lan, Hà", "say \"hi\"", "x"}));
}

TEST(Phones, ParseLists) {
  struct Case {
    const char* name;
    std::string text;
    Targets targets;
    std::uint64_t invalid;
  };
  const Case cases[] = {
      {"plain list",
       "0912345678\n0912.345.679\r\n\n +84 912 345 680 \n",
       {{"0912345678", ""}, {"0912345679", ""}, {"0912345680", ""}},
       0},
      {"one field first line: no name column",
       "0912345678\n0987654321,Lan",
       {{"0912345678", ""}, {"0987654321", ""}},
       0},
      {"two fields first line is data",
       "0912345678,Lan\n0987654321,'Hà'",
       {{"0912345678", "Lan"}, {"0987654321", "Hà"}},
       0},
      {"header STT,Họ tên,SĐT",
       "STT,Họ tên,SĐT\n1,Lan,'0912345678\n2,Hà,abc",
       {{"0912345678", "Lan"}},
       1},
      {"numbering column Số TT wins the phone column",
       "Số TT,Tên\n0912345678,Lan",
       {{"0912345678", "Lan"}},
       0},
      {"header Khách,Điện thoại di động",
       "Khách,Điện thoại di động\nLan,0912345678",
       {{"0912345678", "Lan"}},
       0},
      {"unknown header with letters is skipped",
       "Liên hệ,Ghi chú\n0912345678,Lan",
       {{"0912345678", "Lan"}},
       0},
      {"sep line, BOMs and a quoted header",
       "\xEF\xBB\xBF\xEF\xBB\xBFSEP=;\n\"Phone\",\"Name\"\n0912345678,Lan",
       {{"0912345678", "Lan"}},
       0},
      {"semicolons make one field", "Lan;0912345678\nLan 2;0912345679", {{"0912345678", ""}}, 1},
      {"the same number twice is dropped silently",
       "0912345678\n+84912345678\nabc",
       {{"0912345678", ""}},
       1},
      {"missing phone field counts invalid", "Tên,SĐT\nLan", {}, 1},
      {"only a header", "SĐT,Tên\n", {}, 0},
      {"old Mac line ends: a lone CR ends a line",
       "0912345678,An\r0987654321,Bình\r\r 0912345679\r",
       {{"0912345678", "An"}, {"0987654321", "Bình"}, {"0912345679", ""}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_phone_list(c.text);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(pairs(*r), c.targets);
    EXPECT_EQ(r->invalid, c.invalid);
  }
  for (const char* empty : {"", " \n\r\n\t", "sep=,\n\n", "\xEF\xBB\xBF"}) {
    SCOPED_TRACE(empty);
    auto r = parse_phone_list(empty);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "file csv trống");
  }
}

class PhoneFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("phones_test_" + std::to_string(::getpid()) + "_" +
            std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  std::filesystem::path dir_;
};

TEST_F(PhoneFiles, ImportReadsFilesAndReportsFailures) {
  // Saved as Unicode text by a spreadsheet: UTF-16 with its byte-order mark.
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("Name,SDT\r\nL?n,0912345678\r\n")) {
    utf16 += c == '?' ? '\xE2' : c;
    utf16 += '\0';
  }
  auto r = import_phone_targets(write("unicode.csv", utf16));
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->targets.size(), 1u);
  EXPECT_EQ(r->targets[0].name, "Lân");

  // A legacy code page keeps its digits; its letters come out as U+FFFD. A DOS end-of-file mark
  // after the last line is no line of its own.
  const std::pair<std::string, std::string> read[] = {
      {"Name,SDT\r\nL\xE2n,0912345678\r\n", "0912345678 L\uFFFDn"},
      {"0912345678\r\n0987654321\r\n\x1A", "0912345678 |0987654321 "},
      {"SĐT,Tên\r0912345678,An\r0987654321,Bình\r", "0912345678 An|0987654321 Bình"},
  };
  for (const auto& [bytes, want] : read) {
    auto listed = import_phone_targets(write("legacy.csv", bytes));
    ASSERT_TRUE(listed) << listed.error().text;
    std::string got;
    for (const auto& t : listed->targets) got += (got.empty() ? "" : "|") + t.phone + " " + t.name;
    EXPECT_EQ(got, want);
    EXPECT_EQ(listed->invalid, 0u);
  }

  // Bytes that are not text never become numbers.
  std::string noise;
  for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 7919 + 13) % 256);
  const std::pair<std::string, std::string> refused[] = {
      {write("noise.csv", noise), std::string(files::kBinaryText)},
      {dir_.string(), "đọc file: Is a directory"}};
  for (const auto& [path, text] : refused) {
    auto read = import_phone_targets(path);
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error().text, text);
  }

  auto header_only = import_phone_targets(write("h.csv", "\xEF\xBB\xBFSĐT\nabc\n"));
  ASSERT_FALSE(header_only);
  EXPECT_EQ(header_only.error().text, "File không có số điện thoại hợp lệ (10 số, bắt đầu bằng 0)");

  auto empty = import_phone_targets(write("e.csv", ""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "file csv trống");

  auto missing = import_phone_targets((dir_ / "missing.csv").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "đọc file: No such file or directory");
}

}  // namespace
}  // namespace torvane::phones
