// The updater service: fetches the release manifest over HTTPS, compares versions, downloads a
// package, verifies its minisign signature against the built-in public key and runs it. The
// signature's trusted comment names the release's version ("version:1.2.3").
//
// Manifest ("latest.json"):
//   {"version": "1.2.3", "notes": "...", "pub_date": "2025-06-01T08:30:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64 of the .minisig
//    file>"}}}
// The package is a self-contained installer program; it is run as `PACKAGE --passive` and exit
// status 0 means installed. It is downloaded into a folder of its own, kDownloadFolderPrefix
// followed by six random characters in the temporary folder, locked (flock) while in use.
//
// Failure texts are what the user reads after "Kiểm tra bản mới thất bại: " or "cài bản mới: ": a
// Vietnamese cause, then the updater's own detail in brackets where there is one.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_config.h"
#include "base/result.h"

namespace torvane::updater {

// Part of the text of a check that found no manifest on the server (HTTP 404); any other failure
// of a check is told as it is.
inline constexpr std::string_view kNoManifestPhrase = "Could not fetch a valid release JSON";
inline constexpr std::string_view kDownloadFolderPrefix = "tor-vane-update-";
// Why a build without an update key has no updater.
inline constexpr std::string_view kNoKeyText =
    "Bản này không có khoá cập nhật nên không kiểm tra được bản mới.";

// The most the updater takes of one answer, whether or not the server announces a length, and the
// longest a check or a download may take, redirects included.
struct Limits {
  std::uint64_t manifest_bytes = std::uint64_t{1} << 20;
  std::uint64_t package_bytes = std::uint64_t{2} << 30;
  std::chrono::milliseconds check_time = std::chrono::minutes(1);
  std::chrono::milliseconds download_time = std::chrono::minutes(30);
};

// A date-time with its own UTC offset, as the manifest wrote it.
struct ReleaseDate {
  std::int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
  int offset_seconds = 0;
};

struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::optional<ReleaseDate> date;
  std::string url;
  std::string signature;  // Base64 of a minisign signature file
};

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // without the "-"
  std::string build;  // without the "+"
};

// Called for every chunk received: its length and the announced total (none without a valid
// Content-Length).
using OnChunk = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;
using OnDone = std::function<void()>;

class Service {
 public:
  virtual ~Service() = default;
  // A newer release whose signature's trusted comment is proved by the key and names its version,
  // none, or the failure's text.
  virtual Result<std::optional<Update>> check() = 0;
  // Downloads, verifies and installs; the failure's text otherwise.
  virtual Result<void> download_and_install(const Update& update, const OnChunk& on_chunk,
                                            const OnDone& on_done) = 0;
};

using ServiceFactory = std::function<Result<std::unique_ptr<Service>>()>;

// major.minor.patch with optional -pre and +build parts (a leading "v" is accepted).
Result<Version> parse_version(std::string_view text);
std::string version_text(const Version& v);
// <0, 0, >0 by precedence (build parts are ignored; a pre-release sorts before its release).
int compare_versions(const Version& a, const Version& b);

// An RFC 3339 date-time ("2025-06-01T15:30:00.25+07:00", "...Z").
Result<ReleaseDate> parse_release_date(std::string_view text);

// "linux-" followed by the machine's architecture as uname names it.
std::string platform_target();

// The update the manifest offers over `current` for `target`, or none.
Result<std::optional<Update>> read_manifest(std::string_view json_text, const Version& current,
                                            std::string_view target);

// minisign public key: the Base64 text of the two-line key file. An empty text fails with
// kNoKeyText.
struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};
Result<PublicKey> read_public_key(std::string_view base64_file);

// Verifies `message` against a minisign signature file's text (both the signature and the
// trusted comment's global signature; "Ed" and prehashed "ED" signatures). A downloaded package is
// checked without holding it: a prehashed signature's hash is taken as the package arrives, a
// legacy one is checked over the file mapped into memory.
Result<void> verify_signature(const PublicKey& key, std::string_view message,
                              std::string_view signature_file);

// Whether the signature file (the manifest's Base64 text) is made by `key` and its trusted comment,
// proved by the key, names `version`. The package itself is checked once downloaded.
Result<void> check_release_signature(const PublicKey& key, std::string_view signature_base64,
                                     std::string_view version);

// Whether the signature file's trusted comment names `version`: one of its fields, separated by
// tabs or spaces, is "version:" followed by it ("timestamp:1 file:p.run version:1.2.3"). Only the
// text is read; verify_signature proves the comment.
Result<void> check_signed_version(std::string_view signature_file, std::string_view version);

// Whether the updater may fetch `url`: HTTPS, or plain HTTP to a loopback host (127.0.0.0/8, ::1,
// localhost). The failure names the address. Every redirect is held to the same rule, and one from
// an HTTPS address must stay on HTTPS.
Result<void> check_update_url(const std::string& url);

// The service over HTTPS with libcurl (proxy variables honoured). Fails when the configuration
// cannot give one: no endpoint, an endpoint check_update_url refuses, a bad public key, a bad
// running version. The package is installed only when its address passes check_update_url and
// its signature names the manifest's version. A manifest or package beyond `limits` is refused.
// The installer's standard output goes to this process's standard error.
Result<std::unique_ptr<Service>> make_http_service(const app_config::UpdaterConfig& config,
                                                   std::string_view current_version,
                                                   Limits limits = {});

// Removes the download folders in `dir` that an install left behind (a download killed with the
// process): ours by name and owner, last changed before `started` and not locked by an install
// still running. Answers how many were removed.
int remove_stale_downloads(const std::filesystem::path& dir,
                           std::chrono::system_clock::time_point started);

}  // namespace torvane::updater
