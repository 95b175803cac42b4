#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/gtk/system_services.h"

namespace torvane::platform::gtk {
namespace {

// On a machine where no program is registered for anything and no file manager answers, the
// opener's failures are Vietnamese sentences naming the item, never GIO's English.
TEST(Opener, FailuresNameTheItemInVietnamese) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(testing::TempDir()) / ("opener-" + std::to_string(::getpid()));
  const fs::path empty = root / "empty";
  const fs::path folder = root / "Xuất ra";
  fs::create_directories(empty);
  fs::create_directories(folder);
  std::ofstream(folder / "ban-hang.csv") << "id,name\n";
  // No desktop entries, associations or MIME data; a session bus that does not exist.
  for (const char* name :
       {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) {
    ::setenv(name, empty.c_str(), 1);
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);

  const std::string file = (folder / "ban-hang.csv").string();
  const std::string missing = (folder / "da-xoa.csv").string();
  const struct {
    Result<void> got;
    std::string want;  // the whole text, or its start when it ends with "("
  } cases[] = {
      // "Mở thư mục" of an export: no file manager on the bus, no program for folders.
      {show_item(file),
       "Không có chương trình nào trên máy này mở được thư mục: " + folder.string()},
      {launch_path(file), "Không có chương trình nào trên máy này mở được tệp: " + file},
      // Another failure keeps GIO's reason after the item.
      {launch_path(missing), "Không mở được tệp " + missing + " ("},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.want;
    if (c.want.ends_with('(')) {
      EXPECT_TRUE(c.got.error().text.starts_with(c.want)) << c.got.error().text;
    } else {
      EXPECT_EQ(c.got.error().text, c.want);
    }
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace torvane::platform::gtk
