// What the benchmarks share: a database file of their own, a 50,000-contact account, bare
// statement helpers and the hand-written answers of the baselines.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "alternate.h"
#include "base/json.h"
#include "platform/headless/test_app.h"
#include "store/db.h"
#include "store/store_contacts.h"

namespace torvane::bench {

using platform::headless::HeadlessApp;

// Milliseconds of the steady clock since `start`.
inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// A database file of its own under the temporary folder, removed at exit.
struct TempDb {
  std::filesystem::path dir;
  explicit TempDb(const std::string& name)
      : dir(std::filesystem::temp_directory_path() /
            fmt::format("torvane-db-bench-{}-{}", ::getpid(), name)) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~TempDb() { std::filesystem::remove_all(dir); }
  ConnPtr open() const {
    auto h = db::open_database((dir / "app.db").string()).value();
    check(bool(db::ensure_friend_requests_table(h.get())), "friend table");
    return ConnPtr(h.release());
  }
};

inline void exec(sqlite3* h, const std::string& sql) {
  check(bool(db::exec(h, sql.c_str())), "exec");
}

inline sqlite3_stmt* prepare(sqlite3* h, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK, "prepare");
  return st;
}

inline std::string_view column_text(sqlite3_stmt* st, int c) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st, c)))
           : std::string_view();
}

// The hand-written answer: one JSON member per column, as our writer spells it.
inline void key(std::string& out, const char* name) {
  if (out.back() != '{') out += ',';
  out += '"';
  out += name;
  out += "\":";
}
inline void text_member(std::string& out, const char* name, sqlite3_stmt* st, int c) {
  key(out, name);
  if (sqlite3_column_type(st, c) == SQLITE_NULL) {
    out += "null";
  } else {
    json::write_string(out, column_text(st, c));
  }
}
inline void int_member(std::string& out, const char* name, sqlite3_stmt* st, int c) {
  key(out, name);
  if (sqlite3_column_type(st, c) == SQLITE_NULL) {
    out += "null";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", sqlite3_column_int64(st, c));
  }
}
inline void bool_member(std::string& out, const char* name, sqlite3_stmt* st, int c) {
  key(out, name);
  out += sqlite3_column_int64(st, c) ? "true" : "false";
}
inline void raw_member(std::string& out, const char* name, sqlite3_stmt* st, int c) {
  key(out, name);
  out += sqlite3_column_type(st, c) == SQLITE_NULL ? "null" : column_text(st, c);
}

inline std::string call_ok(HeadlessApp& h, const std::string& cmd, json::Value args) {
  auto r = h.call(cmd, std::move(args));
  if (!r) std::fprintf(stderr, "%s: %s\n", cmd.c_str(), r.error().text.c_str());
  check(bool(r), cmd.c_str());
  return std::move(*r);
}

// 50,000 contacts (fewer in a small run).
inline void fill_contacts(sqlite3* h) {
  const int count = sized(50'000);
  std::vector<records::Contact> contacts;
  for (int i = 0; i < count; ++i) {
    records::Contact c;
    c.account_id = "acc";
    c.id = fmt::format("{}", 1'000'000'000 + i);
    c.kind = i % 5 ? "friend" : "group";
    c.name = (i % 2 ? "Nguyễn " : "Trần ") + std::to_string((i * 7919) % count);
    c.avatar = "https://s120.zalo.example/avatar/" + std::to_string(i) + ".jpg";
    c.source = "contacts";
    // The page's record of the contact, as a sync stores it.
    c.raw = json::compact(json::dump(json::Value{
        {"userId", c.id},
        {"displayName", c.name},
        {"zaloName", c.name},
        {"avatar", *c.avatar},
        {"type", i % 5 ? 1 : 2},
        {"isFr", i % 5 ? 1 : 0},
        {"phoneNumber", fmt::format("09{:08}", i)},
        {"status", "Đang bận, nhắn sau nhé"},
        {"lastActionTime", 1'700'000'000'000LL + i},
    }));
    contacts.push_back(std::move(c));
  }
  check(bool(db::replace_contacts(h, "acc", contacts)), "contacts");
  exec(h,
       "INSERT INTO contact_tags SELECT account_id, id, 'khách quen' FROM contacts;"
       "INSERT INTO contact_tags SELECT account_id, id, 'vip' FROM contacts WHERE rowid % 3 = 0;");
}

}  // namespace torvane::bench
