/*
 * Checks saving, listing and deleting message templates, and the push of each account's list to
 * its open web view as quick replies. Tests go through the app's commands and read back two
 * things: the command's answer and the scripts recorded by the shell. A successful save pushes the
 * account's whole list again, so a test that cares about later pushes clears the records first.
 */
#include "messaging/templates.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_config.h"
#include "platform/headless/test_app.h"
#include "store/db.h"
#include "store/store_accounts.h"
#include "store/store_templates.h"

namespace torvane::templates {
namespace {

using platform::headless::err;
using platform::headless::HeadlessApp;
using platform::headless::ok;
using platform::headless::outcome;

// The start of the script that carries a list into the page. pushes() uses it both to pick out
// those scripts and to find where the list begins.
constexpr std::string_view kPushHead = "window.__qx && window.__qx.setQuickReplies(";

// Accounts A and B with their Zalo web views open and C without one, on an in-memory database.
struct Templates : ::testing::Test {
  HeadlessApp h{{}, ConnPtr(db::open_database(":memory:").value().release())};

  // The web view label is "zalo-" plus the account id; that is how a push for A finds its page.
  void SetUp() override {
    std::int64_t t = 1;
    for (const char* id : {"A", "B", "C"}) {
      records::Account account;
      account.id = id;
      account.name = id;
      account.status = "new";
      account.created_at = t++;
      auto db = h.state->lock_db();
      ASSERT_TRUE(db::insert_account(db, account));
    }
    for (const char* label : {"zalo-A", "zalo-B"}) {
      platform::WebViewSpec spec;
      spec.label = label;
      ASSERT_TRUE(h.shell.add_webview(spec));
    }
  }

  // Answers the outcome as text, success or error, so that refusals can be compared too. The
  // account is A unless the case names another.
  std::string save(json::Value args) {
    if (!args.contains("accountId")) args["accountId"] = "A";
    return outcome(h.call("save_template", std::move(args)));
  }
  // For saves that must succeed: cuts the three characters of "ok " and parses the rest. ASSERT
  // macros cannot be used in a function that returns a value, so after a failure this goes on and
  // may answer a null value.
  json::Value saved(json::Value args) {
    const std::string answer = save(std::move(args));
    EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    return json::parse(answer.substr(3)).value_or(json::Value());
  }
  json::Value list(const char* account) {
    return h.call_value("list_templates", {{"accountId", account}}).value();
  }
  // The quick-reply lists handed to each web view, as "label list-text", in order.
  std::vector<std::string> pushes() {
    std::vector<std::string> out;
    for (const auto& e : h.shell.evals()) {
      // Other scripts run in the same web views and are skipped.
      if (e.script.rfind(kPushHead, 0) != 0) continue;
      // The last two characters close the call and are cut as well, which leaves just the list:
      // "zalo-A []" for an account without templates.
      out.push_back(e.label + " " +
                    e.script.substr(kPushHead.size(), e.script.size() - kPushHead.size() - 2));
    }
    return out;
  }
};

// The name is checked before the content, so a template with both blank gets the name's message.
// Blank covers Unicode spaces such as U+3000 and U+00A0, and an empty image list is the same as
// none.
TEST_F(Templates, InvalidTemplatesAreRefusedInOrderAndNothingIsWritten) {
  struct Case {
    const char* name;
    json::Value args;
    std::string_view expected;
  };
  const Case cases[] = {
      {"blank name with content",
       {{"name", " \t\u3000"}, {"text", "x"}, {"images", {"a.png"}}},
       kNoNameText},
      {"blank name and blank text", {{"name", ""}, {"text", ""}}, kNoNameText},
      {"spaces and no image", {{"name", "Chào"}, {"text", " \n\u00a0"}}, kNoContentText},
      {"empty list of images",
       {{"name", "Chào"}, {"text", ""}, {"images", json::Value::array()}},
       kNoContentText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(save(c.args), err(c.expected));
  }
  EXPECT_EQ(list("A"), json::Value::array());
  EXPECT_TRUE(pushes().empty());
}

// The name is trimmed at both ends, Unicode spaces included, while the text keeps its spaces and
// its unrendered placeholders.
TEST_F(Templates, SaveStoresTheRecordAndPushesTheRawList) {
  auto t = saved({{"name", "  Chào \u3000"}, {"text", " {Chào|Hi} {name} "}});
  EXPECT_EQ(t["name"], "Chào");
  EXPECT_EQ(t["text"], " {Chào|Hi} {name} ");  // as typed
  EXPECT_EQ(t["images"], json::Value::array());
  EXPECT_EQ(t["splitImages"], false);
  EXPECT_EQ(t["accountId"], "A");
  EXPECT_EQ(t["createdAt"], t["updatedAt"]);
  const std::string id = t["id"].get<std::string>();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Blank text passes with an image and is kept as typed.
  auto pictured = saved(
      {{"name", "Ảnh"}, {"text", "  "}, {"images", {"/tmp/không có.png"}}, {"splitImages", true}});
  EXPECT_EQ(pictured["text"], "  ");
  EXPECT_EQ(pictured["images"], json::Value({"/tmp/không có.png"}));
  EXPECT_EQ(pictured["splitImages"], true);

  // The order is by name, not by time of saving; "Chào" comes first because the first byte of "Ả"
  // is above the ASCII letters.
  EXPECT_EQ(list("A"), json::Value({t, pictured}));
  // One push per save, to A only; the chips carry the raw text, never the images.
  const auto sent = pushes();
  // Each push carries the full list, so the second one repeats the first template.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0],
            "zalo-A [{\"id\":\"" + id + R"(","name":"Chào","text":" {Chào|Hi} {name} "}])");
  EXPECT_EQ(sent[1], "zalo-A [{\"id\":\"" + id +
                         R"(","name":"Chào","text":" {Chào|Hi} {name} "},{"id":")" +
                         pictured["id"].get<std::string>() + R"(","name":"Ảnh","text":"  "}])");
}

TEST_F(Templates, ListIsByNameIgnoringAsciiCase) {
  // "b" comes before "B0" because the two match without case until the shorter one ends.
  for (const char* name : {"b", "A2", "a1", "Ân", "B0"}) saved({{"name", name}, {"text", "x"}});
  std::vector<std::string> names;
  for (const auto& t : list("A")) names.push_back(t["name"].get<std::string>());
  // ASCII letters without case; other characters by their UTF-8 bytes ("Â" after every letter).
  EXPECT_EQ(names, (std::vector<std::string>{"a1", "A2", "b", "B0", "Ân"}));
  EXPECT_EQ(list("B"), json::Value::array());
}

// An id is honoured only when the template belongs to the account that saves. Otherwise A could
// overwrite B's template by sending its id.
TEST_F(Templates, SavingAgainKeepsIdAndCreationOnlyForTheAccountsOwnTemplate) {
  records::Template old;
  old.id = "00112233445566778899aabbccddeeff";
  old.account_id = "B";
  old.name = "Của B";
  old.text = "giữ nguyên";
  // Written straight to the database with an old time, so that a kept createdAt (100) and a
  // renewed updatedAt (above 100) can be told apart.
  old.created_at = 100;
  old.updated_at = 100;
  {
    auto db = h.state->lock_db();
    ASSERT_TRUE(db::upsert_template(db, old));
  }

  auto again = saved({{"accountId", "B"}, {"id", old.id}, {"name", "Mới"}, {"text", "y"}});
  EXPECT_EQ(again["id"], old.id);
  EXPECT_EQ(again["createdAt"], 100);
  EXPECT_GT(again["updatedAt"].get<std::int64_t>(), 100);
  EXPECT_EQ(list("B"), json::Value({again}));

  // B's id given for A, and an id that names nothing: new templates with new ids.
  for (const char* id : {old.id.c_str(), "no-such-id"}) {
    auto fresh = saved({{"id", id}, {"name", "A's"}, {"text", "z"}});
    EXPECT_NE(fresh["id"], id);
    EXPECT_EQ(fresh["accountId"], "A");
  }
  // Both saves made a template of their own although their names are equal, so names need not be
  // unique.
  EXPECT_EQ(list("A").size(), 2u);
  EXPECT_EQ(list("B"), json::Value({again}));
}

// The command gets no account, only the template's id, so the lists of A and B are both pushed
// again. C has no web view and gets nothing.
TEST_F(Templates, DeleteRemovesAcrossAccountsAndPushesToEveryOpenPage) {
  const std::string b_id =
      saved({{"accountId", "B"}, {"name", "n"}, {"text", "t"}})["id"].get<std::string>();
  h.shell.clear_records();

  // The answer is the number of templates removed. An unknown id is no error, and the pushes go
  // out all the same.
  EXPECT_EQ(outcome(h.call("delete_template", {{"id", "no-such-id"}})), ok("0"));
  EXPECT_EQ(pushes(), (std::vector<std::string>{"zalo-A []", "zalo-B [{\"id\":\"" + b_id +
                                                                 R"(","name":"n","text":"t"}])"}));

  h.shell.clear_records();
  EXPECT_EQ(outcome(h.call("delete_template", {{"id", b_id}})), ok("1"));
  EXPECT_EQ(pushes(), (std::vector<std::string>{"zalo-A []", "zalo-B []"}));
  EXPECT_EQ(list("B"), json::Value::array());
}

// Dropping the table makes each later read and write fail. The commands answer with the database's
// message, compared by its start only, as more text may follow.
TEST_F(Templates, DatabaseFailuresAnswerTheirTextAndAFailedReadPushesAnEmptyList) {
  saved({{"name", "n"}, {"text", "t"}});
  {
    auto db = h.state->lock_db();
    ASSERT_TRUE(db::exec(db, "DROP TABLE templates"));
  }
  h.shell.clear_records();
  const std::string gone = err("db: no such table: templates");
  EXPECT_EQ(save({{"name", "n"}, {"text", "t"}}).rfind(gone, 0), 0u);
  EXPECT_EQ(outcome(h.call("list_templates", {{"accountId", "A"}})).rfind(gone, 0), 0u);
  EXPECT_EQ(outcome(h.call("delete_template", {{"id", "x"}})).rfind(gone, 0), 0u);
  EXPECT_TRUE(pushes().empty());  // nothing is pushed after a failed write

  // Called directly, without a write before it: the read fails and the page gets an empty list,
  // not an error.
  push_quick_replies(h.app, *h.state, "A");
  EXPECT_EQ(pushes(), (std::vector<std::string>{"zalo-A []"}));
}

// C has no web view, and A's is set to fail. Neither reaches the caller as an error, and no script
// is recorded.
TEST_F(Templates, PushIsSilentWithoutAWebViewOrWhenTheEvaluationFails) {
  push_quick_replies(h.app, *h.state, "C");
  h.shell.fail_eval("zalo-A", "gone");
  push_quick_replies(h.app, *h.state, "A");
  EXPECT_TRUE(h.shell.evals().empty());
}

// The page reports "ready" with loggedIn false and still gets its list, so the push does not wait
// for a login.
TEST_F(Templates, ReadyEventPushesTheChipsWhateverTheLoginState) {
  saved({{"name", "n"}, {"text", "{Chào|Hi} {name}"}});
  h.shell.clear_records();
  h.shell.page_emit("zalo-A", "ready",
                    {{"loggedIn", false}, {"host", "example.invalid"}, {"readyState", "complete"}});
  h.shell.page_emit("zalo-A", "status", {{"loggedIn", false}});
  // One flush is not enough: the first delivers what the page emitted, wait_idle() lets the work
  // started by it finish, and the second delivers what that work queued.
  h.shell.flush();
  h.app.wait_idle();  // page calls run on their own thread
  h.shell.flush();
  const auto sent = pushes();
  ASSERT_EQ(sent.size(), 1u);  // "status" does not push
  EXPECT_NE(sent[0].find(R"("text":"{Chào|Hi} {name}")"), std::string::npos);
  EXPECT_EQ(h.shell.events_named("bridge-event").size(), 2u);  // both still forwarded
}

// Needs no app or database, as the entries are built from the records alone. Images are left out,
// an empty text is kept, and no templates give "[]" rather than null.
TEST(QuickReplies, EntriesKeepOrderAndRawText) {
  records::Template a;
  a.id = "1";
  a.name = "x";
  a.text = "{a|b}";
  a.images = {"p.png"};
  records::Template b = a;
  b.id = "2";
  b.text = "";
  const auto entries = quick_reply_entries({a, b});
  EXPECT_EQ(codec::encode(entries),
            R"([{"id":"1","name":"x","text":"{a|b}"},{"id":"2","name":"x","text":""}])");
  EXPECT_EQ(codec::encode(quick_reply_entries({})), "[]");
}

}  // namespace
}  // namespace torvane::templates
