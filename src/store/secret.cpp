/*
 * Encrypts strings for storage with libsodium's secretbox under one random key kept in a file in
 * the user's configuration folder. Protecting yields a marker followed by Base64 of nonce,
 * authentication tag and ciphertext; unprotecting checks and undoes those layers in reverse. Both
 * take their own copy of the key under the mutex, work outside the lock and then wipe the copy,
 * while the cached key stays in memory. Stored values depend on that file: if it is lost or
 * replaced, they no longer open.
 */
#include "store/secret.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "build_config.h"

namespace torvane::secret {

namespace {

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

constexpr const char* kKeyFile = "pin.key";

// Guards both variables below; holding it through a load also stops two threads from creating the
// key at once.
std::mutex g_mutex;
std::optional<std::string> g_dir;  // chosen folder, if any
std::optional<Key> g_key;          // the key once read

// A relative or empty XDG_CONFIG_HOME is ignored. With HOME=/home/u the base is then
// /home/u/.config, and without HOME it is .config under the working directory.
std::string default_dir() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : ".") / ".config";
  }
  return (base / build::kIdentifier).string();
}

std::string errno_text(const std::string& what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// Closes the descriptor on every return path. A copy would close it twice, so keep it in one
// place.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Checks the open descriptor, not the path, so the file inspected is the one read. The caller
// keeps ownership of `fd`. Mode 0644 leaves 044 under the 077 mask and is narrowed to 0600; mode
// 0600 leaves 0 and is untouched.
Result<Key> read_key(const std::string& path, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_text("cannot inspect", path));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail(fmt::format("key file {} is not a file of this user", path));
  }
  if (st.st_size != static_cast<off_t>(crypto_secretbox_KEYBYTES)) {
    return fail(fmt::format("key file {} has the wrong size", path));
  }
  // Keep the key readable by its owner only.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    return fail(errno_text("cannot restrict", path));
  }
  Key key{};
  std::size_t got = 0;
  // A read may return fewer bytes than asked, so it continues at `got`; an early end fails instead
  // of leaving a zero-filled tail in the key.
  while (got < key.size()) {
    const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errno_text("cannot read", path));
    got += static_cast<std::size_t>(n);
  }
  return key;
}

// O_EXCL makes this fail with EEXIST when the file exists, so an existing key is never
// overwritten. The mode is given at creation, leaving no moment when others could read it.
Result<Key> create_key(const std::string& path) {
  Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (file.fd < 0) return fail(errno_text("cannot create", path));
  Key key{};
  randombytes_buf(key.data(), key.size());
  std::size_t put = 0;
  while (put < key.size()) {
    const ssize_t n = ::write(file.fd, key.data() + put, key.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::unlink(path.c_str());
      return fail(errno_text("cannot write", path));
    }
    put += static_cast<std::size_t>(n);
  }
  // The key is handed out only after its bytes are flushed, so nothing is encrypted with a key
  // that failed to reach the disk.
  if (::fsync(file.fd) != 0) {
    ::unlink(path.c_str());
    return fail(errno_text("cannot write", path));
  }
  return key;
}

// The key, read or made on first use. Caller holds g_mutex.
Result<Key> load_key() {
  if (g_key) return *g_key;
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
  const std::string dir = g_dir.value_or(default_dir());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", dir, ec.message()));
  const std::string path = (std::filesystem::path(dir) / kKeyFile).string();

  // The second pass serves a lost race: open finds no file, create meets EEXIST, and the next open
  // reads the winner's key.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Fd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (file.fd >= 0) {
      auto key = read_key(path, file.fd);
      if (key) g_key = *key;
      return key;
    }
    // Only a missing file leads to creation; a permission error, for example, must not produce a
    // new key.
    if (errno != ENOENT) return fail(errno_text("cannot open", path));
    auto made = create_key(path);
    if (made) {
      g_key = *made;
      return made;
    }
    if (errno != EEXIST) return made;  // else another process made it first: read that one
  }
  return fail(fmt::format("cannot open {}", path));
}

}  // namespace

// Forgetting the cached key makes the next use load from the new folder. It is wiped first because
// reset() alone leaves the bytes in memory.
void set_key_dir(std::string dir) {
  std::lock_guard lock(g_mutex);
  g_dir = std::move(dir);
  if (g_key) sodium_memzero(g_key->data(), g_key->size());
  g_key.reset();
}

std::string key_dir() {
  std::lock_guard lock(g_mutex);
  return g_dir.value_or(default_dir());
}

// Tests the prefix only; a match does not mean the rest decodes or opens.
bool is_protected(std::string_view stored) { return stored.starts_with(kMarker); }

Result<std::string> protect(std::string_view plain) {
  Result<Key> key;
  {
    std::lock_guard lock(g_mutex);
    key = load_key();
  }
  if (!key) return tl::unexpected(key.error());

  // Five plain bytes need 24 + 16 + 5 = 45 bytes here, which become 60 Base64 characters.
  std::vector<unsigned char> sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                    plain.size());
  unsigned char* nonce = sealed.data();
  // A fresh nonce per call is required under a reused key; it also makes equal inputs give
  // different stored texts.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(sealed.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                        key->data());
  sodium_memzero(key->data(), key->size());

  std::string text(sodium_base64_ENCODED_LEN(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), sealed.data(), sealed.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a terminating NUL, which is dropped here: 61 becomes 60.
  text.resize(std::strlen(text.c_str()));
  return std::string(kMarker) + text;
}

Result<std::string> unprotect(std::string_view stored) {
  if (!is_protected(stored)) return fail("not a protected value");
  const std::string_view text = stored.substr(kMarker.size());
  // Base64 never decodes to more bytes than it has characters, so this size suffices.
  std::vector<unsigned char> sealed(text.size());
  std::size_t sealed_len = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder stops at a bad character without failing, hence the
  // comparison with the end of the text.
  if (sodium_init() < 0 ||
      sodium_base642bin(sealed.data(), sealed.size(), text.data(), text.size(), nullptr,
                        &sealed_len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail("protected value is not Base64");
  }
  // Keeps the unsigned subtractions below from wrapping. Exactly 40 bytes is valid and opens to an
  // empty string.
  if (sealed_len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return fail("protected value is too short");
  }
  Result<Key> key;
  {
    std::lock_guard lock(g_mutex);
    key = load_key();
  }
  if (!key) return tl::unexpected(key.error());
  const std::size_t box_len = sealed_len - crypto_secretbox_NONCEBYTES;
  std::string plain(box_len - crypto_secretbox_MACBYTES, '\0');
  const int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                            sealed.data() + crypto_secretbox_NONCEBYTES, box_len,
                                            sealed.data(), key->data());
  // Wiped before the result is tested, so the failure path clears the key too.
  sodium_memzero(key->data(), key->size());
  if (rc != 0) return fail("protected value does not open with this user's key");
  return plain;
}

}  // namespace torvane::secret
