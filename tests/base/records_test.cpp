/*
 * Holds the conversion between JSON and the record structs to exact results. J() turns test text
 * into a JSON value, codec::read or a named read function turns that into a record or an error
 * string, and codec::encode writes a record as text. The tests cover the error wording, which
 * fields may be absent and what they then hold, the order of written fields, and finally a trip
 * through both directions.
 */
#include "base/records.h"

#include <gtest/gtest.h>

namespace torvane::records {
namespace {

// For well-formed text only: the result is unwrapped without a check, so an error case has to be
// wrong in shape, not in syntax.
json::Value J(const char* text) { return json::parse(text).value(); }

// Gives "<ok>" when the read succeeds, so a row that should have failed shows up as a plain text
// mismatch and error() is not called on a success.
template <class R>
std::string read_error(const char* text) {
  auto r = codec::read<R>(J(text));
  return r ? std::string("<ok>") : r.error();
}

// For an object, the keys present are checked first, in byte order, because parsing sorts them:
// "autoReplyEnabled" is reported before "dailyCap" although it comes later in the text. Missing
// fields are looked for only after that, in declaration order, which is why {"hidden":1} complains
// of the type and not of the absent id. Keys are case-sensitive, and unknown ones such as "Name"
// are ignored.
TEST(RecordReader, Messages) {
  struct Case {
    const char* name;
    // Filled while the table is built, since each row reads a different record type and the type
    // is a template argument.
    std::string got;
    const char* expected;
  };
  // An array fills fields by position. When it is too short, the length reported is the index of
  // the first required element that is missing, not the array's size: [true,true,"","",1] has five
  // elements, index 5 has a default, so index 6 is named. When it is too long, the real size is
  // reported. A default replaces an absent field only, so a null "phoneDailyCap" is a type error,
  // and 30.0 is not taken as an integer although it is whole.
  const Case cases[] = {
      {"array of one string", read_error<NewJobTarget>(R"(["a"])"),
       "invalid length 1, expected struct NewJobTarget with 5 elements"},
      {"array of six", read_error<NewJobTarget>(R"(["a","b",null,null,null,1])"),
       "invalid length 6, expected fewer elements in array"},
      {"null defaulted",
       read_error<AccountSettings>(
           R"({"schedulerPaused":false,"quietEnabled":false,"quietFrom":"","quietTo":"",
               "dailyCap":0,"phoneDailyCap":null,"hiddenPin":"","autoReplyEnabled":false})"),
       "invalid type: null, expected i64"},
      {"integer as boolean",
       read_error<AppSettings>(
           R"({"notifications":1,"preventSleep":true,"closeToTray":true,"autostart":true})"),
       "invalid type: integer `1`, expected a boolean"},
      {"first bad key in byte order",
       read_error<AccountSettings>(R"({"dailyCap":"5","autoReplyEnabled":1})"),
       "invalid type: integer `1`, expected a boolean"},
      {"bad value before missing key", read_error<RawContact>(R"({"hidden":1})"),
       "invalid type: integer `1`, expected a boolean"},
      {"missing keys in declaration order",
       read_error<RawContact>(R"({"Name":"x","kind":"friend"})"), "missing field `id`"},
      {"whole float", read_error<AccountSettings>(R"({"dailyCap":30.0})"),
       "invalid type: floating point `30.0`, expected i64"},
      {"above i64",
       read_error<RawThread>(R"({"id":"1","kind":"k","name":"n","unread":9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"string for record", read_error<AppSettings>(R"("on")"),
       "invalid type: string \"on\", expected struct AppSettings"},
      {"null for record", read_error<BridgeExport>("null"),
       "invalid type: null, expected struct BridgeExport"},
      {"element not a record", read_error<BridgeMembers>(R"({"members":[3]})"),
       "invalid type: integer `3`, expected struct GroupMember"},
      {"list of texts holds a number", read_error<BridgeMembers>(R"({"memberIds":["1",123]})"),
       "invalid type: integer `123`, expected a string"},
      {"null list", read_error<BridgeMembers>(R"({"members":null})"),
       "invalid type: null, expected a sequence"},
      {"required after defaulted (array)", read_error<AccountSettings>(R"([true,true,"","",1])"),
       "invalid length 6, expected struct AccountSettings with 8 elements"},
      {"raw contact five elements", read_error<RawContact>(R"(["1","friend","n",null,null])"),
       "invalid length 6, expected struct RawContact with 7 elements"},
      {"thread three elements", read_error<RawThread>(R"(["1","friend","n"])"),
       "invalid length 3, expected struct RawThread with 7 elements"},
      {"export message of one", read_error<ExportMessage>(R"(["m"])"),
       "invalid length 2, expected struct ExportMessage with 10 elements"},
      {"export image four", read_error<ExportImage>(R"([0,null,null,null])"),
       "invalid length 4, expected struct ExportImage with 8 elements"},
      {"inbox nine", read_error<InboxItem>(R"(["1","n","friend",0,0,"",null,false,1])"),
       "invalid length 9, expected fewer elements in array"},
      {"sorted first wrong key", read_error<ExportMessage>(R"({"sender":5,"kind":7,"msgId":"m"})"),
       "invalid type: integer `7`, expected a string"},
      {"missing loaded", read_error<BridgeExport>(R"({"name":"A","messages":[]})"),
       "missing field `loaded`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }
}

TEST(RecordReader, PresenceRulesAndDefaults) {
  // Three spellings of one record: optional keys left out, an optional key set to null beside an
  // unknown key, and an array that stops after the required fields.
  for (const char* text : {R"({"id":"a","name":"b"})",
                           R"({"id":"a","name":"b","phone":null,"kind":"x"})", R"(["a","b"])"}) {
    SCOPED_TRACE(text);
    auto t = read_new_job_target(J(text)).value();
    EXPECT_EQ(t.id, "a");
    EXPECT_EQ(t.name, "b");
    EXPECT_FALSE(t.via_group_id || t.via_group_name || t.phone);
  }

  auto s =
      read_account_settings(J(R"({"schedulerPaused":true,"quietEnabled":false,"quietFrom":"22:00",
      "quietTo":"7:00","dailyCap":5,"hiddenPin":"1234","autoReplyEnabled":false})"))
          .value();
  // "phoneDailyCap" is absent from the text above, so 20 comes from the record's default.
  EXPECT_EQ(s.phone_daily_cap, 20);
  EXPECT_EQ(s.hidden_pin, "1234");

  // Six elements stop just short of the phone message, which therefore takes the default greeting.
  auto f = read_friend_settings(J(R"([true,false,10,60,7,"hi"])")).value();
  EXPECT_EQ(f.phone_message, kDefaultPhoneGreeting);

  auto app = read_app_settings(J("[true,false,true,false]")).value();
  EXPECT_TRUE(app.notifications && !app.prevent_sleep && app.close_to_tray && !app.autostart);

  // Null in the array means no uid, while the role that follows the name is absent and falls back
  // to "member".
  auto m = read_group_member(J(R"([null,"Lan"])")).value();
  EXPECT_FALSE(m.uid);
  EXPECT_EQ(m.name, "Lan");
  EXPECT_EQ(m.role, "member");

  auto members =
      read_bridge_members(J(R"({"opened":true,"name":"G","me":"x","groupId":"g","total":-1,
      "members":[{}],"memberIds":["1","1"]})"))
          .value();
  // The reader converts without judging: a negative total is kept, an empty member object is
  // accepted, and the repeated id stays twice in the list.
  EXPECT_EQ(members.total, -1);
  EXPECT_EQ(members.members.at(0).role, "member");
  EXPECT_EQ(members.member_ids.size(), 2u);
  // Each field of this record has a default, so even an empty array reads.
  EXPECT_EQ(read_bridge_members(J("[]")).value().members.size(), 0u);

  auto msg = codec::read<ExportMessage>(
                 J(R"({"msgId":"m","sender":"s","kind":"text","extra":[1,{"b":1,"a":2}]})"))
                 .value();
  EXPECT_FALSE(msg.cli_msg_id || msg.ts || msg.from_uid);
  // `extra` holds any JSON value; its keys come back sorted because the parsed value keeps them
  // so.
  EXPECT_EQ(json::dump(*msg.extra), R"([1,{"a":2,"b":1}])");
  // The fifth element may be null but has to be there: the same array with four elements is
  // refused in the messages table, while the last three of the eight may be left out.
  EXPECT_TRUE(codec::read<ExportImage>(J("[0,null,null,null,null]")).has_value());

  auto contacts =
      read_raw_contact_list(
          J(R"([["1","friend","n",null,null,false,null],{"id":"2","kind":"group","name":"g","raw":"text"}])"))
          .value();
  EXPECT_EQ(contacts[1].raw, json::Value("text"));
  auto third_bad = read_raw_contact_list(J(
      R"([{"id":"1","kind":"f","name":"a"},{"id":"2","kind":"f","name":"b"},{"id":"3","kind":"f"}])"));
  // One bad element fails the whole list, and the error is that element's own, with no position
  // added.
  EXPECT_EQ(third_bad.error(), "missing field `name`");
  EXPECT_EQ(read_raw_contact_list(J("null")).error(), "invalid type: null, expected a sequence");

  auto inbox = read_inbox_item_list(J(R"([["1","n","friend"]])")).value();
  EXPECT_EQ(inbox[0].text, "");
  EXPECT_FALSE(inbox[0].sender);
}

TEST(RecordWriter, WritesEveryFieldInOrder) {
  // Fields are written in declaration order, and an empty optional is written as null, not left
  // out.
  Account a{.id = "1", .name = "Tài khoản \"A\"\n", .status = "new", .created_at = 5};
  EXPECT_EQ(codec::encode(a),
            R"({"id":"1","name":"Tài khoản \"A\"\n","zaloName":null,"status":"new","createdAt":5,)"
            R"("lastSeen":null,"avatar":null})");

  // The counters live in the nested `stats`, yet are written at the top level beside the
  // overview's own fields, without a "stats" key.
  AccountOverview o;
  o.stats.sent_today = 3;
  o.daily_cap = 50;
  o.synced_at = 9;
  auto text = codec::encode(o);
  EXPECT_EQ(
      text,
      R"({"sentToday":3,"pending":0,"running":0,"doneTotal":0,"failed7d":0,"lastSentAt":null,)"
      R"("nextRunAt":null,"batchesActive":0,"friends":0,"groups":0,"unread":0,"pinned":0,)"
      R"("dailyCap":50,"syncedAt":9,"quietNow":false,"paused":false})");
  // Counts distinct keys after parsing, so a nested counter sharing a name with an outer field
  // would lower the number.
  EXPECT_EQ(json::parse(text).value().size(), 16u);

  Job j;
  auto job = json::parse(codec::encode(j)).value();
  EXPECT_EQ(job.size(), 19u);
  // An empty list is written as [], so a consumer need not handle null here.
  EXPECT_EQ(job["images"], json::Value::array());

  // `raw` already holds JSON text and is inserted as it is, not quoted as a string. The sorted
  // keys come from json::compact().
  Contact c{.raw = json::compact(R"({"z":1,"a":[true]})")};
  EXPECT_NE(codec::encode(c).find(R"("raw":{"a":[true],"z":1},"pinned")"), std::string::npos);

  AutoReplyLogEntry e{.id = 12};
  // The first eight characters reach just past the 12, enough to show that the id comes first and
  // is written as a number.
  EXPECT_EQ(codec::encode(e).substr(0, 8), R"({"id":12)");

  PhoneImportResult p{.invalid = 4};
  EXPECT_EQ(codec::encode(p), R"({"targets":[],"invalid":4})");
  EXPECT_EQ(codec::encode(std::vector<BatchSummary>{}), "[]");
}

// Compares encoded texts, so each written field takes part without a comparison operator on the
// struct. The cap of -3 must survive, which means neither direction clamps it.
TEST(RecordCodec, RoundTripsThroughTheReader) {
  AccountSettings s{
      .scheduler_paused = true, .quiet_from = "22:00", .daily_cap = -3, .hidden_pin = "12 34"};
  auto back = read_account_settings(J(codec::encode(s).c_str())).value();
  EXPECT_EQ(codec::encode(back), codec::encode(s));
}

}  // namespace
}  // namespace torvane::records
