/*
 * Checks how contacts are stored and synced, on a fresh in-memory SQLite database per test. Two
 * writers share the same rows: replace_contacts takes a full contact list, and upsert_threads
 * takes a report of conversations and refreshes pins, unread counts and times. Tests call a
 * writer, then read back through names and get, which both go through select_contacts for account
 * a. Some flags, tags and raw values are set by direct SQL instead of through a writer. The last
 * test covers the friend-request readers.
 */
#include "store/store_contacts.h"

#include <gtest/gtest.h>

namespace torvane::db {
namespace {

using records::Contact;
using records::RawThread;
using Texts = std::vector<std::string>;

Contact contact(std::string id, std::string name, std::string kind = "friend") {
  Contact c;
  c.account_id = "a";
  c.id = std::move(id);
  c.kind = std::move(kind);
  c.name = std::move(name);
  return c;
}

RawThread thread(std::string id, bool pinned, std::int64_t unread,
                 std::optional<std::int64_t> last_msg_at) {
  RawThread t;
  t.id = std::move(id);
  t.kind = "friend";
  t.name = "Hội thoại " + t.id;
  t.pinned = pinned;
  t.unread = unread;
  t.last_msg_at = last_msg_at;
  return t;
}

struct ContactsStore : ::testing::Test {
  Handle db = open_database(":memory:").value();
  void SetUp() override { ASSERT_TRUE(ensure_friend_requests_table(db.get())); }

  Texts names(const std::optional<std::string>& kind = std::nullopt) {
    Texts out;
    auto all = select_contacts(db.get(), "a", kind).value();
    for (const auto& c : all) out.push_back(c.name);
    return out;
  }
  // Reads the whole list and picks one, so a row that cannot be read breaks get for other ids too.
  // ADD_FAILURE records the miss and goes on, because a fatal assertion cannot be used in a
  // function that returns a value.
  Contact get(const std::string& id) {
    auto all = select_contacts(db.get(), "a", std::nullopt).value();
    for (auto& c : all) {
      if (c.id == id) return c;
    }
    ADD_FAILURE() << "no contact " << id;
    return {};
  }
  void tag(const std::string& id, const std::string& t) {
    auto st = Stmt::prepare(db.get(), "INSERT INTO contact_tags VALUES('a', ?1, ?2)").value();
    st.bind_text(1, id).bind_text(2, t);
    ASSERT_TRUE(st.run());
  }
};

TEST_F(ContactsStore, ListsByNameWithSortedTags) {
  ASSERT_TRUE(replace_contacts(db.get(), "a",
                               {contact("1", "b"), contact("2", "A", "group"), contact("3", "a"),
                                contact("4", "Ánh"), contact("5", "Zoe", "group")}));
  Contact other = contact("9", "Other");
  other.account_id = "z";
  ASSERT_TRUE(replace_contacts(db.get(), "z", {other}));

  const Texts all = names();
  // A and a are equal when case is ignored, so the order of the first two is left unchecked. Ánh
  // comes after Zoe because its first letter is not ASCII: its UTF-8 bytes start with C3, above z.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(Texts(all.begin() + 2, all.end()), (Texts{"b", "Zoe", "Ánh"}));
  EXPECT_EQ(names("group"), (Texts{"A", "Zoe"}));
  EXPECT_TRUE(names("Group").empty());

  for (const char* t : {"xa", "b", "ab"}) tag("1", t);
  EXPECT_EQ(get("1").tags, (Texts{"ab", "b", "xa"}));
  EXPECT_TRUE(get("3").tags.empty());
  EXPECT_EQ(select_contact_tags(db.get(), "a", "1").value(), (Texts{"ab", "b", "xa"}));
  EXPECT_TRUE(select_contact_tags(db.get(), "a", "nobody").value().empty());
}

TEST_F(ContactsStore, RawJsonReadsAsAValueOrNotAtAll) {
  ASSERT_TRUE(replace_contacts(db.get(), "a", {contact("1", "x")}));
  // The left side is pasted into the SQL, quotes included, which lets the last case be a real
  // NULL. A valid value comes back compact with its keys sorted, and 1.0 stays 1.0. Broken text,
  // two values in a row or an empty string read as no value without failing the contact.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"' {\"b\":1.0,\"a\":[1]} \n'", R"({"a":[1],"b":1.0})"},
      {"'{\"a\":[1],\"b\":\"x\"}'", R"({"a":[1],"b":"x"})"},
      {"'not json'", std::nullopt},
      {"'{} {}'", std::nullopt},
      {"''", std::nullopt},
      {"NULL", std::nullopt},
  };
  for (const auto& [sql, expected] : cases) {
    SCOPED_TRACE(sql);
    ASSERT_TRUE(exec(db.get(), (std::string("UPDATE contacts SET raw = ") + sql).c_str()));
    const auto raw = get("1").raw;
    EXPECT_EQ(raw ? std::optional(raw->text) : std::nullopt, expected);
  }
}

TEST_F(ContactsStore, ReplacingKeepsExclusionsAndTagsOfListedIds) {
  Contact kept = contact("keep", "Giữ");
  kept.raw = json::compact(R"({"uid":"1"})");
  kept.hidden = true;
  ASSERT_EQ(replace_contacts(db.get(), "a", {kept, contact("gone", "Đi")}).value(), 2);
  ASSERT_TRUE(exec(db.get(), "UPDATE contacts SET excluded = 1"));
  tag("keep", "vip");

  ASSERT_EQ(replace_contacts(db.get(), "a", {kept, contact("new", "Mới")}).value(), 2);
  // Nothing in the incoming records sets excluded, so the true read here comes from the row stored
  // before the sync.
  EXPECT_TRUE(get("keep").excluded);
  EXPECT_TRUE(get("keep").hidden);
  EXPECT_EQ(get("keep").raw->text, R"({"uid":"1"})");
  EXPECT_EQ(get("keep").tags, Texts{"vip"});
  EXPECT_FALSE(get("new").excluded);
  // "gone" is missing from this answer: its excluded row stays as it was.
  EXPECT_EQ(get("gone").name, "Đi");
  EXPECT_EQ(select_excluded_ids(db.get(), "a").value(), (std::set<std::string>{"gone", "keep"}));

  // A repeated id fails the whole sync and changes nothing, an excluded one too.
  EXPECT_FALSE(replace_contacts(db.get(), "a", {contact("x", "X"), contact("x", "Y")}));
  EXPECT_FALSE(replace_contacts(db.get(), "a", {kept, kept}));
  EXPECT_EQ(names().size(), 3u);

  // Rows that are not excluded go with an answer that misses them; tags stay stored.
  ASSERT_TRUE(exec(db.get(), "UPDATE contacts SET excluded = 0 WHERE id = 'keep'"));
  // gone is excluded but listed this time, so its name is refreshed to Về while the exclusion
  // stays. keep and new are absent and not excluded, and are dropped.
  EXPECT_EQ(replace_contacts(db.get(), "a", {contact("gone", "Về")}).value(), 1);
  EXPECT_EQ(names(), Texts{"Về"});
  EXPECT_TRUE(get("gone").excluded);
  EXPECT_EQ(select_contact_tags(db.get(), "a", "keep").value(), Texts{"vip"});
}

TEST_F(ContactsStore, FlagsOfOneContact) {
  ASSERT_TRUE(replace_contacts(db.get(), "a", {contact("1", "x")}));
  // Plants 2 and 3 to show that the single-contact readers take them as true. Text such as yes is
  // an error instead, and an unknown contact is simply false.
  ASSERT_TRUE(exec(db.get(), "UPDATE contacts SET excluded = 2, hidden = 3"));
  EXPECT_TRUE(select_contact_excluded(db.get(), "a", "1").value());
  EXPECT_TRUE(select_contact_hidden(db.get(), "a", "1").value());
  EXPECT_TRUE(select_excluded_ids(db.get(), "a").value().empty());  // only the value 1 counts
  EXPECT_FALSE(select_contact_excluded(db.get(), "a", "nobody").value());
  EXPECT_FALSE(select_contact_hidden(db.get(), "a", "nobody").value());
  ASSERT_TRUE(exec(db.get(), "UPDATE contacts SET hidden = 'yes'"));
  EXPECT_FALSE(select_contact_hidden(db.get(), "a", "1"));
  EXPECT_FALSE(select_contacts(db.get(), "a", std::nullopt));
}

TEST_F(ContactsStore, ThreadsRefreshPinsUnreadAndTimes) {
  Contact stored = contact("1", "Lan");
  stored.source = "contacts";
  stored.last_msg_at = 1000;
  stored.pinned = true;
  stored.unread = 4;
  Contact blank = contact("2", "Minh");
  ASSERT_TRUE(replace_contacts(db.get(), "a", {stored, blank}));

  // An empty report is still applied: pins and unread counts of contacts it does not mention are
  // cleared, here from pinned and 4 to unpinned and 0.
  EXPECT_EQ(upsert_threads(db.get(), "a", {}).value(), 0);
  EXPECT_FALSE(get("1").pinned);
  EXPECT_EQ(get("1").unread, 0);

  struct Case {
    std::optional<std::int64_t> reported;
    std::int64_t expected;
  };
  // The cases run on one row, so their order matters. The stored time only moves forward: 900
  // against 1000 keeps 1000, 1100 replaces it, and a report without a time keeps 1100.
  for (const auto& c : {Case{900, 1000}, Case{1100, 1100}, Case{std::nullopt, 1100}}) {
    ASSERT_TRUE(upsert_threads(db.get(), "a", {thread("1", true, 2, c.reported)}));
    EXPECT_EQ(get("1").last_msg_at, c.expected);
  }
  ASSERT_TRUE(upsert_threads(db.get(), "a", {thread("2", false, 0, 900)}));
  EXPECT_EQ(get("2").last_msg_at, 900);
  EXPECT_EQ(get("1").source, "contacts");

  // A conversation not yet stored is inserted; the same one again updates that row.
  EXPECT_EQ(upsert_threads(db.get(), "a", {thread("new", false, 1, 50), thread("new", true, 3, 70)})
                .value(),
            2);
  // The 2 above counts reported entries, not rows, as both entries share one id. The later entry
  // wins: unread 3 and time 70.
  const Contact added = get("new");
  EXPECT_EQ(added.source, "thread");
  EXPECT_FALSE(added.hidden);
  EXPECT_FALSE(added.excluded);
  EXPECT_EQ(added.raw, std::nullopt);
  EXPECT_TRUE(added.pinned);
  EXPECT_EQ(added.unread, 3);
  EXPECT_EQ(added.last_msg_at, 70);
}

TEST_F(ContactsStore, FriendRequestRowsReadThroughTheirReaders) {
  ASSERT_TRUE(exec(db.get(),
                   "INSERT INTO friend_requests(id, account_id, uid, name, group_id, group_name,"
                   " status, created_at, updated_at, phone) VALUES"
                   " ('r1', 'a', 'u1', 'Lan', 'g', 'Nhóm', 'queued', 10, 10, NULL),"
                   " ('r2', 'a', 'u2', 'Minh', 'g', 'Nhóm', 'queued', 20, 20, '0901234567'),"
                   " ('r3', 'a', CAST(x'ff' AS TEXT), 'Bad', 'g', 'Nhóm', 'sent', 30, 30, NULL)"));
  // With ?2 = 0 the condition keeps only rows without a phone, so r1 qualifies and r2 does not;
  // with 1 it lets both through.
  const std::string next =
      std::string("SELECT ") + kFriendRequestCols +
      " FROM friend_requests WHERE account_id = ?1 AND status = 'queued' AND (?2 OR phone IS NULL)"
      " ORDER BY created_at, rowid LIMIT 1";
  auto first = query_friend_request(db.get(), next, {std::string("a"), std::int64_t{0}}).value();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "r1");
  EXPECT_EQ(query_friend_request(db.get(), next, {std::string("b"), std::int64_t{1}}).value(),
            std::nullopt);
  // The query has two parameters and gets one value; that is an error, not a query with an unbound
  // NULL.
  EXPECT_FALSE(query_friend_request(db.get(), next, {std::string("a")}));

  auto all = Stmt::prepare(db.get(), std::string("SELECT ") + kFriendRequestCols +
                                         " FROM friend_requests ORDER BY created_at")
                 .value();
  EXPECT_FALSE(collect_friend_requests(all));  // the row with a bad uid fails the list

  auto pairs = Stmt::prepare(db.get(), "SELECT id, uid FROM friend_requests ORDER BY id").value();
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Unlike the full reader, this one skips the row whose uid is bad and returns the rest, so r3 is
  // missing without an error.
  EXPECT_EQ(collect_id_uid_rows(pairs).value(), (Pairs{{"r1", "u1"}, {"r2", "u2"}}));
}

}  // namespace
}  // namespace torvane::db
