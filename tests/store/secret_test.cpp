/*
 * Seals short texts with a key kept in a file and opens them again, checking the file's mode and
 * the refusal of foreign or altered values. The key folder is process-wide state: each set_key_dir
 * call, even with the same path, makes the next operation read the key file again.
 */
#include "store/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace torvane::secret {
namespace {

namespace fs = std::filesystem;

struct Secret : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("torvane-secret-" + std::to_string(::getpid()));
  void SetUp() override {
    fs::remove_all(dir);
    set_key_dir((dir / "config").string());
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path key_file() const { return dir / "config" / "pin.key"; }
};

TEST_F(Secret, RoundTripsWithAPrivateKeyFile) {
  auto sealed = protect("4821").value();
  EXPECT_TRUE(sealed.starts_with(kMarker));
  EXPECT_EQ(sealed.find("4821"), std::string::npos);
  EXPECT_NE(protect("4821").value(), sealed);  // a fresh nonce every time
  EXPECT_EQ(unprotect(sealed).value(), "4821");

  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::file_size(key_file()), 32u);

  // Read again from the file by a fresh start.
  set_key_dir((dir / "config").string());
  EXPECT_EQ(unprotect(sealed).value(), "4821");
}

TEST_F(Secret, RefusesWhatItDidNotSeal) {
  auto sealed = protect("4821").value();
  std::string tampered = sealed;
  // Swaps one character for a different one, whatever stood there, so the length and marker stay
  // intact and only the content is wrong.
  tampered[kMarker.size() + 40] = tampered[kMarker.size() + 40] == 'A' ? 'B' : 'A';
  const std::string cases[] = {"4821", std::string(kMarker) + "!!!", std::string(kMarker) + "AAAA",
                               tampered, sealed + "="};
  for (const auto& value : cases) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(unprotect(value));
  }
  // Another user's key does not open it.
  set_key_dir((dir / "other").string());
  EXPECT_FALSE(unprotect(sealed));
}

TEST_F(Secret, KeyFileIsKeptPrivateAndMustBeWhole) {
  ASSERT_TRUE(protect("1"));
  ::chmod(key_file().c_str(), 0644);
  // Loading the key again must narrow the widened mode from 0644 to 0600.
  set_key_dir((dir / "config").string());
  EXPECT_TRUE(protect("1"));
  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Five bytes instead of 32: protect must fail and not quietly make a new key, which would orphan
  // values already sealed.
  std::ofstream(key_file(), std::ios::trunc) << "short";
  set_key_dir((dir / "config").string());
  EXPECT_FALSE(protect("1"));
}

}  // namespace
}  // namespace torvane::secret
