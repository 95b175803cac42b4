#include "store/store_templates.h"

#include <gtest/gtest.h>

#include "base/timeutil.h"
#include "store/settings.h"

namespace torvane::db {
namespace {

using Texts = std::vector<std::string>;

struct TemplatesStore : ::testing::Test {
  Handle db = open_database(":memory:").value();

  std::optional<std::string> kv(const std::string& key) {
    return settings::kv_get(db.get(), key).value();
  }
  std::int64_t count(const char* sql) {
    auto st = Stmt::prepare(db.get(), sql).value();
    return query_int(st).value();
  }
};

TEST(DefaultData, TablesHoldTheExactTexts) {
  const auto templates = default_data::templates();
  const auto rules = default_data::auto_replies();
  ASSERT_EQ(templates.size(), 10u);
  ASSERT_EQ(rules.size(), 9u);
  Texts names;
  for (const auto& t : templates) names.emplace_back(t.name);
  EXPECT_EQ(names, (Texts{"01 Chào hỏi làm quen", "02 Khuyến mãi", "03 Hàng mới về",
                          "04 Cảm ơn sau mua hàng", "05 Nhắc đơn hàng / thanh toán",
                          "06 Chăm sóc lại khách cũ", "07 Chúc mừng sinh nhật",
                          "08 Chúc mừng ngày lễ", "09 Mời tham gia sự kiện", "10 Thông báo nhóm"}));
  EXPECT_EQ(templates[9].text,
            "{Chào|Xin chào} cả nhà {name} \xF0\x9F\x91\x8B Hôm nay {weekday} {date}, admin "
            "{gửi|cập nhật} thông tin mới tới mọi người: \xE2\x80\xA6 Ai có thắc mắc {cứ|xin} nhắn "
            "trong nhóm nhé. Cảm ơn mọi người!");
  EXPECT_NE(templates[6].text.find("\xF0\x9F\x8E\x82"), std::string_view::npos);  // birthday cake
  EXPECT_EQ(rules[5].reply,
            "Dạ shop nhận {chuyển khoản|CK} hoặc thanh toán khi nhận hàng (COD). Số tài khoản: "
            "[điền STK] \xE2\x80\x93 [tên ngân hàng]. Nội dung chuyển: tên + số điện thoại ạ.");
  for (int i : {2, 3, 4}) EXPECT_NE(rules[i].reply.find("\xE2\x80\x93"), std::string_view::npos);

  std::vector<std::int64_t> cooldowns;
  for (const auto& r : rules) {
    EXPECT_EQ(r.match_mode, &r == &rules[0] ? "starts" : "contains");
    EXPECT_EQ(r.scope, "friend");
    cooldowns.push_back(r.cooldown_secs);
  }
  EXPECT_EQ(cooldowns,
            (std::vector<std::int64_t>{1800, 1800, 1800, 3600, 3600, 3600, 1800, 3600, 3600}));
  EXPECT_EQ(rules[0].keywords, "chào, xin chào, hello, hi, alo");
  // Composed (NFC) text only: no combining diacritics U+0300..U+036F.
  auto decomposed = [](std::string_view s) {
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
      const auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
      if ((a == 0xCC && b >= 0x80) || (a == 0xCD && b <= 0xAF)) return true;
    }
    return false;
  };
  for (const auto& t : templates) EXPECT_FALSE(decomposed(t.name) || decomposed(t.text)) << t.name;
  for (const auto& r : rules) EXPECT_FALSE(decomposed(r.keywords) || decomposed(r.reply));
}

TEST_F(TemplatesStore, SeedsTheDefaultsOncePerAccount) {
  const auto before = timeutil::now_ts();
  EXPECT_EQ(seed_default_templates(db.get(), "a").value(), 10);
  EXPECT_EQ(seed_default_auto_replies(db.get(), "a").value(), 9);
  EXPECT_EQ(kv("templates_seeded:a"), "1");
  EXPECT_EQ(kv("auto_replies_seeded:a"), "1");

  auto templates = select_templates(db.get(), "a").value();
  ASSERT_EQ(templates.size(), 10u);
  for (std::size_t i = 0; i < templates.size(); ++i) {
    const auto& t = templates[i];
    EXPECT_EQ(t.name, default_data::templates()[i].name);
    EXPECT_EQ(t.text, default_data::templates()[i].text);
    EXPECT_TRUE(t.images.empty());
    EXPECT_FALSE(t.split_images);
    EXPECT_EQ(t.created_at, t.updated_at);
    EXPECT_GE(t.created_at, before);
    EXPECT_EQ(t.id.size(), 32u);
    EXPECT_EQ(t.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  auto rules = select_auto_replies(db.get(), "a").value();
  ASSERT_EQ(rules.size(), 9u);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    EXPECT_EQ(rules[i].keywords, default_data::auto_replies()[i].keywords);
    EXPECT_EQ(rules[i].created_at, rules[0].updated_at + static_cast<std::int64_t>(i));
    EXPECT_EQ(rules[i].updated_at, rules[0].updated_at);
    EXPECT_TRUE(rules[i].enabled);
  }

  EXPECT_EQ(seed_default_templates(db.get(), "a").value(), 0);
  EXPECT_EQ(seed_default_auto_replies(db.get(), "a").value(), 0);
  // The user deleted everything: the markers keep the defaults away.
  ASSERT_TRUE(exec(db.get(), "DELETE FROM templates; DELETE FROM auto_replies"));
  EXPECT_EQ(seed_default_templates(db.get(), "a").value(), 0);
  EXPECT_EQ(seed_default_auto_replies(db.get(), "a").value(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM templates") + count("SELECT COUNT(*) FROM auto_replies"),
            0);
}

TEST_F(TemplatesStore, AMarkerOrOwnRowsStopTheSeeding) {
  ASSERT_TRUE(settings::kv_set(db.get(), "templates_seeded:a", "0"));
  ASSERT_TRUE(settings::kv_set(db.get(), "auto_replies_seeded:a", ""));
  EXPECT_EQ(seed_default_templates(db.get(), "a").value(), 0);
  EXPECT_EQ(seed_default_auto_replies(db.get(), "a").value(), 0);
  EXPECT_EQ(kv("templates_seeded:a"), "0");

  records::Template own{"t1", "b", "Của tôi", "x", {}, false, 1, 1};
  ASSERT_TRUE(upsert_template(db.get(), own));
  EXPECT_EQ(seed_default_templates(db.get(), "b").value(), 0);
  EXPECT_EQ(kv("templates_seeded:b"), "1");
  EXPECT_EQ(select_templates(db.get(), "b").value().size(), 1u);
}

TEST_F(TemplatesStore, AnInterruptedSeedIsNeitherCompletedNorRepeated) {
  ASSERT_TRUE(exec(db.get(),
                   "CREATE TRIGGER full BEFORE INSERT ON templates"
                   " WHEN (SELECT COUNT(*) FROM templates) = 4"
                   " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"));
  auto first = seed_default_templates(db.get(), "a");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text, "database or disk is full");
  EXPECT_EQ(kv("templates_seeded:a"), std::nullopt);
  ASSERT_TRUE(exec(db.get(), "DROP TRIGGER full"));
  EXPECT_EQ(seed_default_templates(db.get(), "a").value(), 0);
  EXPECT_EQ(kv("templates_seeded:a"), "1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM templates"), 4);
}

TEST_F(TemplatesStore, UpsertsNeverMoveARowToAnotherAccount) {
  records::Template t{"t1", "a", "Tên", "văn bản", {"x.png"}, true, 100, 100};
  ASSERT_TRUE(upsert_template(db.get(), t));
  records::Template changed{"t1", "z", "Mới", "khác", {}, false, 999, 200};
  ASSERT_TRUE(upsert_template(db.get(), changed));
  auto got = select_template(db.get(), "a", "t1").value().value();
  EXPECT_EQ(got.name, "Mới");
  EXPECT_EQ(got.text, "khác");
  EXPECT_TRUE(got.images.empty());
  EXPECT_FALSE(got.split_images);
  EXPECT_EQ(got.created_at, 100);
  EXPECT_EQ(got.updated_at, 200);
  EXPECT_EQ(select_template(db.get(), "z", "t1").value(), std::nullopt);

  records::AutoReplyRule r{"r1", "a", "giá", "contains", "all", "Dạ", 60, true, 100, 100};
  ASSERT_TRUE(upsert_auto_reply(db.get(), r));
  records::AutoReplyRule edit{"r1", "z", "ship", "exact", "group", "Ok", 0, false, 999, 300};
  ASSERT_TRUE(upsert_auto_reply(db.get(), edit));
  auto rule = select_auto_reply(db.get(), "a", "r1").value().value();
  edit.account_id = "a";
  edit.created_at = 100;
  EXPECT_EQ(codec::encode(rule), codec::encode(edit));
  EXPECT_EQ(select_auto_reply(db.get(), "z", "r1").value(), std::nullopt);
}

TEST_F(TemplatesStore, StoredValuesMapStrictly) {
  ASSERT_TRUE(
      exec(db.get(),
           "INSERT INTO templates(id, name, text, images, split_images, created_at,"
           " updated_at, account_id) VALUES('t', 'n', 'x', '[\"a\",\"b\"]', 2, 1, 1, 'a')"));
  const std::pair<const char*, Texts> images[] = {{"'[\"a\",\"b\"]'", {"a", "b"}},
                                                  {"'nope'", {}},
                                                  {"'{}'", {}},
                                                  {"'[1]'", {}},
                                                  {"'[] []'", {}}};
  for (const auto& [sql, expected] : images) {
    SCOPED_TRACE(sql);
    ASSERT_TRUE(exec(db.get(), (std::string("UPDATE templates SET images = ") + sql).c_str()));
    EXPECT_EQ(select_template(db.get(), "a", "t").value()->images, expected);
  }
  EXPECT_TRUE(select_template(db.get(), "a", "t").value()->split_images);

  ASSERT_TRUE(exec(db.get(),
                   "INSERT INTO templates(id, name, text, created_at, updated_at)"
                   " VALUES('orphan', 'o', 'x', 1, 1)"));
  auto st = Stmt::prepare(db.get(), std::string("SELECT ") + kTemplateCols +
                                        " FROM templates WHERE id = 'orphan'")
                .value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(map_template_row(st).value().account_id, "");

  ASSERT_TRUE(exec(db.get(), "UPDATE templates SET created_at = 'yesterday' WHERE id = 't'"));
  EXPECT_FALSE(select_templates(db.get(), "a"));
  ASSERT_TRUE(
      exec(db.get(),
           "INSERT INTO auto_replies(id, account_id, keywords, reply, enabled, created_at,"
           " updated_at) VALUES('r', 'a', 'k', 'r', 2, 1, 1), ('s', 'a', 'k', 'r', 0, 2, 2)"));
  auto rules = select_auto_replies(db.get(), "a").value();
  EXPECT_TRUE(rules[0].enabled);
  EXPECT_FALSE(rules[1].enabled);
  ASSERT_TRUE(exec(db.get(), "UPDATE auto_replies SET cooldown_secs = 1.5 WHERE id = 's'"));
  EXPECT_FALSE(select_auto_replies(db.get(), "a"));
}

TEST_F(TemplatesStore, LogListsNewestFirst) {
  ASSERT_TRUE(
      exec(db.get(),
           "INSERT INTO auto_reply_log(account_id, target_id, target_name, rule_id,"
           " incoming, reply, error, at) VALUES"
           " ('a', 't', 'T', 'r', 'giá?', 'Dạ', NULL, 10),"
           " ('a', 't', 'T', 'tpl:x', 'hi', 'Chào', 'hết giờ', 30),"
           " ('a', 't', 'T', 'r', 'x', 'y', NULL, 20), ('z', 't', 'T', 'r', 'x', 'y', NULL, 99)"));
  auto one = select_auto_reply_log(db.get(), "a", 1).value();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(codec::encode(one[0]), codec::encode(records::AutoReplyLogEntry{
                                       2, "a", "t", "T", "tpl:x", "hi", "Chào", "hết giờ", 30}));
  auto all = select_auto_reply_log(db.get(), "a", -1).value();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].at, 10);
  EXPECT_EQ(all[2].error, std::nullopt);
}

TEST_F(TemplatesStore, NotesKeepTheirTextAndBlankRemovesThem) {
  EXPECT_EQ(select_thread_note(db.get(), "a", "t").value(), std::nullopt);
  const auto before = timeutil::now_ts();
  ASSERT_TRUE(save_thread_note(db.get(), "a", "t", "  gọi lại sau  \n"));
  EXPECT_EQ(select_thread_note(db.get(), "a", "t").value(), "  gọi lại sau  \n");
  EXPECT_GE(count("SELECT updated_at FROM thread_notes"), before);
  ASSERT_TRUE(save_thread_note(db.get(), "a", "t", "khác"));
  EXPECT_EQ(select_thread_note(db.get(), "a", "t").value(), "khác");
  ASSERT_TRUE(save_thread_note(db.get(), "a", "t", " \n\t\xC2\xA0"));
  EXPECT_EQ(select_thread_note(db.get(), "a", "t").value(), std::nullopt);
  EXPECT_TRUE(save_thread_note(db.get(), "a", "none", ""));
}

TEST_F(TemplatesStore, OneOverridePerConversation) {
  ASSERT_TRUE(upsert_thread_autoreply(db.get(), {"a", "t1", "Lan", "on", "template", "x", 10}));
  ASSERT_TRUE(upsert_thread_autoreply(db.get(), {"a", "t1", "Lan 2", "off", "rule", "y", 30}));
  ASSERT_TRUE(upsert_thread_autoreply(db.get(), {"a", "t2", "Minh", "on", "rule", "r", 20}));
  auto all = select_thread_autoreplies(db.get(), "a").value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].target_id, "t1");
  EXPECT_EQ(all[0].target_name, "Lan 2");
  EXPECT_EQ(all[0].mode, "off");
  EXPECT_EQ(all[0].ref_id, "y");
  EXPECT_EQ(select_thread_autoreply(db.get(), "a", "t2").value()->source, "rule");
  EXPECT_EQ(delete_thread_autoreply(db.get(), "a", "t2").value(), 1);
  EXPECT_EQ(delete_thread_autoreply(db.get(), "a", "t2").value(), 0);
  EXPECT_EQ(select_thread_autoreply(db.get(), "a", "t2").value(), std::nullopt);
}

TEST(QuickReplies, CarryOnlyIdNameAndRawText) {
  EXPECT_TRUE(quick_reply_items({}).empty());
  auto items = quick_reply_items(
      {records::Template{"t1", "a", "Chào", " {Chào|Hi} {name} ", {"a.png"}, true, 1, 2}});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(json::dump(items[0]), R"({"id":"t1","name":"Chào","text":" {Chào|Hi} {name} "})");
}

}  // namespace
}  // namespace torvane::db
