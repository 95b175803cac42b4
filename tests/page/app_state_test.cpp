#include "page/app_state.h"

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "store/db.h"
#include "store/store_accounts.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;

// Closing on the way out folds the write-ahead log back: a copy of the database file alone holds
// every row, after a step that held the connection has ended.
TEST(AppState, ClosingLeavesTheDatabaseFileComplete) {
  const fs::path dir = fs::temp_directory_path() / ("torvane-close-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "copy");
  const fs::path file = dir / "torvane.db";
  AppState state(ConnPtr(db::open_database(file.string()).value().release()));
  ASSERT_TRUE(state.has_reader());
  {
    auto conn = state.lock_db();
    ASSERT_TRUE(db::insert_account(
        conn, records::Account{.id = "A", .name = "An", .status = "new", .created_at = 1}));
  }
  {
    auto reader = state.read_db();
    ASSERT_EQ(db::select_accounts(reader).value().size(), 1u);
  }
  ASSERT_GT(fs::file_size(dir / "torvane.db-wal"), 0u);

  // A step in flight when the way out begins ends first, and its row is kept.
  std::promise<void> holding;
  std::thread writer([&] {
    auto conn = state.lock_db();
    holding.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(db::insert_account(
        conn, records::Account{.id = "B", .name = "Bình", .status = "new", .created_at = 2}));
  });
  holding.get_future().wait();
  {
    auto closed = state.close_connections();
    EXPECT_FALSE(fs::exists(dir / "torvane.db-wal"));
    EXPECT_FALSE(fs::exists(dir / "torvane.db-shm"));
    fs::copy_file(file, dir / "copy" / "torvane.db");
  }
  writer.join();

  sqlite3* raw = nullptr;
  ASSERT_EQ(
      sqlite3_open_v2((dir / "copy" / "torvane.db").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr),
      SQLITE_OK);
  db::Handle copy(raw);
  auto accounts = db::select_accounts(copy.get());
  ASSERT_TRUE(accounts) << accounts.error().text;
  ASSERT_EQ(accounts->size(), 2u);
  EXPECT_EQ((*accounts)[1].name, "Bình");
  copy.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace torvane
