/*
 * Checks what an account's web page is told about the open conversation, how reply rules and
 * overrides are worded as labels, and the commands that list and clear overrides. Rows are seeded
 * into an in-memory database, then a direct push, a page event or a command reads them, and the
 * resulting scripts and events are picked up from the headless shell's records. Those records pile
 * up until clear_records, so a test that counts the effects of a later step clears them first.
 * GoogleTest builds a new fixture for each test, which is why a test can drop tables without
 * harming the next.
 */
#include "page/thread_ui.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/headless/test_app.h"
#include "store/db.h"
#include "store/default_data.h"
#include "store/settings.h"
#include "store/store_templates.h"

namespace torvane::thread_ui {
namespace {

using platform::headless::err;
using platform::headless::HeadlessApp;
using platform::headless::ok;
using platform::headless::outcome;

// Builds an enabled rule of account A unless told otherwise. created_at also fills updated_at, so
// a test that needs two rules of different age sets one number.
records::AutoReplyRule rule(std::string keywords, std::string reply, std::string id = "r",
                            std::int64_t created_at = 1, bool enabled = true) {
  records::AutoReplyRule r;
  r.id = std::move(id);
  r.account_id = "A";
  r.keywords = std::move(keywords);
  r.match_mode = "contains";
  r.scope = "all";
  r.reply = std::move(reply);
  r.enabled = enabled;
  r.created_at = created_at;
  r.updated_at = created_at;
  return r;
}

// The label joins at most three keywords with ", " and appends the reply, cut after 40 characters.
// Keywords split at commas and new lines, are trimmed (the wide space U+3000 included) and dropped
// when empty. So "a; b, c, d, e" splits into "a; b", "c", "d" and "e", and the last is left out.
TEST(RuleLabel, KeywordsAndReplyAsShown) {
  // Multi-byte characters at both ends make a byte-based limit show up: counted in bytes this text
  // is over 40 and would be cut, counted in characters it just fits. One more "y" makes 41, and
  // the label then keeps these 40 and adds "…".
  const std::string forty = "ầ" + std::string(38, 'x') + "😀";  // 40 characters, 44 bytes
  // Ties the label to the shipped default data: editing the first default rule's keywords or the
  // first 40 characters of its reply also means editing the expected text below.
  const auto& first_default = default_data::auto_replies()[0];
  struct Case {
    const char* name;
    std::string keywords;
    std::string reply;
    std::string expected;
  };
  const Case cases[] = {
      {"semicolon is no separator", "a; b, c, d, e", "x", "a; b, c, d → x"},
      {"new lines, blanks and empty pieces", "\n , Chào Bạn \u3000,\n\nHi ", "r",
       "Chào Bạn, Hi → r"},
      {"no keyword", " , ", "r", " → r"},
      {"reply of exactly 40 characters", "k", forty, "k → " + forty},
      {"reply of 41 characters", "k", forty + "y", "k → " + forty + "…"},
      {"first default rule", std::string(first_default.keywords), std::string(first_default.reply),
       "chào, xin chào, hello → {Chào|Xin chào} {name}! Em là trợ lý của…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rule_label(rule(c.keywords, c.reply)), c.expected);
  }
}

// Account A with its Zalo web view open, on an in-memory database.
struct ThreadUi : ::testing::Test {
  // The database handle is released from its first owner into ConnPtr, so it has a single owner
  // throughout.
  HeadlessApp h{{}, ConnPtr(db::open_database(":memory:").value().release())};

  // The label has to be "zalo-" plus the account id for pushes to account A to find a page;
  // page_calls and emit rely on the same label.
  void SetUp() override {
    platform::WebViewSpec spec;
    spec.label = "zalo-A";
    ASSERT_TRUE(h.shell.add_webview(spec));
  }
  // Runs raw SQL, also to drop tables and so force read or write errors. A failed ASSERT here
  // leaves this helper but not the calling test, which goes on with the data it has; the other
  // void helpers behave alike.
  void run(const char* sql) {
    auto db = h.state->lock_db();
    ASSERT_TRUE(db::exec(db, sql)) << sql;
  }
  void add_template(const std::string& id, const std::string& name,
                    const std::string& account = "A") {
    records::Template t;
    t.id = id;
    t.account_id = account;
    t.name = name;
    t.text = "text of " + name;
    auto db = h.state->lock_db();
    ASSERT_TRUE(db::upsert_template(db, t));
  }
  void add_rule(const records::AutoReplyRule& r) {
    auto db = h.state->lock_db();
    ASSERT_TRUE(db::upsert_auto_reply(db, r));
  }
  // Stores an override for account A under the name "Tên " plus the target. `at` comes back as
  // updatedAt in the listing and decides the order there.
  void set_override(const std::string& target, const std::string& mode, const std::string& source,
                    const std::string& ref, std::int64_t at = 10) {
    auto db = h.state->lock_db();
    ASSERT_TRUE(db::upsert_thread_autoreply(
        db, db::ThreadAutoReply{"A", target, "Tên " + target, mode, source, ref, at}));
  }
  // Labels an override that is built in memory and never stored, so the outcome depends on the
  // template and rule tables alone.
  std::string label_of(const std::string& source, const std::string& ref) {
    auto db = h.state->lock_db();
    return thread_autoreply_label(db, db::ThreadAutoReply{"A", "u", "", "on", source, ref, 0});
  }
  // The parameters of every `method` call evaluated in A's page, in order.
  std::vector<json::Value> page_calls(const std::string& method) {
    // A script reads as this head, the JSON argument, then ");". Cutting the head and the last two
    // characters leaves just the argument to parse.
    const std::string head = "window.__qx && window.__qx." + method + "(";
    std::vector<json::Value> out;
    for (const auto& e : h.shell.evals()) {
      // rfind from position 0 matches at the very start or not at all, so this is a prefix test;
      // the "(" in the head keeps a method from matching a longer name that begins the same.
      if (e.label != "zalo-A" || e.script.rfind(head, 0) != 0) continue;
      out.push_back(
          json::parse(e.script.substr(head.size(), e.script.size() - head.size() - 2)).value());
    }
    return out;
  }
  // Delivers a page event and waits for its effects. The order matters: the first flush lets the
  // handler start its work, wait_idle waits for that work to end, and the second flush handles
  // what it posted meanwhile. Without the last two steps a test could look at the records too
  // early.
  void emit(const std::string& kind, json::Value payload) {
    h.shell.page_emit("zalo-A", kind, std::move(payload));
    h.shell.flush();
    h.app.wait_idle();  // page calls run on their own thread
    h.shell.flush();
  }
};

// The source picks the table and the reference is looked up there within the override's own
// account. Hence a template of account B and a template id given as a rule both count as deleted.
// Quotes inside a name are kept as they are, since the label is plain text and is escaped when it
// becomes JSON.
TEST_F(ThreadUi, OverrideLabelsNameTheTemplateOrRuleOrSayItIsGone) {
  add_template("t1", "Chào \"khách\"");
  add_template("tB", "of B", "B");
  add_rule(rule("hi, alo", "Dạ", "r1"));
  struct Case {
    const char* source;
    const char* ref;
    const char* expected;
  };
  const Case cases[] = {
      {"template", "t1", "mẫu \"Chào \"khách\"\""},
      {"template", "tB", "mẫu đã xoá"},  // another account's template
      {"template", "gone", "mẫu đã xoá"},
      {"rule", "r1", "luật \"hi, alo → Dạ\""},
      {"", "r1", "luật \"hi, alo → Dạ\""},  // any source but "template" names a rule
      {"rule", "t1", "luật đã xoá"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + "/" + c.ref);
    EXPECT_EQ(label_of(c.source, c.ref), c.expected);
  }
  run("DROP TABLE auto_replies");
  // A failed read gives the same wording as a missing rule, although r1 was found a moment ago.
  EXPECT_EQ(label_of("rule", "r1"), "luật đã xoá");
}

// Compares the whole script, which pins the exact wire form: keys in alphabetical order, quotes in
// the name escaped, empty lists sent as [] rather than left out, and autoReply reduced to its mode
// when no override is stored.
TEST_F(ThreadUi, AConversationWithNothingStoredGetsTheDefaults) {
  push_thread_info(h.app, *h.state, "A", "u1", "Lan \"A\"");
  const auto evals = h.shell.evals();
  ASSERT_EQ(evals.size(), 1u);
  EXPECT_EQ(evals[0].script,
            R"(window.__qx && window.__qx.setThreadInfo({"autoReply":{"mode":"default"},)"
            R"("excluded":false,"globalOn":false,"id":"u1","name":"Lan \"A\"","note":"",)"
            R"("rules":[],"tags":[],"templates":[]});)");
}

// Four conversations cover a full set of data (u1), a reference to a missing rule (u2), an unusual
// mode (u3) and nothing stored (u4). Templates, rules and tags are inserted in the reverse of the
// expected order, so insertion order can't pass by luck. The tag of account B on the same id u1
// must not appear.
TEST_F(ThreadUi, ThreadInfoCarriesEverythingStoredForTheConversation) {
  add_template("t2", "b mẫu");
  add_template("t1", "A mẫu");
  add_rule(rule("x", "later", "r2", 20));
  add_rule(rule("y", "earlier, off", "r1", 10, /*enabled=*/false));
  run("INSERT INTO contacts(account_id, id, kind, name, updated_at, excluded)"
      " VALUES('A', 'u1', 'friend', 'Lan', 1, 1), ('A', 'u2', 'friend', 'Mai', 1, 0);"
      "INSERT INTO contact_tags VALUES('A', 'u1', 'vip'), ('A', 'u1', 'khách'), ('B', 'u1', 'b');"
      "INSERT INTO thread_notes VALUES('A', 'u1', 'gọi lại', 5);");
  {
    // The inner block gives the database lock back before set_override asks for it again.
    auto db = h.state->lock_db();
    ASSERT_TRUE(settings::kv_set_account_setting(db, "auto_reply_enabled", "A", "1"));
  }
  set_override("u1", "off", "template", "t1");
  set_override("u2", "on", "rule", "gone");
  set_override("u3", "other", "rule", "r2");

  push_thread_info(h.app, *h.state, "A", "u1", "Lan");
  push_thread_info(h.app, *h.state, "A", "u2", "Mai");
  push_thread_info(h.app, *h.state, "A", "u3", "Ba");
  push_thread_info(h.app, *h.state, "A", "u4", "Bốn");
  const auto sent = page_calls("setThreadInfo");
  ASSERT_EQ(sent.size(), 4u);

  // A disabled rule is still offered to the page: r1 is off, yet it is listed, ahead of r2.
  const json::Value rules = {{{"id", "r1"}, {"label", "y → earlier, off"}},
                             {{"id", "r2"}, {"label", "x → later"}}};
  const json::Value templates = {{{"id", "t1"}, {"name", "A mẫu"}},
                                 {{"id", "t2"}, {"name", "b mẫu"}}};
  EXPECT_EQ(
      sent[0],
      (json::Value{
          {"id", "u1"},
          {"name", "Lan"},
          {"note", "gọi lại"},
          {"autoReply",
           {{"mode", "off"}, {"source", "template"}, {"refId", "t1"}, {"label", "mẫu \"A mẫu\""}}},
          {"rules", rules},
          {"templates", templates},
          {"globalOn", true},
          {"excluded", true},
          {"tags", {"khách", "vip"}}}));
  EXPECT_EQ(sent[1]["autoReply"],
            (json::Value{
                {"mode", "on"}, {"source", "rule"}, {"refId", "gone"}, {"label", "luật đã xoá"}}));
  EXPECT_EQ(sent[1]["excluded"], false);
  EXPECT_EQ(sent[1]["tags"], json::Value::array());
  EXPECT_EQ(sent[2]["autoReply"]["mode"], "other");  // stored modes are sent as they are
  EXPECT_EQ(sent[2]["autoReply"]["label"], "luật \"x → later\"");
  EXPECT_EQ(sent[3]["autoReply"], (json::Value{{"mode", "default"}}));
  EXPECT_EQ(sent[3]["note"], "");
}

// Each piece of the bar is read with its own fallback, so one failure doesn't empty the rest. The
// templates table is left in place to show this: its entry still arrives while the note, override,
// rules, exclusion and tags take their defaults.
TEST_F(ThreadUi, FailedReadsFallBackAndThePushStillHappens) {
  add_template("t1", "n");
  run("DROP TABLE thread_notes; DROP TABLE thread_autoreply; DROP TABLE auto_replies;"
      "DROP TABLE contacts; DROP TABLE contact_tags;");
  push_thread_info(h.app, *h.state, "A", "u1", "Lan");
  const auto sent = page_calls("setThreadInfo");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["note"], "");
  EXPECT_EQ(sent[0]["autoReply"], (json::Value{{"mode", "default"}}));
  EXPECT_EQ(sent[0]["rules"], json::Value::array());
  EXPECT_EQ(sent[0]["templates"], (json::Value{{{"id", "t1"}, {"name", "n"}}}));
  EXPECT_EQ(sent[0]["excluded"], false);
  EXPECT_EQ(sent[0]["tags"], json::Value::array());
}

// Follows two page events from arrival to the scripts they cause: opening a conversation, and
// saving a reply choice. An empty id and a missing id are treated alike, so three openings give
// one push.
TEST_F(ThreadUi, PageEventsPushTheBarData) {
  emit("thread-open", {{"id", "u1"}, {"name", "Lan"}});
  emit("thread-open", {{"id", ""}, {"name", "x"}});  // no conversation: nothing
  emit("thread-open", {{"name", "x"}});
  auto sent = page_calls("setThreadInfo");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["id"], "u1");
  EXPECT_EQ(sent[0]["name"], "Lan");

  // A stored choice is confirmed first, then the bar shows what is stored.
  add_template("t1", "Mẫu");
  // Drops the push made by the opening above, so the two scripts counted next both come from the
  // save.
  h.shell.clear_records();
  emit("autoreply-set",
       {{"id", "u1"}, {"name", "Lan"}, {"mode", "on"}, {"source", "template"}, {"refId", "t1"}});
  auto evals = h.shell.evals();
  ASSERT_EQ(evals.size(), 2u);
  // Position 0 must be the toast; with two scripts in total, the setThreadInfo found below has to
  // be the second.
  EXPECT_NE(evals[0].script.find(".toast("), std::string::npos);
  sent = page_calls("setThreadInfo");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0]["autoReply"],
      (json::Value{
          {"mode", "on"}, {"source", "template"}, {"refId", "t1"}, {"label", "mẫu \"Mẫu\""}}));

  // A failed save still pushes, after the error toast.
  run("DROP TABLE thread_autoreply");
  // The dropped table breaks both the save and the later read of the override, and the bar is
  // still sent because that read has a fallback.
  h.shell.clear_records();
  emit("autoreply-set", {{"id", "u1"}, {"name", "Lan"}, {"mode", "off"}});
  const auto toasts = page_calls("toast");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0]["ok"], false);
  EXPECT_EQ(toasts[0]["text"].get<std::string>().rfind("Không lưu được: ", 0), 0u);
  EXPECT_EQ(page_calls("setThreadInfo").size(), 1u);
  // Listeners hear of a change only after it was stored, so a failed save raises no event.
  EXPECT_TRUE(h.shell.events_named("thread-autoreply").empty());
}

// The listing runs from the newest update to the oldest: 50, 40, 30, 20. u2 is off and gets an
// empty label even though it refers to the existing template t1, while u4 is on and says its
// template is gone.
TEST_F(ThreadUi, ListingLabelsOnlyOverridesThatAreOn) {
  add_template("t1", "Mẫu 1");
  add_rule(rule("k", "r", "r1"));
  set_override("u1", "on", "template", "t1", 30);
  set_override("u2", "off", "template", "t1", 50);
  set_override("u3", "on", "rule", "r1", 40);
  set_override("u4", "on", "template", "deleted", 20);
  EXPECT_EQ(
      outcome(h.call("list_thread_autoreply", {{"accountId", "A"}})),
      ok(R"([{"targetId":"u2","targetName":"Tên u2","mode":"off","label":"","updatedAt":50},)"
         R"({"targetId":"u3","targetName":"Tên u3","mode":"on","label":"luật \"k → r\"","updatedAt":40},)"
         R"({"targetId":"u1","targetName":"Tên u1","mode":"on","label":"mẫu \"Mẫu 1\"","updatedAt":30},)"
         R"({"targetId":"u4","targetName":"Tên u4","mode":"on","label":"mẫu đã xoá","updatedAt":20}])"));
  EXPECT_EQ(outcome(h.call("list_thread_autoreply", {{"accountId", "B"}})), ok("[]"));
}

// Clearing can be repeated: a target that never had an override gets the same answer, event and
// page call as one that had. The page receives refreshThread with null here, not a full
// setThreadInfo.
TEST_F(ThreadUi, ClearRemovesTheOverrideReportsItAndRefreshesThePage) {
  set_override("u1", "on", "rule", "r1");
  set_override("u2", "off", "rule", "r1");
  for (const char* target : {"u1", "never-set"}) {
    SCOPED_TRACE(target);
    h.shell.clear_records();
    EXPECT_EQ(outcome(h.call("clear_thread_autoreply", {{"accountId", "A"}, {"targetId", target}})),
              ok("null"));
    const auto events = h.shell.events_named("thread-autoreply");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload_json, R"({"accountId":"A"})");
    const auto evals = h.shell.evals();
    ASSERT_EQ(evals.size(), 1u);
    EXPECT_EQ(evals[0].script, "window.__qx && window.__qx.refreshThread(null);");
  }
  // u2 is still listed, so the clear touched just the named target.
  EXPECT_EQ(h.call_value("list_thread_autoreply", {{"accountId", "A"}}).value().size(), 1u);

  run("DROP TABLE thread_autoreply");
  h.shell.clear_records();
  const std::string answer =
      outcome(h.call("clear_thread_autoreply", {{"accountId", "A"}, {"targetId", "u2"}}));
  // Compares the start of the answer, leaving room for further text after the database's own
  // message.
  EXPECT_EQ(answer.rfind(err("db: no such table: thread_autoreply"), 0), 0u) << answer;
  EXPECT_EQ(outcome(h.call("list_thread_autoreply", {{"accountId", "A"}})).rfind(err("db: "), 0),
            0u);
  // Neither failed command told the page or the listeners anything.
  EXPECT_TRUE(h.shell.events().empty());
  EXPECT_TRUE(h.shell.evals().empty());
}

// Text reaches the page as a JSON argument, so quotes, U+2028 and a closing script tag must come
// back unchanged after parsing. The last two flags of page_toast are ok and then clearComposer.
TEST_F(ThreadUi, PageMethodsAreWrittenAsJsonAndSilentWithoutAPage) {
  page_toast(h.app, "A", "Đã lưu \"x\"\u2028</script>", true, false);
  eval_page_method(h.app, "A", "setBusy", json::Value{{"busy", false}});
  eval_page_method(h.app, "closed", "toast", json::Value{{"text", "x"}});
  // Set after the first calls so that just the next toast fails. Of four calls two are recorded:
  // the one for an account with no page and the failed one leave no script and raise no error in
  // the caller.
  h.shell.fail_eval("zalo-A", "gone");
  page_toast(h.app, "A", "lost", false, true);
  const auto evals = h.shell.evals();
  ASSERT_EQ(evals.size(), 2u);
  const auto toast = page_calls("toast");
  ASSERT_EQ(toast.size(), 1u);
  EXPECT_EQ(toast[0],
            (json::Value{
                {"clearComposer", false}, {"ok", true}, {"text", "Đã lưu \"x\"\u2028</script>"}}));
  EXPECT_EQ(evals[1].script, R"(window.__qx && window.__qx.setBusy({"busy":false});)");
}

}  // namespace
}  // namespace torvane::thread_ui
