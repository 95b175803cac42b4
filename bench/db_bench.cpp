// Database benchmarks: each of our paths beside a baseline doing the same work with bare SQLite
// calls, both run in turn in the same process (see alternate.h). Commands go through the
// dispatcher as the interface calls them, answer encoding included; the baselines write the same
// answer by hand. The first argument sets the rounds.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "alternate.h"
#include "base/json.h"
#include "fixtures.h"
#include "platform/headless/test_app.h"
#include "store/db.h"
#include "store/store_contacts.h"
#include "store/store_jobs.h"

namespace {

using namespace torvane;
using namespace torvane::bench;
using platform::headless::HeadlessApp;

// ---------------------------------------------------------------- 20,000 job rows

records::Job make_job(int i, const std::string& account, std::int64_t run_at) {
  records::Job j;
  j.id = "job-" + std::to_string(i);
  j.account_id = account;
  j.target_id = "target-" + std::to_string(i % 500);
  j.target_name = "Người nhận " + std::to_string(i % 500);
  j.text = "{Chào|Xin chào} {name}, shop có ưu đãi mới!";
  j.run_at = run_at;
  j.status = "pending";
  j.created_at = 1'700'000'000;
  j.images = {"/home/u/a.png"};
  j.batch_id = "batch-" + std::to_string(i / 1000);
  return j;
}

void insert_jobs(int reps) {
  const int count = sized(20'000);
  std::vector<records::Job> jobs;
  for (int i = 0; i < count; ++i) jobs.push_back(make_job(i, "acc", 1000 + i));
  db::Handle ours_db, raw_db;
  bench::Side ours{[&] { ours_db = db::open_database(":memory:").value(); },
                   [&] {
                     sqlite3* h = ours_db.get();
                     check(bool(db::in_transaction(h, [&] { return db::insert_jobs(h, jobs); })),
                           "insert_jobs");
                   }};
  bench::Side raw{[&] { raw_db = db::open_database(":memory:").value(); },
                  [&] {
                    sqlite3* h = raw_db.get();
                    exec(h, "BEGIN");
                    sqlite3_stmt* st = prepare(
                        h,
                        "INSERT INTO jobs(id, account_id, target_id, target_name, text, run_at,"
                        " status, result, created_at, images, split_images, batch_id, sent_at,"
                        " via_group_id, via_group_name, sent_text, error, attempts, phone)"
                        " VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,"
                        "?19)");
                    for (const auto& j : jobs) {
                      sqlite3_bind_text(st, 1, j.id.c_str(), -1, SQLITE_TRANSIENT);
                      sqlite3_bind_text(st, 2, j.account_id.c_str(), -1, SQLITE_TRANSIENT);
                      sqlite3_bind_text(st, 3, j.target_id.c_str(), -1, SQLITE_TRANSIENT);
                      sqlite3_bind_text(st, 4, j.target_name.c_str(), -1, SQLITE_TRANSIENT);
                      sqlite3_bind_text(st, 5, j.text.c_str(), -1, SQLITE_TRANSIENT);
                      sqlite3_bind_int64(st, 6, j.run_at);
                      sqlite3_bind_text(st, 7, j.status.c_str(), -1, SQLITE_TRANSIENT);
                      sqlite3_bind_null(st, 8);
                      sqlite3_bind_int64(st, 9, j.created_at);
                      sqlite3_bind_text(st, 10, "[\"/home/u/a.png\"]", -1, SQLITE_STATIC);
                      sqlite3_bind_int64(st, 11, 0);
                      sqlite3_bind_text(st, 12, j.batch_id->c_str(), -1, SQLITE_TRANSIENT);
                      for (int k = 13; k <= 17; ++k) sqlite3_bind_null(st, k);
                      sqlite3_bind_int64(st, 18, 0);
                      sqlite3_bind_null(st, 19);
                      check(sqlite3_step(st) == SQLITE_DONE, "raw insert");
                      sqlite3_reset(st);
                    }
                    sqlite3_finalize(st);
                    exec(h, "COMMIT");
                  }};
  bench::compare("insert_20k_jobs_store_vs_raw", reps, ours, raw);
}

// ---------------------------------------------------------------- the scheduler's due job

// `count` pending jobs, all overdue, over ten accounts; the first nine (blocked below) own nearly
// all of them, the tenth one job at the very end.
db::Handle due_table(int count) {
  auto db = db::open_database(":memory:").value();
  sqlite3* h = db.get();
  exec(h, "BEGIN");
  sqlite3_stmt* st = prepare(h,
                             "INSERT INTO jobs(id, account_id, target_id, target_name, text, "
                             "run_at, status, created_at, phone)"
                             " VALUES(?1, ?2, 't', 'T', 'x', ?3, 'pending', 1, ?4)");
  for (int i = 0; i < count; ++i) {
    const std::string id = "j" + std::to_string(i);
    const std::string account = i == count - 1 ? "free" : "acc" + std::to_string(i % 9);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, account.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, 1000 + i);
    if (i % 3 == 0 && i != count - 1) {
      sqlite3_bind_text(st, 4, "0901234567", -1, SQLITE_STATIC);
    } else {
      sqlite3_bind_null(st, 4);
    }
    check(sqlite3_step(st) == SQLITE_DONE, "due insert");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  exec(h, "COMMIT; ANALYZE");
  return db;
}

void due_jobs(int reps) {
  auto big = due_table(sized(1'000'000));
  auto small = due_table(sized(1'000));
  std::vector<std::string> blocked;
  for (int a = 0; a < 9; ++a) blocked.push_back("acc" + std::to_string(a));
  const std::vector<std::string> phone_capped = {"free"};
  auto pass = [&](sqlite3* h) {
    return [&, h] {
      for (int i = 0; i < 200; ++i) {
        auto job = db::select_due_jobs(h, 1'000'000'000, blocked, phone_capped);
        check(job && *job && (*job)->account_id == "free", "due job of the free account");
      }
    };
  };
  bench::compare("due_jobs_1m_vs_1k", reps, {[] {}, pass(big.get())}, {[] {}, pass(small.get())});
}

// ---------------------------------------------------------------- list_contacts, 50,000

// The same rows through the same statement, written by hand into one buffer.
std::string raw_contacts_answer(sqlite3* h) {
  sqlite3_stmt* st =
      prepare(h, std::string("SELECT ") + db::kContactCols +
                     ", (SELECT group_concat(t.tag, char(31)) FROM contact_tags t"
                     " WHERE t.account_id = c.account_id AND t.contact_id = c.id)"
                     " FROM contacts c WHERE c.account_id = ?1 AND (?2 IS NULL OR c.kind = ?2)"
                     " ORDER BY c.name COLLATE NOCASE");
  sqlite3_bind_text(st, 1, "acc", -1, SQLITE_STATIC);
  sqlite3_bind_null(st, 2);
  std::string out = "[";
  std::vector<std::string_view> tags;
  while (sqlite3_step(st) == SQLITE_ROW) {
    if (out.size() > 1) out += ',';
    out += '{';
    text_member(out, "accountId", st, 0);
    text_member(out, "id", st, 1);
    text_member(out, "kind", st, 2);
    text_member(out, "name", st, 3);
    text_member(out, "avatar", st, 4);
    text_member(out, "source", st, 5);
    bool_member(out, "hidden", st, 6);
    raw_member(out, "raw", st, 7);
    bool_member(out, "pinned", st, 8);
    int_member(out, "unread", st, 9);
    int_member(out, "lastMsgAt", st, 10);
    bool_member(out, "excluded", st, 11);
    key(out, "tags");
    tags.clear();
    for (std::string_view joined = column_text(st, 12); !joined.empty();) {
      const auto at = joined.find('\x1F');
      tags.push_back(joined.substr(0, at));
      if (at == std::string_view::npos) break;
      joined.remove_prefix(at + 1);
    }
    std::sort(tags.begin(), tags.end());
    out += '[';
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (i) out += ',';
      json::write_string(out, tags[i]);
    }
    out += "]}";
  }
  sqlite3_finalize(st);
  out += ']';
  return out;
}

void list_contacts(int reps) {
  TempDb dir("contacts");
  HeadlessApp h({}, dir.open());
  sqlite3* conn = h.state->db_unlocked();
  fill_contacts(conn);
  const std::string ours_answer = call_ok(h, "list_contacts", {{"accountId", "acc"}});
  check(ours_answer == raw_contacts_answer(conn), "the same answer on both sides");
  std::size_t size = 0;
  bench::compare("list_contacts_50k_answer_vs_raw", reps,
                 {[] {},
                  [&] {
                    size += call_ok(h, "list_contacts", {{"accountId", "acc"}}).size();
                  }},
                 {[] {},
                  [&] {
                    auto conn_lock = h.state->lock_db();
                    size += raw_contacts_answer(conn_lock).size();
                  }});
  check(size > 0, "answers");
}

// ---------------------------------------------------------------- list_jobs, 100,000

// The account's newest jobs through the account index, written by hand.
std::string raw_jobs_answer(sqlite3* h, std::int64_t limit) {
  sqlite3_stmt* st = prepare(h, fmt::format("SELECT {} FROM jobs INDEXED BY jobs_account_list"
                                            " WHERE account_id = ?1 AND created_at IS NOT NULL"
                                            " ORDER BY run_at DESC, created_at DESC LIMIT ?2",
                                            db::kJobCols));
  sqlite3_bind_text(st, 1, "acc3", -1, SQLITE_STATIC);
  sqlite3_bind_int64(st, 2, limit);
  std::string out = "[";
  while (sqlite3_step(st) == SQLITE_ROW) {
    if (out.size() > 1) out += ',';
    out += '{';
    text_member(out, "id", st, 0);
    text_member(out, "accountId", st, 1);
    text_member(out, "targetId", st, 2);
    text_member(out, "targetName", st, 3);
    text_member(out, "text", st, 4);
    int_member(out, "runAt", st, 5);
    text_member(out, "status", st, 6);
    text_member(out, "result", st, 7);
    text_member(out, "sentText", st, 15);
    text_member(out, "error", st, 16);
    int_member(out, "attempts", st, 17);
    int_member(out, "createdAt", st, 8);
    raw_member(out, "images", st, 9);
    bool_member(out, "splitImages", st, 10);
    text_member(out, "batchId", st, 11);
    int_member(out, "sentAt", st, 12);
    text_member(out, "viaGroupId", st, 13);
    text_member(out, "viaGroupName", st, 14);
    text_member(out, "phone", st, 18);
    out += '}';
  }
  sqlite3_finalize(st);
  out += ']';
  return out;
}

void list_jobs(int reps) {
  TempDb dir("jobs");
  HeadlessApp h({}, dir.open());
  sqlite3* conn = h.state->db_unlocked();
  exec(conn, "BEGIN");
  const int count = sized(100'000);
  for (int i = 0; i < count; ++i) {
    auto j = make_job(i, fmt::format("acc{}", i % 10), 1'800'000'000 + (i * 7919) % count);
    j.images = {};
    check(bool(db::insert_job(conn, j)), "job");
  }
  exec(conn, "COMMIT; ANALYZE");
  const json::Value args{{"accountId", "acc3"}};
  {
    const auto a = call_ok(h, "list_jobs", args);
    const auto b = raw_jobs_answer(conn, 200);
    if (a != b) {
      std::size_t i = 0;
      while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
      std::fprintf(stderr, "ours %s\nraw  %s\n", a.substr(i > 80 ? i - 80 : 0, 200).c_str(),
                   b.substr(i > 80 ? i - 80 : 0, 200).c_str());
    }
    check(a == b, "the same answer");
  }
  bench::compare("list_jobs_100k_vs_indexed_raw", reps,
                 {[] {},
                  [&] {
                    for (int i = 0; i < 20; ++i) call_ok(h, "list_jobs", args);
                  }},
                 {[] {},
                  [&] {
                    for (int i = 0; i < 20; ++i) {
                      auto conn_lock = h.state->lock_db();
                      check(raw_jobs_answer(conn_lock, 200).size() > 2, "rows");
                    }
                  }});
}

// ---------------------------------------------------------------- friend_requeue, 5,000

void friend_requeue(int reps) {
  const int kIds = sized(5'000);
  TempDb dir("friends");
  HeadlessApp h({}, dir.open());
  sqlite3* conn = h.state->db_unlocked();
  json::Value ids = json::Value::array();
  exec(conn, "BEGIN");
  sqlite3_stmt* add =
      prepare(conn,
              "INSERT INTO friend_requests(id, account_id, uid, name, group_id, group_name,"
              " status, created_at, updated_at) VALUES(?1, 'acc', ?2, 'Tên', 'g', 'Nhóm',"
              " 'failed', 1, 1)");
  for (int i = 0; i < 2 * kIds; ++i) {
    const std::string id = fmt::format("req-{}", i);
    const std::string uid = fmt::format("{}", 1'000'000'000 + i);
    sqlite3_bind_text(add, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(add, 2, uid.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(add) == SQLITE_DONE, "request");
    sqlite3_reset(add);
    if (i % 2 == 0) ids.push_back(id);
  }
  sqlite3_finalize(add);
  exec(conn, "COMMIT");
  auto fail_all = [&] {
    auto conn_lock = h.state->lock_db();
    exec(conn_lock, "UPDATE friend_requests SET status = 'failed'");
  };
  const json::Value args{{"ids", ids}};
  bench::compare(
      "friend_requeue_5000_vs_raw", reps,
      {fail_all,
       [&] { check(call_ok(h, "friend_requeue", args) == std::to_string(kIds), "all requeued"); }},
      {fail_all, [&] {
         auto conn_lock = h.state->lock_db();
         exec(conn_lock, "BEGIN");
         sqlite3_stmt* st =
             prepare(conn_lock,
                     "UPDATE friend_requests SET status = 'queued', error = NULL, sent_at = "
                     "NULL, recalled_at = NULL, updated_at = ?2 WHERE id = ?1 AND status IN "
                     "('failed','recalled','skipped')");
         std::int64_t changed = 0;
         for (const auto& id : ids) {
           const auto& text = id.get_ref<const std::string&>();
           sqlite3_bind_text(st, 1, text.c_str(), -1, SQLITE_STATIC);
           sqlite3_bind_int64(st, 2, 5);
           check(sqlite3_step(st) == SQLITE_DONE, "update");
           changed += sqlite3_changes(conn_lock);
           sqlite3_reset(st);
         }
         sqlite3_finalize(st);
         exec(conn_lock, "COMMIT");
         check(changed == kIds, "all requeued raw");
       }});
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = bench::rounds(argc, argv, 7);
  const std::string only = argc > 2 ? argv[2] : "";
  auto wanted = [&](const char* name) { return only.empty() || only == name; };
  if (wanted("insert")) insert_jobs(reps);
  if (wanted("due")) due_jobs(reps);
  if (wanted("contacts")) list_contacts(reps);
  if (wanted("jobs")) list_jobs(reps);
  if (wanted("friends")) friend_requeue(reps);
  return 0;
}
