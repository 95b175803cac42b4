#include "app/update_service.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"

extern char** environ;

namespace torvane::updater {
namespace {

namespace fs = std::filesystem;

constexpr long kConnectTimeoutSecs = 30;
constexpr long kStallSecs = 60;  // less than one byte a second for this long ends a transfer
constexpr int kMaxRedirects = 5;
constexpr std::uint64_t kRedirectBodyLimit = 64 << 10;

auto logger() { return log::get("updater"); }

Error no_manifest(std::string_view detail) {
  return Error{fmt::format("{} from the server: {}", kNoManifestPhrase, detail)};
}

// A failure as the user reads it: the cause, then the detail in brackets when there is one.
tl::unexpected<Error> refuse(std::string_view cause, std::string_view detail = {}) {
  if (detail.empty()) return fail(std::string(cause));
  return fail(fmt::format("{} ({})", cause, detail));
}

constexpr std::string_view kBadManifest = "thông tin bản mới không hợp lệ";
constexpr std::string_view kBadSignature = "chữ ký của bản mới không đúng";
constexpr std::string_view kMalformedSignature = "chữ ký của bản mới không đúng dạng";

// ---------------------------------------------------------------- small readers

std::optional<std::uint64_t> read_uint(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

bool is_identifier_list(std::string_view text) {
  if (text.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text, const char* ignore) {
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), ignore, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

int two_digits(std::string_view s, size_t at) {
  if (at + 2 > s.size() || !std::isdigit(static_cast<unsigned char>(s[at])) ||
      !std::isdigit(static_cast<unsigned char>(s[at + 1]))) {
    return -1;
  }
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in(std::int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// ---------------------------------------------------------------- HTTP

// The scheme is "https", in any case.
bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https:";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "1 MiB", "2 GiB": a limit as the user reads it.
std::string size_text(std::uint64_t bytes) {
  constexpr std::pair<int, const char*> kUnits[] = {{30, "GiB"}, {20, "MiB"}, {10, "KiB"}};
  for (auto [shift, unit] : kUnits) {
    const std::uint64_t one = std::uint64_t{1} << shift;
    if (bytes >= one && bytes % one == 0) return fmt::format("{} {}", bytes >> shift, unit);
  }
  return fmt::format("{} bytes", bytes);
}

// "60 giây", "30 phút".
std::string duration_text(std::chrono::milliseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs >= 120 && secs % 60 == 0) return fmt::format("{} phút", secs / 60);
  if (secs >= 1 && d.count() % 1000 == 0) return fmt::format("{} giây", secs);
  return fmt::format("{} mili giây", d.count());
}

bool success_status(long code) { return code >= 200 && code < 300; }

bool tls_failure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

struct Transfer {
  CURL* handle = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  Transfer() {
    init_curl();
    handle = curl_easy_init();
  }
  ~Transfer() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // `url` has passed check_update_url. Redirects are followed by get(), one at a time.
  void setup(const std::string& url, const std::string& agent) {
    const char* protocols = is_https(url) ? "https" : "http,https";
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSecs);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kStallSecs);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, agent.c_str());
  }

  long status() const {
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  std::string failure(CURLcode code) const {
    return error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code));
  }
};

// Takes the body of a 2xx answer, at most `limit` bytes of it, counted here because the size
// limit of the HTTP client holds only when the server announces a length. A redirect's body is read
// and dropped (the client names the next address only once an answer has ended), at most
// kRedirectBodyLimit bytes of it; the body of any other answer is not needed and ends that answer
// at once.
struct Receiver {
  Transfer* transfer = nullptr;
  std::uint64_t limit = 0;
  std::function<bool(const char* data, size_t n)> keep;  // false: the bytes could not be kept
  std::uint64_t received = 0;                            // of this answer
  long status = 0;                                       // of the last answer
  bool timed_out = false;                                // the last answer ran out of time
  bool cut = false;
  bool over_limit = false;
  bool keep_failed = false;
};

bool redirect_status(long code) { return code >= 300 && code < 400; }

size_t receive(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Receiver*>(user);
  const size_t n = size * count;
  const long status = r->transfer->status();
  const bool redirect = redirect_status(status);
  if (!success_status(status) && !redirect) {
    r->cut = true;
    return 0;
  }
  if (n > (redirect ? kRedirectBodyLimit : r->limit) - r->received) {
    r->over_limit = true;
    return 0;
  }
  r->received += n;
  if (redirect) return n;
  if (!r->keep(data, n)) {
    r->keep_failed = true;
    return 0;
  }
  return n;
}

// Whether a redirect from a transfer that started at `first` may go to `next`.
Result<void> check_redirect(const std::string& first, const std::string& next) {
  if (auto allowed = check_update_url(next); !allowed) return allowed;
  if (is_https(first) && !is_https(next)) {
    return fail(fmt::format("the update address is not HTTPS: {}", next));
  }
  return {};
}

// One answer for `at` into `r`: none when it was the body, or the address it redirects to.
// `what` names the body ("gói cập nhật") in the texts of failures.
Result<std::optional<std::string>> get_once(Transfer& t, const std::string& at, Receiver& r,
                                            std::string_view what) {
  curl_easy_setopt(t.handle, CURLOPT_URL, at.c_str());
  t.error[0] = '\0';
  r.cut = false;
  r.received = 0;
  const CURLcode code = curl_easy_perform(t.handle);
  const long status = t.status();
  r.status = status;
  r.timed_out = code == CURLE_OPERATION_TIMEDOUT;
  if (r.keep_failed) return refuse(fmt::format("không ghi được {}", what));
  if (r.over_limit && redirect_status(status)) {
    return refuse(fmt::format("máy chủ chuyển hướng kèm một trang lớn hơn {}",
                              size_text(kRedirectBodyLimit)));
  }
  if (r.over_limit || code == CURLE_FILESIZE_EXCEEDED) {
    return refuse(fmt::format("{} lớn hơn {}", what, size_text(r.limit)));
  }
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && r.cut)) {
    if (r.timed_out) return refuse("máy chủ cập nhật không trả lời kịp", t.failure(code));
    if (tls_failure(code)) {
      return refuse("không lập được kết nối an toàn tới máy chủ cập nhật", t.failure(code));
    }
    return refuse(fmt::format("lỗi mạng khi tải {}", what), t.failure(code));
  }
  if (success_status(status)) return std::optional<std::string>();
  char* next = nullptr;
  if (!redirect_status(status) ||
      curl_easy_getinfo(t.handle, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || next == nullptr) {
    return refuse(fmt::format("máy chủ cập nhật trả lời lỗi HTTP {}", status));
  }
  return std::optional<std::string>(next);
}

// GETs `url` into `r`, following at most kMaxRedirects redirects, each to an address
// check_redirect allows, all within `budget`.
Result<void> get(Transfer& t, const std::string& url, Receiver& r, std::string_view what,
                 std::chrono::milliseconds budget) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + budget;
  auto too_slow = [&] {
    return refuse(fmt::format("{} không tải xong trong {}", what, duration_text(budget)));
  };
  curl_easy_setopt(t.handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.limit));
  curl_easy_setopt(t.handle, CURLOPT_WRITEFUNCTION, receive);
  curl_easy_setopt(t.handle, CURLOPT_WRITEDATA, &r);
  std::string at = url;
  for (int redirects = 0;; ++redirects) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return too_slow();
    curl_easy_setopt(t.handle, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    auto next = get_once(t, at, r, what);
    if (!next) {
      // A stall ends a transfer early; the deadline's end is told as such.
      if (r.timed_out && Clock::now() + std::chrono::milliseconds(100) >= deadline) {
        return too_slow();
      }
      return tl::unexpected(next.error());
    }
    if (!*next) return {};
    if (redirects == kMaxRedirects) {
      return refuse(fmt::format("máy chủ chuyển hướng quá {} lần", kMaxRedirects));
    }
    if (auto allowed = check_redirect(url, **next); !allowed) {
      return refuse("máy chủ chuyển hướng tới địa chỉ không được phép", allowed.error().text);
    }
    at = std::move(**next);
  }
}

constexpr std::string_view kManifestName = "thông tin bản mới";
constexpr std::string_view kPackageName = "gói cập nhật";

// The manifest's text; a manifest that is not there (HTTP 404) fails with kNoManifestPhrase.
Result<std::string> fetch_manifest(const std::string& url, const std::string& agent,
                                   std::uint64_t limit, std::chrono::milliseconds budget) {
  Transfer t;
  if (t.handle == nullptr) return refuse("không khởi động được trình tải", "curl_easy_init");
  t.setup(url, agent);
  std::string body;
  Receiver r{&t, limit, [&body](const char* data, size_t n) {
               body.append(data, n);
               return true;
             }};
  if (auto got = get(t, url, r, kManifestName, budget); !got) {
    if (r.status == 404) return tl::unexpected(no_manifest("HTTP status 404"));
    return tl::unexpected(got.error());
  }
  return body;
}

// Downloads `url` to `path`, handing every stored chunk to `on_chunk` and to `hash` when given.
Result<void> download_to(const std::string& url, const std::string& agent, const fs::path& path,
                         std::uint64_t limit, std::chrono::milliseconds budget,
                         const OnChunk& on_chunk, crypto_generichash_state* hash) {
  auto cannot_write = [&path] {
    return refuse("không ghi được gói cập nhật vào thư mục tạm",
                  fmt::format("cannot write {}", path.string()));
  };
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return cannot_write();
  Transfer t;
  if (t.handle == nullptr) {
    std::fclose(file);
    return refuse("không khởi động được trình tải", "curl_easy_init");
  }
  t.setup(url, agent);
  auto keep = [&](const char* data, size_t n) {
    if (std::fwrite(data, 1, n, file) != n) return false;
    if (hash != nullptr) {
      crypto_generichash_update(hash, reinterpret_cast<const unsigned char*>(data), n);
    }
    curl_off_t total = -1;
    curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    on_chunk(n, total >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total))
                           : std::nullopt);
    return true;
  };
  Receiver r{&t, limit, keep};
  auto got = get(t, url, r, kPackageName, budget);
  const bool closed = std::fclose(file) == 0;
  if (r.keep_failed || !closed) return cannot_write();
  return got;
}

// ---------------------------------------------------------------- minisign signatures

// The signature file's text from the manifest's Base64.
Result<std::string> decode_signature(std::string_view base64) {
  auto bytes = base64_decode(base64, " \r\n\t");
  if (!bytes) return refuse(kMalformedSignature, "the release's signature is not Base64");
  return std::string(bytes->begin(), bytes->end());
}

// A signature file's signature of the message, once its trusted comment is proved.
struct Signature {
  bool prehashed = false;  // of the message's BLAKE2b-512 hash rather than the message
  std::array<unsigned char, crypto_sign_BYTES> bytes{};
};

Result<Signature> read_signature(const PublicKey& key, std::string_view signature_file) {
  if (sodium_init() < 0) return refuse(kBadSignature, "cannot start the crypto library");
  auto lines = lines_of(signature_file);
  if (lines.size() < 4 || !lines[2].starts_with("trusted comment: ")) {
    return refuse(kMalformedSignature, "the signature file is malformed");
  }
  auto sig = base64_decode(lines[1], nullptr);
  if (!sig || sig->size() != 74 || (*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D')) {
    return refuse(kMalformedSignature, "the signature line is malformed");
  }
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2)) {
    return refuse("bản mới không được ký bằng khoá của ứng dụng",
                  "the package was signed with another key");
  }
  Signature out;
  out.prehashed = (*sig)[1] == 'D';
  std::copy(sig->begin() + 10, sig->end(), out.bytes.begin());
  auto global = base64_decode(lines[3], nullptr);
  if (!global || global->size() != crypto_sign_BYTES) {
    return refuse(kMalformedSignature, "the global signature is malformed");
  }
  std::string_view comment = lines[2].substr(17);
  std::vector<unsigned char> signed_part(out.bytes.begin(), out.bytes.end());
  signed_part.insert(signed_part.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_part.data(), signed_part.size(),
                                  key.key.data()) != 0) {
    return refuse(kBadSignature, "the signature's trusted comment does not verify");
  }
  return out;
}

Result<void> verify_signed(const PublicKey& key, const Signature& sig, const unsigned char* data,
                           size_t size) {
  if (crypto_sign_verify_detached(sig.bytes.data(), data, size, key.key.data()) != 0) {
    return refuse(kBadSignature, "the package's signature does not verify");
  }
  return {};
}

Result<void> verify_hashed(const PublicKey& key, const Signature& sig,
                           crypto_generichash_state& state) {
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, hash, sizeof hash);
  return verify_signed(key, sig, hash, sizeof hash);
}

Result<void> verify_message(const PublicKey& key, const Signature& sig, std::string_view message) {
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  if (!sig.prehashed) return verify_signed(key, sig, data, message.size());
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  crypto_generichash_update(&state, data, message.size());
  return verify_hashed(key, sig, state);
}

// A legacy signature covers the whole file in one call: the file is mapped, not read, so that
// its pages stay the file's and the memory they take can be given back at any time.
Result<void> verify_file(const PublicKey& key, const Signature& sig, const fs::path& path) {
  auto cannot_read = [&path] {
    return refuse("không đọc lại được gói cập nhật", fmt::format("cannot read {}", path.string()));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return cannot_read();
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return cannot_read();
  }
  const auto size = static_cast<size_t>(info.st_size);
  if (size == 0) {
    ::close(fd);
    return verify_message(key, sig, {});
  }
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return cannot_read();
  ::madvise(mapped, size, MADV_SEQUENTIAL);
  auto verified = verify_message(key, sig, {static_cast<const char*>(mapped), size});
  ::munmap(mapped, size);
  return verified;
}

// Runs the installer and waits for it. What it writes to its standard output goes to our standard
// error: our standard output may be an answer stream that others read.
Result<void> run_installer(const fs::path& package) {
  constexpr std::string_view kCannotStart = "không chạy được trình cài đặt";
  if (::chmod(package.c_str(), 0700) != 0) {
    return refuse(kCannotStart, "cannot make the package executable");
  }
  std::string program = package.string();
  std::string mode = "--passive";
  char* argv[] = {program.data(), mode.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return refuse(kCannotStart, std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return refuse("mất dấu trình cài đặt", std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) {
    return refuse("trình cài đặt báo lỗi",
                  fmt::format("the installer ended with status {}", WEXITSTATUS(status)));
  }
  return refuse("trình cài đặt bị dừng giữa chừng", "the installer was stopped by a signal");
}

// A download folder of our own, locked while it lives and removed with everything in it when it
// goes: remove_stale_downloads leaves a locked folder alone.
class DownloadFolder {
 public:
  static Result<std::unique_ptr<DownloadFolder>> make() {
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return refuse("không tạo được thư mục tải bản mới", ec.message());
    std::string pattern = (tmp / (std::string(kDownloadFolderPrefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return refuse("không tạo được thư mục tải bản mới", std::strerror(errno));
    }
    auto folder = std::unique_ptr<DownloadFolder>(new DownloadFolder(pattern));
    if (folder->m_lock < 0 || ::flock(folder->m_lock, LOCK_EX) != 0) {
      return refuse("không tạo được thư mục tải bản mới", std::strerror(errno));
    }
    return folder;
  }
  ~DownloadFolder() {
    std::error_code ignore;
    fs::remove_all(m_dir, ignore);
    if (m_lock >= 0) ::close(m_lock);
  }
  DownloadFolder(const DownloadFolder&) = delete;
  DownloadFolder& operator=(const DownloadFolder&) = delete;
  const fs::path& dir() const { return m_dir; }

 private:
  explicit DownloadFolder(fs::path dir)
      : m_dir(std::move(dir)), m_lock(::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  fs::path m_dir;
  int m_lock;
};

class HttpService final : public Service {
 public:
  HttpService(std::string endpoint, PublicKey key, Version current, Limits limits)
      : m_endpoint(std::move(endpoint)),
        m_key(key),
        m_current(std::move(current)),
        m_limits(limits),
        m_agent("tor-vane-updater/" + version_text(m_current)) {}

  Result<std::optional<Update>> check() override {
    auto body = fetch_manifest(m_endpoint, m_agent, m_limits.manifest_bytes, m_limits.check_time);
    if (!body) return tl::unexpected(body.error());
    auto found = read_manifest(*body, m_current, platform_target());
    if (!found || !*found) return found;
    // Nothing is offered that the key has not named.
    if (auto proved = check_release_signature(m_key, (*found)->signature, (*found)->version);
        !proved) {
      return tl::unexpected(proved.error());
    }
    return found;
  }

  Result<void> download_and_install(const Update& update, const OnChunk& on_chunk,
                                    const OnDone& on_done) override {
    auto signature = decode_signature(update.signature);
    if (!signature) return tl::unexpected(signature.error());
    if (auto named = check_signed_version(*signature, update.version); !named) return named;
    auto sig = read_signature(m_key, *signature);
    if (!sig) return tl::unexpected(sig.error());
    if (auto allowed = check_update_url(update.url); !allowed) {
      return refuse("địa chỉ tải bản mới không được phép", allowed.error().text);
    }
    auto folder = DownloadFolder::make();
    if (!folder) return tl::unexpected(folder.error());
    const fs::path package = (*folder)->dir() / "package";
    crypto_generichash_state hash;
    crypto_generichash_init(&hash, nullptr, 0, crypto_generichash_BYTES_MAX);
    auto got = download_to(update.url, m_agent, package, m_limits.package_bytes,
                           m_limits.download_time, on_chunk, sig->prehashed ? &hash : nullptr);
    if (on_done) on_done();
    if (!got) return got;
    auto verified =
        sig->prehashed ? verify_hashed(m_key, *sig, hash) : verify_file(m_key, *sig, package);
    if (!verified) return verified;
    logger()->info("update {} verified; running its installer", update.version);
    return run_installer(package);
  }

 private:
  std::string m_endpoint;
  PublicKey m_key;
  Version m_current;
  Limits m_limits;
  std::string m_agent;
};

}  // namespace

// ---------------------------------------------------------------- versions and dates

Result<Version> parse_version(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  Version v;
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    v.build = std::string(s.substr(plus + 1));
    if (!is_identifier_list(v.build)) return fail(fmt::format("invalid version {}", text));
    s = s.substr(0, plus);
  }
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(s.substr(dash + 1));
    if (!is_identifier_list(v.pre)) return fail(fmt::format("invalid version {}", text));
    s = s.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = s.find('.');
    if ((i < 2) != (dot != std::string_view::npos))
      return fail(fmt::format("invalid version {}", text));
    auto n = read_uint(s.substr(0, dot));
    if (!n) return fail(fmt::format("invalid version {}", text));
    *parts[i] = *n;
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  }
  return v;
}

std::string version_text(const Version& v) {
  std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  if (!v.pre.empty()) out += "-" + v.pre;
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

int compare_versions(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.pre.empty() || b.pre.empty())
    return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  // Dot-separated identifiers: numbers by value and below words, words by bytes; fewer first.
  std::string_view x = a.pre, y = b.pre;
  while (true) {
    if (x.empty() || y.empty()) return x.empty() == y.empty() ? 0 : (x.empty() ? -1 : 1);
    std::string_view px = x.substr(0, x.find('.')), py = y.substr(0, y.find('.'));
    auto nx = read_uint(px), ny = read_uint(py);
    if (nx && ny && *nx != *ny) return *nx < *ny ? -1 : 1;
    if (nx.has_value() != ny.has_value()) return nx ? -1 : 1;
    if (!nx && px != py) return px < py ? -1 : 1;
    x = px.size() < x.size() ? x.substr(px.size() + 1) : std::string_view();
    y = py.size() < y.size() ? y.substr(py.size() + 1) : std::string_view();
  }
}

Result<ReleaseDate> parse_release_date(std::string_view s) {
  auto bad = [&] { return fail(fmt::format("invalid date-time {}", s)); };
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':') {
    return bad();
  }
  ReleaseDate d;
  auto year = read_uint(s.substr(0, 4));
  if (!year && s.substr(0, 4) != "0000") return bad();
  d.year = year ? static_cast<std::int64_t>(*year) : 0;
  d.month = two_digits(s, 5);
  d.day = two_digits(s, 8);
  d.hour = two_digits(s, 11);
  d.minute = two_digits(s, 14);
  d.second = two_digits(s, 17);
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in(d.year, d.month) || d.hour < 0 ||
      d.hour > 23 || d.minute < 0 || d.minute > 59 || d.second < 0 || d.second > 60) {
    return bad();
  }
  size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    size_t start = ++at;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) ++at;
    if (at == start) return bad();
    std::string digits(s.substr(start, std::min<size_t>(at - start, 9)));
    digits.resize(9, '0');
    d.nanos = static_cast<std::uint32_t>(std::stoul(digits));
  }
  std::string_view zone = s.substr(at);
  if (zone == "Z" || zone == "z") return d;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return bad();
  int h = two_digits(zone, 1), m = two_digits(zone, 4);
  if (h < 0 || h > 23 || m < 0 || m > 59) return bad();
  d.offset_seconds = (zone[0] == '-' ? -1 : 1) * (h * 3600 + m * 60);
  return d;
}

std::string platform_target() {
  utsname u{};
  if (::uname(&u) != 0) return "linux-unknown";
  return std::string("linux-") + u.machine;
}

Result<std::optional<Update>> read_manifest(std::string_view json_text, const Version& current,
                                            std::string_view target) {
  auto doc = json::parse(json_text);
  if (!doc) return refuse(kBadManifest, doc.error().text);
  if (!doc->is_object()) return refuse(kBadManifest, "the manifest is not an object");
  auto text_at = [](const json::Value& obj, const char* key) -> std::optional<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version_field = text_at(*doc, "version");
  if (!version_field) return refuse(kBadManifest, "no version");
  auto version = parse_version(*version_field);
  if (!version) return refuse(kBadManifest, version.error().text);
  if (compare_versions(*version, current) <= 0) return std::optional<Update>();

  Update update;
  update.version = *version_field;
  if (auto it = doc->find("notes"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) return refuse(kBadManifest, "notes is not a text");
    update.notes = it->get<std::string>();
  }
  if (auto it = doc->find("pub_date"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) return refuse(kBadManifest, "pub_date is not a text");
    auto date = parse_release_date(it->get<std::string>());
    if (!date) return refuse(kBadManifest, date.error().text);
    update.date = *date;
  }
  auto platforms = doc->find("platforms");
  if (platforms == doc->end() || !platforms->is_object()) {
    return refuse(kBadManifest, "no platforms");
  }
  auto entry = platforms->find(std::string(target));
  if (entry == platforms->end() || !entry->is_object()) {
    return refuse("thông tin bản mới không có gói cho máy này",
                  fmt::format("no package for {}", target));
  }
  auto url = text_at(*entry, "url");
  auto signature = text_at(*entry, "signature");
  if (!url || !signature) {
    return refuse(kBadManifest, fmt::format("the {} package has no url or signature", target));
  }
  update.url = *url;
  update.signature = *signature;
  return std::optional<Update>(std::move(update));
}

// ---------------------------------------------------------------- minisign

Result<PublicKey> read_public_key(std::string_view base64_file) {
  if (sodium_init() < 0) return fail("updater: cannot start the crypto library");
  if (base64_file.empty()) return fail(std::string(kNoKeyText));
  auto file = base64_decode(base64_file, " \r\n\t");
  if (!file) return fail("updater: the public key is not Base64");
  auto lines =
      lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  if (lines.size() < 2) return fail("updater: the public key file has no key line");
  auto key = base64_decode(lines[1], nullptr);
  if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd') {
    return fail("updater: the public key line is not an Ed25519 minisign key");
  }
  PublicKey pk;
  std::copy(key->begin() + 2, key->begin() + 10, pk.key_id.begin());
  std::copy(key->begin() + 10, key->end(), pk.key.begin());
  return pk;
}

Result<void> verify_signature(const PublicKey& key, std::string_view message,
                              std::string_view signature_file) {
  auto sig = read_signature(key, signature_file);
  if (!sig) return tl::unexpected(sig.error());
  return verify_message(key, *sig, message);
}

Result<void> check_signed_version(std::string_view signature_file, std::string_view version) {
  auto lines = lines_of(signature_file);
  const std::string_view prefix = "trusted comment: ";
  const std::string wanted = fmt::format("version:{}", version);
  if (lines.size() >= 3 && lines[2].starts_with(prefix)) {
    std::string_view rest = lines[2].substr(prefix.size());
    while (!rest.empty()) {
      const size_t end = rest.find_first_of(" \t");
      if (rest.substr(0, end) == wanted) return {};
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  return refuse(fmt::format("chữ ký của bản mới không xác nhận phiên bản {}", version));
}

Result<void> check_release_signature(const PublicKey& key, std::string_view signature_base64,
                                     std::string_view version) {
  auto signature = decode_signature(signature_base64);
  if (!signature) return tl::unexpected(signature.error());
  if (auto proved = read_signature(key, *signature); !proved) {
    return tl::unexpected(proved.error());
  }
  return check_signed_version(*signature, version);
}

Result<void> check_update_url(const std::string& url) {
  auto refused = [&] { return fail(fmt::format("the update address is not HTTPS: {}", url)); };
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return refused();
  }
  auto part = [&](CURLUPart which) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(parsed.get(), which, &text, 0) == CURLUE_OK && text != nullptr) out = text;
    curl_free(text);
    return out;
  };
  std::string scheme = part(CURLUPART_SCHEME);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https") return {};
  if (scheme != "http") return refused();
  const std::string host = part(CURLUPART_HOST);
  const bool loopback = host == "localhost" || host == "[::1]" || host.starts_with("127.");
  if (!loopback) return refused();
  // A name that only starts like an address ("127.evil.example") is no loopback host.
  in_addr v4{};
  if (host.starts_with("127.") && ::inet_pton(AF_INET, host.c_str(), &v4) != 1) return refused();
  return {};
}

Result<std::unique_ptr<Service>> make_http_service(const app_config::UpdaterConfig& config,
                                                   std::string_view current_version,
                                                   Limits limits) {
  if (config.endpoints.size() != 1 || config.endpoints[0].empty()) {
    return fail("updater: exactly one release manifest address must be configured");
  }
  if (auto allowed = check_update_url(config.endpoints[0]); !allowed) {
    return fail("updater: " + allowed.error().text);
  }
  auto current = parse_version(current_version);
  if (!current) return fail("updater: " + current.error().text);
  auto key = read_public_key(config.pubkey);
  if (!key) return tl::unexpected(key.error());
  return std::unique_ptr<Service>(
      std::make_unique<HttpService>(config.endpoints[0], *key, std::move(*current), limits));
}

int remove_stale_downloads(const fs::path& dir, std::chrono::system_clock::time_point started) {
  const auto started_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count();
  int removed = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const fs::path path = it->path();
    if (!path.filename().string().starts_with(kDownloadFolderPrefix)) continue;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
      continue;
    }
    const auto changed_ns =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    if (changed_ns >= started_ns) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code gone;
      fs::remove_all(path, gone);
      if (gone) {
        logger()->warn("remove {}: {}", path.string(), gone.message());
      } else {
        ++removed;
      }
    }
    ::close(fd);
  }
  return removed;
}

}  // namespace torvane::updater
