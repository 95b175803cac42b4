// The headless command runner, run as its own process.
#ifdef TORVANE_CMD_PATH

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;

// Gives each test its own data directory and runs the tool as a child process through the shell,
// so a test sees only what the tool prints and what it leaves on disk. Calling run twice in one
// test starts two processes on the same data.
struct CmdRunner : ::testing::Test {
  // The test name is part of the path, which keeps tests running side by side from sharing data.
  fs::path dir =
      fs::temp_directory_path() /
      ("torvane-cmd-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Clears what an interrupted earlier run may have left under the same name, since leftover
  // accounts would change the counts.
  void SetUp() override { fs::remove_all(dir); }
  void TearDown() override { fs::remove_all(dir); }

  // Runs the tool on `lines` and answers its output lines.
  std::vector<std::string> run(const std::vector<std::string>& lines,
                               const std::string& extra = "") {
    // Only the parent is created; the data directory itself is left for the tool to make on its
    // first run.
    fs::create_directories(dir.parent_path());
    const fs::path input = dir.string() + ".in";
    {
      // The inner block closes the stream, and so writes out its buffer, before the shell opens
      // the file for reading.
      std::ofstream out(input);
      for (const auto& l : lines) out << l << "\n";
    }
    // Standard error is dropped so that log output cannot mix with the answer lines.
    const std::string command = std::string(TORVANE_CMD_PATH) + " --data-dir '" + dir.string() +
                                "' " + extra + " < '" + input.string() + "' 2>/dev/null";
    std::vector<std::string> output;
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (!pipe) return output;
    std::string line;
    // The character is held as an int so that EOF stays distinct from the byte 0xFF. Text after
    // the last newline is not added to the output.
    for (int c; (c = std::fgetc(pipe)) != EOF;) {
      if (c == '\n') {
        output.push_back(line);
        line.clear();
      } else {
        line.push_back(static_cast<char>(c));
      }
    }
    // Waits for the tool to end and requires exit status 0, even when some of the lines were
    // answered with an error.
    EXPECT_EQ(pclose(pipe), 0);
    fs::remove(input);
    return output;
  }
};

// Nine lines go in and eight answers come out, because the empty line gets none. Lines that are
// not valid JSON, or not an object, are answered with an error and do not stop the lines after
// them.
TEST_F(CmdRunner, AnswersEveryLineInOrder) {
  auto out = run({
      R"({"cmd":"add_account","args":{"name":"Lan"}})",
      R"({"cmd":"list_accounts"})",
      "",
      R"({"cmd":"cancel_job","args":{}})",
      R"({"cmd":"list_acounts","args":{}})",
      R"({"cmd":"bridge_result","args":{"id":"x","ok":true,"data":null}})",
      R"({"cmd":)",
      R"(["list_accounts"])",
      R"({"cmd":"zalo_status","args":{"accountId":"nobody"}})",
  });
  ASSERT_EQ(out.size(), 8u);
  auto added = json::parse(out[0]).value();
  ASSERT_TRUE(added.contains("ok")) << out[0];
  EXPECT_EQ(added["ok"]["name"], "Lan");
  const std::string id = added["ok"]["id"];
  EXPECT_EQ(json::parse(out[1]).value()["ok"][0]["id"], id);
  EXPECT_EQ(
      out[2],
      R"({"err":"invalid args `id` for command `cancel_job`: command cancel_job missing required key id"})");
  EXPECT_EQ(out[3], R"({"err":"Command list_acounts not allowed by ACL"})");
  EXPECT_EQ(out[4], R"({"err":"Command bridge_result not allowed by ACL"})");
  EXPECT_TRUE(json::parse(out[5]).value().contains("err"));
  EXPECT_TRUE(json::parse(out[6]).value().contains("err"));
  EXPECT_EQ(out[7], R"({"ok":{"loggedIn":false,"windowOpen":false}})");

  // The data persists; without pages a Zalo call fails as for a window that is not open.
  out = run({R"({"cmd":"list_accounts"})",
             R"({"cmd":"zalo_call","args":{"accountId":")" + id + R"(","method":"ping"}})"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(json::parse(out[0]).value()["ok"].size(), 1u);
  EXPECT_EQ(out[1],
            R"({"err":"Cửa sổ Zalo của tài khoản này chưa mở. Bấm 'Mở cửa sổ Zalo' trước."})");
}

// Replaces the web pages with a file that maps a method name to its answer, so page calls can be
// followed from end to end without a browser.
TEST_F(CmdRunner, ScriptedPagesAnswerPageCalls) {
  const fs::path answers = dir.string() + ".answers.json";
  // The stream is a temporary, so the file is complete and closed at the end of this statement,
  // before the tool is started.
  std::ofstream(answers)
      << R"({"ping":{"ok":true,"data":"pong"},"status":{"ok":true,"data":{"loggedIn":true}}})";
  // A first run creates the account, because the later lines need its generated id in their
  // arguments.
  auto out = run({R"({"cmd":"add_account","args":{}})"});
  ASSERT_EQ(out.size(), 1u);
  const std::string id = json::parse(out[0]).value()["ok"]["id"];
  const std::string account = R"("accountId":")" + id + R"(")";
  out = run({R"({"cmd":"open_zalo","args":{)" + account + "}}",
             R"({"cmd":"zalo_call","args":{)" + account + R"(,"method":"ping"}})",
             R"({"cmd":"zalo_call","args":{)" + account + R"(,"method":"nope","timeoutMs":2000}})",
             R"({"cmd":"zalo_status","args":{)" + account + "}}"},
            "--page-answers '" + answers.string() + "'");
  fs::remove(answers);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], R"({"ok":null})");
  EXPECT_EQ(out[1], R"({"ok":"pong"})");
  // The file has no entry for nope, so the page side answers with an error.
  EXPECT_EQ(out[2], R"({"err":"Error: unknown method nope"})");
  EXPECT_EQ(out[3], R"({"ok":{"loggedIn":true,"windowOpen":true}})");
}

}  // namespace
}  // namespace torvane

#endif  // TORVANE_CMD_PATH
