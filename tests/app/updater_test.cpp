#include "app/updater.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/file.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/app_config.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/headless/test_app.h"

namespace torvane {
namespace {

using platform::headless::HeadlessApp;
using updater::ReleaseDate;
using updater::Update;

// ---------------------------------------------------------------- a fake service

struct FakeService final : updater::Service {
  Result<std::optional<Update>> found;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> chunks;
  Result<void> install_result;
  int installs = 0;

  Result<std::optional<Update>> check() override { return found; }
  Result<void> download_and_install(const Update&, const updater::OnChunk& on_chunk,
                                    const updater::OnDone& on_done) override {
    ++installs;
    for (auto [n, total] : chunks) on_chunk(n, total);
    on_done();
    return install_result;
  }
};

// A factory handing out services that share the fake's settings.
struct Fake {
  Result<std::optional<Update>> found = std::optional<Update>();
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> chunks;
  Result<void> install_result = {};
  std::optional<std::string> build_error;
  int installs = 0;

  updater::ServiceFactory factory() {
    return [this]() -> Result<std::unique_ptr<updater::Service>> {
      if (build_error) return fail(*build_error);
      auto s = std::make_unique<FakeService>();
      s->found = found;
      s->chunks = chunks;
      s->install_result = install_result;
      ++installs;
      return std::unique_ptr<updater::Service>(std::move(s));
    };
  }
};

Update release(std::string version) {
  Update u;
  u.version = std::move(version);
  u.url = "https://example.invalid/p";
  u.signature = "c2ln";
  return u;
}

TEST(Updater, CheckFailuresReachTheUserAsTheseTexts) {
  const std::string no_manifest(updater::kNoManifestText);
  ASSERT_EQ(no_manifest.size(), 110u);
  struct Case {
    const char* name;
    std::optional<std::string> build_error;
    std::string check_error;
    std::string expected;
  } cases[] = {
      {"phrase in the middle", std::nullopt,
       "error: Could not fetch a valid release JSON from the remote", no_manifest},
      {"phrase in other case", std::nullopt, "could not fetch a valid release json",
       "Kiểm tra bản mới thất bại: could not fetch a valid release json"},
      {"other failure", std::nullopt, "download failed: timeout",
       "Kiểm tra bản mới thất bại: download failed: timeout"},
      {"updater not built", "updater: exactly one release manifest address must be configured", "",
       "updater: exactly one release manifest address must be configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake fake;
    fake.build_error = c.build_error;
    fake.found = fail(c.check_error);
    HeadlessApp h;
    auto checked = updater::check_update(h.app, fake.factory(), "0.5.1");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text, c.expected);
    auto installed = updater::install_update(h.app, fake.factory());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text, c.expected);
    EXPECT_TRUE(h.shell.events().empty());
  }

  // A build without an update key says so in the user's language, with nothing in front.
  HeadlessApp h;
  const updater::ServiceFactory keyless = [] {
    return updater::make_http_service({{"https://updates.example/latest.json"}, "", "passive"},
                                      "0.5.1");
  };
  const std::string no_key = "Bản này không có khoá cập nhật nên không kiểm tra được bản mới.";
  auto checked = updater::check_update(h.app, keyless, "0.5.1");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text, no_key);
  auto installed = updater::install_update(h.app, keyless);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text, no_key);
}

TEST(Updater, CheckAnswersNullOrTheReleaseAndAnnouncesIt) {
  Fake fake;
  HeadlessApp h;
  auto none = updater::check_update(h.app, fake.factory(), "0.5.1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(h.shell.events().empty());
  auto no_install = updater::install_update(h.app, fake.factory());
  ASSERT_FALSE(no_install);
  EXPECT_EQ(no_install.error().text, "Không có bản mới");

  Update u = release("0.6.0");
  fake.found = std::optional<Update>(u);
  auto found = updater::check_update(h.app, fake.factory(), "0.5.1");
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->version, "0.6.0");
  EXPECT_EQ((*found)->current, "0.5.1");
  EXPECT_FALSE((*found)->notes.has_value());
  EXPECT_FALSE((*found)->date.has_value());
  auto events = h.shell.events_named("update-available");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload_json,
            R"({"version":"0.6.0","current":"0.5.1","notes":null,"date":null})");
}

TEST(Updater, ReleaseDatesKeepTheirOwnOffset) {
  struct Case {
    ReleaseDate date;
    const char* text;
  } cases[] = {
      {{2025, 6, 1, 8, 30, 0, 0, 0}, "2025-06-01 8:30:00.0 +00:00:00"},
      {{2025, 6, 1, 15, 30, 0, 250'000'000, 7 * 3600}, "2025-06-01 15:30:00.25 +07:00:00"},
      {{2024, 12, 31, 23, 59, 59, 1, -(3 * 3600 + 30 * 60)},
       "2024-12-31 23:59:59.000000001 -03:30:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(updater::format_release_date(c.date), c.text);

  auto parsed = updater::parse_release_date("2025-06-01T15:30:00.25+07:00");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(updater::format_release_date(*parsed), "2025-06-01 15:30:00.25 +07:00:00");
  for (const char* bad : {"2025-02-30T00:00:00Z", "2025-06-01T24:00:00Z", "2025-06-01", "yesterday",
                          "2025-06-01T08:30:00+0700"}) {
    EXPECT_FALSE(updater::parse_release_date(bad)) << bad;
  }
}

TEST(Updater, InstallCountsBytesPerCallAndRestarts) {
  Fake fake;
  fake.found = std::optional<Update>(release("1.0.0"));
  fake.chunks = {{100, std::nullopt}, {50, std::nullopt}};
  HeadlessApp h;
  ASSERT_TRUE(updater::install_update(h.app, fake.factory()));
  EXPECT_TRUE(h.shell.restart_requested);
  ASSERT_TRUE(updater::install_update(h.app, fake.factory()));
  std::vector<std::string> progress;
  for (const auto& e : h.shell.events_named("update-progress")) progress.push_back(e.payload_json);
  const std::vector<std::string> expected = {
      R"({"downloaded":100,"total":null})", R"({"downloaded":150,"total":null})",
      R"({"downloaded":100,"total":null})", R"({"downloaded":150,"total":null})"};
  EXPECT_EQ(progress, expected);
  EXPECT_TRUE(h.shell.events_named("update-available").empty());

  Fake broken;
  broken.found = std::optional<Update>(release("1.0.0"));
  broken.chunks = {{10, 40}};
  broken.install_result = fail("the package's signature does not verify");
  HeadlessApp h2;
  auto r = updater::install_update(h2.app, broken.factory());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "cài bản mới: the package's signature does not verify");
  EXPECT_FALSE(h2.shell.restart_requested);
  ASSERT_EQ(h2.shell.events_named("update-progress").size(), 1u);
  EXPECT_EQ(h2.shell.events_named("update-progress")[0].payload_json,
            R"({"downloaded":10,"total":40})");
}

TEST(Updater, ProgressIsToldAFewTimesASecondEndingAtTheWholeSize) {
  Fake fake;
  fake.found = std::optional<Update>(release("1.0.0"));
  fake.chunks.assign(5000, {1000, 5'000'000});
  HeadlessApp h;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(updater::install_update(h.app, fake.factory()));
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
  auto events = h.shell.events_named("update-progress");
  ASSERT_GE(events.size(), 2u);
  EXPECT_LE(events.size(), 2 + static_cast<size_t>(seconds.count() * 4));
  EXPECT_EQ(events.front().payload_json, R"({"downloaded":1000,"total":5000000})");
  EXPECT_EQ(events.back().payload_json, R"({"downloaded":5000000,"total":5000000})");
}

TEST(Updater, BackgroundCheckWaitsThenRepeatsDaily) {
  Fake fake;
  fake.found = std::optional<Update>(release("2.0.0"));
  HeadlessApp h;
  std::vector<long> sleeps;
  struct Stop {};
  try {
    updater::update_check_task(h.app, fake.factory(), "0.5.1", [&](std::chrono::seconds s) {
      sleeps.push_back(static_cast<long>(s.count()));
      if (sleeps.size() == 3) throw Stop{};
    });
  } catch (const Stop&) {
  }
  EXPECT_EQ(sleeps, (std::vector<long>{20, 86400, 86400}));
  EXPECT_EQ(h.shell.events_named("update-available").size(), 2u);  // announced at every check

  // A build that cannot make an updater says so once, quietly, and checks no more.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  sink->set_pattern("%l %v");
  auto logger = log::get("updater");
  logger->sinks().push_back(sink);
  fake.build_error = std::string(updater::kNoKeyText);
  sleeps.clear();
  updater::update_check_task(h.app, fake.factory(), "0.5.1", [&](std::chrono::seconds s) {
    sleeps.push_back(static_cast<long>(s.count()));
    if (sleeps.size() == 3) throw Stop{};
  });
  logger->sinks().pop_back();
  EXPECT_EQ(sleeps, (std::vector<long>{20}));
  EXPECT_EQ(sink->last_formatted(),
            (std::vector<std::string>{"info no update checks: " + std::string(updater::kNoKeyText) +
                                      "\n"}));
}

// ---------------------------------------------------------------- versions and manifests

TEST(Updater, VersionsCompareByPrecedence) {
  const char* ordered[] = {"0.5.1-alpha",  "0.5.1-alpha.1", "0.5.1-alpha.beta",
                           "0.5.1-beta.2", "0.5.1-beta.11", "0.5.1-rc.1",
                           "0.5.1",        "0.5.2",         "0.10.0",
                           "1.0.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = updater::parse_version(ordered[i]).value();
    auto b = updater::parse_version(ordered[i + 1]).value();
    EXPECT_LT(updater::compare_versions(a, b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(updater::compare_versions(b, a), 0);
  }
  EXPECT_EQ(updater::compare_versions(updater::parse_version("v1.2.3+build.5").value(),
                                      updater::parse_version("1.2.3").value()),
            0);
  EXPECT_EQ(updater::version_text(updater::parse_version("1.2.3-rc.1+b7").value()),
            "1.2.3-rc.1+b7");
  for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.x", "", "1.2.3-", "1..3"}) {
    EXPECT_FALSE(updater::parse_version(bad)) << bad;
  }
}

TEST(Updater, ManifestGivesTheNewerReleaseForThisMachine) {
  auto current = updater::parse_version("0.5.1").value();
  const std::string good =
      R"({"version":"0.6.0","notes":"Sửa lỗi","pub_date":"2025-06-01T08:30:00Z",
      "platforms":{"linux-x86_64":{"url":"https://h/p","signature":"c2ln"}}})";
  auto u = updater::read_manifest(good, current, "linux-x86_64");
  ASSERT_TRUE(u && u->has_value());
  EXPECT_EQ((*u)->notes, "Sửa lỗi");
  EXPECT_EQ((*u)->url, "https://h/p");
  EXPECT_EQ(updater::format_release_date(*(*u)->date), "2025-06-01 8:30:00.0 +00:00:00");

  auto same =
      updater::read_manifest(R"({"version":"0.5.1","platforms":{}})", current, "linux-x86_64");
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->has_value());

  for (const char* bad : {"not json", "[]", R"({"version":"x"})", R"({"version":"0.6.0"})",
                          R"({"version":"0.6.0","platforms":{"linux-arm":{}}})",
                          R"({"version":"0.6.0","pub_date":"soon","platforms":{}})"}) {
    auto r = updater::read_manifest(bad, current, "linux-x86_64");
    ASSERT_FALSE(r) << bad;
    // A manifest that is there but unusable is a failure, not "nothing published".
    EXPECT_TRUE(r.error().text.starts_with("thông tin bản mới không")) << r.error().text;
    EXPECT_EQ(r.error().text.find(updater::kNoManifestPhrase), std::string::npos);
  }
}

// ---------------------------------------------------------------- minisign

std::string b64(const unsigned char* data, size_t n) {
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}
std::string b64(const std::string& s) {
  return b64(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// A key pair in minisign's file forms, and signatures made with it.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  unsigned char id[8] = {1, 2, 3, 4, 5, 6, 7, 8};

  Signer() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }

  std::string public_file_b64() const {
    std::string key = "Ed" + std::string(reinterpret_cast<const char*>(id), 8) +
                      std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return b64("untrusted comment: minisign public key\n" + b64(key) + "\n");
  }

  std::string sign(const std::string& message, bool prehash,
                   const std::string& comment = "timestamp:1 file:package") const {
    unsigned char sig[crypto_sign_BYTES];
    if (prehash) {
      unsigned char hash[crypto_generichash_BYTES_MAX];
      crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), nullptr, 0);
      crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk);
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size(), sk);
    }
    std::string line = std::string(prehash ? "ED" : "Ed") +
                       std::string(reinterpret_cast<const char*>(id), 8) +
                       std::string(reinterpret_cast<const char*>(sig), sizeof sig);
    std::string global_msg = std::string(reinterpret_cast<const char*>(sig), sizeof sig) + comment;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()),
                         global_msg.size(), sk);
    return "untrusted comment: signature\n" + b64(line) + "\ntrusted comment: " + comment + "\n" +
           b64(global, sizeof global) + "\n";
  }
};

TEST(Updater, SignaturesVerifyOnlyForTheSignedPackage) {
  Signer signer;
  auto key = updater::read_public_key(signer.public_file_b64());
  ASSERT_TRUE(key) << key.error().text;
  const std::string package = "#!/bin/sh\nexit 0\n";
  for (bool prehash : {false, true}) {
    SCOPED_TRACE(prehash ? "prehashed" : "legacy");
    std::string sig = signer.sign(package, prehash);
    EXPECT_TRUE(updater::verify_signature(*key, package, sig));
    EXPECT_FALSE(updater::verify_signature(*key, package + " ", sig));
    // A changed trusted comment breaks the global signature.
    std::string forged = sig;
    forged.replace(forged.find("file:package"), 12, "file:another");
    EXPECT_FALSE(updater::verify_signature(*key, package, forged));
  }
  Signer other;
  EXPECT_FALSE(updater::verify_signature(*key, package, other.sign(package, true)));
  EXPECT_FALSE(updater::read_public_key(""));
  EXPECT_FALSE(updater::read_public_key("bm90IGEga2V5"));
}

TEST(Updater, TheSignedCommentMustNameTheVersion) {
  Signer signer;
  const std::pair<std::string, bool> comments[] = {
      {"timestamp:1 file:package version:1.2.3", true},
      {"version:1.2.3\tfile:package", true},
      {"timestamp:1 file:package", false},
      {"timestamp:1 file:package version:1.2.2", false},
      {"timestamp:1 file:package version:1.2.30", false},
      {"timestamp:1 file:torvane-1.2.3.run", false},
      {"timestamp:1 xversion:1.2.3", false},
  };
  for (const auto& [comment, named] : comments) {
    SCOPED_TRACE(comment);
    auto checked = updater::check_signed_version(signer.sign("p", true, comment), "1.2.3");
    EXPECT_EQ(checked.has_value(), named);
    if (!named) {
      EXPECT_EQ(checked.error().text, "chữ ký của bản mới không xác nhận phiên bản 1.2.3");
    }
  }
  EXPECT_FALSE(updater::check_signed_version("version:1.2.3", "1.2.3"));
}

TEST(Updater, OnlyHttpsOrThisMachine) {
  const std::pair<const char*, bool> urls[] = {
      {"https://updates.example/latest.json", true},
      {"HTTPS://updates.example/latest.json", true},
      {"http://127.0.0.1:8080/latest.json", true},
      {"http://127.1.2.3/p", true},
      {"http://localhost/p", true},
      {"http://[::1]:9/p", true},
      {"http://updates.example/latest.json", false},
      {"http://127.0.0.1.evil.example/p", false},
      {"http://127.evil.example/p", false},
      {"http://127.0.0.1@evil.example/p", false},
      {"http://[::2]/p", false},
      {"ftp://127.0.0.1/p", false},
      {"file:///tmp/p", false},
      {"not a url", false},
  };
  for (const auto& [url, allowed] : urls) {
    SCOPED_TRACE(url);
    auto checked = updater::check_update_url(url);
    EXPECT_EQ(checked.has_value(), allowed);
    if (!allowed) {
      EXPECT_EQ(checked.error().text, std::string("the update address is not HTTPS: ") + url);
    }
  }
  Signer signer;
  auto plain = updater::make_http_service(
      {{"http://updates.example/latest.json"}, signer.public_file_b64(), "passive"}, "0.5.1");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text,
            "updater: the update address is not HTTPS: http://updates.example/latest.json");
}

// ---------------------------------------------------------------- over HTTP

// Serves canned responses on 127.0.0.1, one connection at a time.
class TinyServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    // Without a length the body is sent in chunks, `repeat` times over.
    bool length = true;
    int repeat = 1;
    std::string location;
    // With a length: the body a byte at a time, this long before each byte.
    std::chrono::milliseconds drip{0};
  };
  TinyServer() {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    ::listen(m_fd, 4);
    m_thread = std::thread([this] { serve(); });
  }
  ~TinyServer() {
    m_stop = true;
    ::shutdown(m_fd, SHUT_RDWR);
    ::close(m_fd);
    m_thread.join();
  }
  void set(const std::string& path, Reply reply) {
    std::lock_guard lock(m_mu);
    m_routes[path] = std::move(reply);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
  }
  int port() const { return m_port; }
  // Body bytes the last answer sent before it ended or the client went away.
  std::uint64_t sent() const { return m_sent; }

 private:
  static bool send_all(int c, const std::string& data) {
    return ::send(c, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  void answer(int c, const Reply& r) {
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
    if (!r.location.empty()) head += "Location: " + r.location + "\r\n";
    head += r.length ? "Content-Length: " + std::to_string(r.body.size()) + "\r\n"
                     : std::string("Transfer-Encoding: chunked\r\n");
    if (r.length && r.drip.count() > 0) {
      if (!send_all(c, head + "\r\n")) return;
      for (char byte : r.body) {
        for (auto waited = std::chrono::milliseconds(0); waited < r.drip;
             waited += std::chrono::milliseconds(20)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          char peek = 0;
          if (m_stop || ::recv(c, &peek, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return;  // gone
        }
        if (!send_all(c, std::string(1, byte))) return;
        ++m_sent;
      }
      return;
    }
    if (r.length) {
      if (send_all(c, head + "\r\n" + r.body)) m_sent = r.body.size();
      return;
    }
    if (!send_all(c, head + "\r\n")) return;
    std::ostringstream size;
    size << std::hex << r.body.size();
    const std::string chunk = size.str() + "\r\n" + r.body + "\r\n";
    for (int i = 0; i < r.repeat && !r.body.empty(); ++i) {
      if (!send_all(c, chunk)) return;
      m_sent += r.body.size();
    }
    send_all(c, "0\r\n\r\n");
  }
  void serve() {
    while (true) {
      int c = ::accept(m_fd, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[2048];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      const size_t sp = request.find(' ');
      std::string path =
          sp == std::string::npos ? "" : request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
      Reply r{404, "not found"};
      {
        std::lock_guard lock(m_mu);
        if (auto it = m_routes.find(path); it != m_routes.end()) r = it->second;
      }
      m_sent = 0;
      answer(c, r);
      ::close(c);
    }
  }
  std::mutex m_mu;
  std::map<std::string, Reply> m_routes;
  std::atomic<std::uint64_t> m_sent{0};
  std::atomic<bool> m_stop{false};
  int m_fd = -1;
  int m_port = 0;
  std::thread m_thread;
};

TEST(Updater, HttpServiceChecksDownloadsVerifiesAndRunsTheInstaller) {
  Signer signer;
  TinyServer server;
  const std::string marker = testing::TempDir() + "installed-" + std::to_string(::getpid());
  ::unlink(marker.c_str());
  const std::string package =
      "#!/bin/sh\necho installer-says-hello\n[ \"$1\" = --passive ] && touch '" + marker + "'\n";
  auto publish = [&](const std::string& body, const std::string& signed_body, bool length,
                     const std::string& signed_version = "9.0.0") {
    const std::string signature =
        signer.sign(signed_body, true, "timestamp:1 file:package version:" + signed_version);
    json::Value m = {{"version", "9.0.0"},
                     {"platforms",
                      {{updater::platform_target(),
                        {{"url", server.url("/pkg")}, {"signature", b64(signature)}}}}}};
    server.set("/latest.json", {200, json::dump(m)});
    server.set("/pkg", {200, body, length});
  };
  app_config::UpdaterConfig config{
      {server.url("/latest.json")}, signer.public_file_b64(), "passive"};
  auto service = updater::make_http_service(config, "0.5.1");
  ASSERT_TRUE(service) << service.error().text;

  // Without Content-Length: progress without a total, ending at the package size. The
  // installer's output stays off our standard output (an answer stream for torvane-cmd).
  publish(package, package, false);
  auto found = (*service)->check();
  ASSERT_TRUE(found && found->has_value()) << (found ? "none" : found.error().text);
  std::uint64_t got = 0;
  bool total_seen = false;
  const std::string captured = testing::TempDir() + "stdout-" + std::to_string(::getpid());
  std::fflush(stdout);
  const int saved_stdout = ::dup(STDOUT_FILENO);
  const int capture = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(capture, STDOUT_FILENO);
  auto installed = (*service)->download_and_install(
      **found,
      [&](std::uint64_t n, std::optional<std::uint64_t> total) {
        got += n;
        total_seen = total_seen || total.has_value();
      },
      [] {});
  std::fflush(stdout);
  ::dup2(saved_stdout, STDOUT_FILENO);
  ::close(saved_stdout);
  ::close(capture);
  EXPECT_EQ(std::filesystem::file_size(captured), 0u);
  ::unlink(captured.c_str());
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_EQ(got, package.size());
  EXPECT_FALSE(total_seen);
  EXPECT_EQ(::access(marker.c_str(), F_OK), 0) << "the installer did not run with --passive";
  ::unlink(marker.c_str());

  // A package that is not the signed one never runs.
  publish(package + "touch '" + marker + "'\n", package, true);
  found = (*service)->check();
  ASSERT_TRUE(found && found->has_value());
  installed = (*service)->download_and_install(
      **found, [](auto, auto) {}, [] {});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text,
            "chữ ký của bản mới không đúng (the package's signature does not verify)");
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);

  // An older release, validly signed, offered under a newer version: not offered by the check,
  // and never run when handed to the install anyway.
  auto offered = **found;
  publish(package, package, true, "0.4.0");
  auto older = (*service)->check();
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().text, "chữ ký của bản mới không xác nhận phiên bản 9.0.0");
  offered.signature = b64(signer.sign(package, true, "timestamp:1 file:package version:0.4.0"));
  installed = (*service)->download_and_install(
      offered, [](auto, auto) {}, [] {});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text, "chữ ký của bản mới không xác nhận phiên bản 9.0.0");
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);

  // A package address that is not HTTPS, not even when the manifest came over HTTPS.
  publish(package, package, true);
  found = (*service)->check();
  ASSERT_TRUE(found && found->has_value());
  auto plain = **found;
  plain.url = "http://updates.example/pkg";
  installed = (*service)->download_and_install(
      plain, [](auto, auto) {}, [] {});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text,
            "địa chỉ tải bản mới không được phép (the update address is not HTTPS: "
            "http://updates.example/pkg)");

  // Missing files: the manifest's 404 carries the phrase; the package's does not.
  server.set("/pkg", {404, "gone"});
  installed = (*service)->download_and_install(
      **found, [](auto, auto) {}, [] {});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text, "máy chủ cập nhật trả lời lỗi HTTP 404");
  server.set("/latest.json", {404, "gone"});
  auto missing = (*service)->check();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find(updater::kNoManifestPhrase), std::string::npos);

  // No newer release.
  server.set("/latest.json", {200, R"({"version":"0.5.1","platforms":{}})"});
  auto none = (*service)->check();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// A manifest offering version 9.0.0 at `url`, signed by `signature_file`.
std::string manifest_json(const std::string& url, const std::string& signature_file) {
  json::Value m = {
      {"version", "9.0.0"},
      {"platforms",
       {{updater::platform_target(), {{"url", url}, {"signature", b64(signature_file)}}}}}};
  return json::dump(m);
}

// An installer of exactly `size` bytes that touches `marker` when run with --passive.
std::string installer(const std::string& marker, size_t size) {
  std::string text = "#!/bin/sh\n[ \"$1\" = --passive ] && touch '" + marker + "'\nexit 0\n";
  text += "#" + std::string(size - text.size() - 2, 'x') + "\n";
  return text;
}

constexpr std::string_view kSignedComment = "timestamp:1 file:package version:9.0.0";
const std::string kRefusedRedirect =
    "máy chủ chuyển hướng tới địa chỉ không được phép (the update address is not HTTPS: ";

TEST(Updater, HttpServiceStopsAtItsLimitsWithOrWithoutALength) {
  Signer signer;
  TinyServer server;
  const updater::Limits limits{64 << 10, 256 << 10};
  auto service = updater::make_http_service(
      {{server.url("/latest.json")}, signer.public_file_b64(), "passive"}, "0.5.1", limits);
  ASSERT_TRUE(service) << service.error().text;
  const std::string marker = testing::TempDir() + "limits-" + std::to_string(::getpid());
  ::unlink(marker.c_str());
  constexpr int kEndless = 16384;  // 64 MiB of 4 KiB chunks: far beyond either limit
  const std::string block(4096, ' ');

  // The manifest: up to its limit it is read, past it refused however it comes.
  const std::string package = installer(marker, 4096);
  std::string manifest =
      manifest_json(server.url("/pkg"), signer.sign(package, true, std::string(kSignedComment)));
  manifest.resize(limits.manifest_bytes, ' ');
  const std::string too_big = "thông tin bản mới lớn hơn 64 KiB";
  struct ManifestCase {
    const char* name;
    TinyServer::Reply reply;
    bool read;
  } manifests[] = {
      {"at the limit, chunked", {200, manifest, false}, true},
      {"a byte over, chunked", {200, manifest + " ", false}, false},
      {"a byte over, with a length", {200, manifest + " ", true}, false},
      {"an endless stream", {200, block, false, kEndless}, false},
  };
  for (const auto& c : manifests) {
    SCOPED_TRACE(c.name);
    server.set("/latest.json", c.reply);
    auto found = (*service)->check();
    if (c.read) {
      ASSERT_TRUE(found && found->has_value()) << (found ? "none" : found.error().text);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().text, too_big);
    }
    EXPECT_LT(server.sent(), std::uint64_t{32} << 20);
  }

  // The package: streamed to a file and checked as it comes, both signature forms; past its limit
  // refused before anything runs.
  struct PackageCase {
    const char* name;
    bool prehash;
    TinyServer::Reply reply;
    std::string error;
  } packages[] = {
      {"at the limit, chunked, prehashed",
       true,
       {200, installer(marker, limits.package_bytes), false},
       ""},
      {"at the limit, chunked, legacy",
       false,
       {200, installer(marker, limits.package_bytes), false},
       ""},
      {"a byte over, chunked",
       true,
       {200, installer(marker, limits.package_bytes + 1), false},
       "gói cập nhật lớn hơn 256 KiB"},
      {"a byte over, with a length",
       true,
       {200, installer(marker, limits.package_bytes + 1), true},
       "gói cập nhật lớn hơn 256 KiB"},
      {"an endless stream", true, {200, block, false, kEndless}, "gói cập nhật lớn hơn 256 KiB"},
      {"an endless error page",
       true,
       {500, block, false, kEndless},
       "máy chủ cập nhật trả lời lỗi HTTP 500"},
  };
  for (const auto& c : packages) {
    SCOPED_TRACE(c.name);
    server.set("/latest.json",
               {200, manifest_json(server.url("/pkg"), signer.sign(c.reply.body, c.prehash,
                                                                   std::string(kSignedComment)))});
    server.set("/pkg", c.reply);
    auto found = (*service)->check();
    ASSERT_TRUE(found && found->has_value());
    std::uint64_t got = 0;
    auto installed = (*service)->download_and_install(
        **found, [&](std::uint64_t n, auto) { got += n; }, [] {});
    EXPECT_LE(got, limits.package_bytes);
    EXPECT_LT(server.sent(), std::uint64_t{32} << 20);
    if (c.error.empty()) {
      ASSERT_TRUE(installed) << installed.error().text;
      EXPECT_EQ(got, limits.package_bytes);
      EXPECT_EQ(::access(marker.c_str(), F_OK), 0) << "the installer did not run";
    } else {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error().text, c.error);
      EXPECT_NE(::access(marker.c_str(), F_OK), 0);
    }
    ::unlink(marker.c_str());
  }
}

TEST(Updater, RedirectsAreHeldToTheAddressRule) {
  Signer signer;
  TinyServer server;
  auto service = updater::make_http_service(
      {{server.url("/latest.json")}, signer.public_file_b64(), "passive"}, "0.5.1");
  ASSERT_TRUE(service) << service.error().text;
  const std::string marker = testing::TempDir() + "redirect-" + std::to_string(::getpid());
  ::unlink(marker.c_str());
  const std::string package = installer(marker, 200);
  const std::string signature = signer.sign(package, true, std::string(kSignedComment));
  server.set("/real.json", {200, manifest_json(server.url("/moved-pkg"), signature)});
  server.set("/pkg", {200, package});
  const std::string mapped = "http://[::ffff:127.0.0.1]:" + std::to_string(server.port());
  ASSERT_FALSE(updater::check_update_url(mapped + "/real.json"));

  struct Case {
    const char* name;
    TinyServer::Reply reply;
    std::string error;
  } cases[] = {
      {"to this machine", {302, "moved", true, 1, server.url("/real.json")}, ""},
      {"relative, without a body", {301, "", true, 1, "/real.json"}, ""},
      {"to an IPv4-mapped address",
       {302, "moved", true, 1, mapped + "/real.json"},
       kRefusedRedirect + mapped + "/real.json)"},
      {"to another host over HTTP",
       {307, "moved", false, 1, "http://updates.example/real.json"},
       kRefusedRedirect + "http://updates.example/real.json)"},
      {"round in a loop",
       {302, "moved", true, 1, "/latest.json"},
       "máy chủ chuyển hướng quá 5 lần"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set("/latest.json", c.reply);
    auto found = (*service)->check();
    if (c.error.empty()) {
      ASSERT_TRUE(found && found->has_value()) << (found ? "none" : found.error().text);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().text, c.error);
    }
  }

  // The package's address is held to the same rule.
  server.set("/latest.json", {302, "", true, 1, "/real.json"});
  auto found = (*service)->check();
  ASSERT_TRUE(found && found->has_value());
  server.set("/moved-pkg", {302, "moved", true, 1, mapped + "/pkg"});
  auto installed = (*service)->download_and_install(
      **found, [](auto, auto) {}, [] {});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text, kRefusedRedirect + mapped + "/pkg)");
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
  server.set("/moved-pkg", {302, "moved", true, 1, "/pkg"});
  installed = (*service)->download_and_install(
      **found, [](auto, auto) {}, [] {});
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_EQ(::access(marker.c_str(), F_OK), 0);
  ::unlink(marker.c_str());
}

TEST(Updater, ACheckThatFailsSaysWhyIsLoggedAndAnnouncesNothing) {
  using namespace std::chrono_literals;
  Signer signer;
  Signer stranger;
  stranger.id[0] = 9;
  TinyServer server;
  updater::Limits limits;
  limits.check_time = 2s;
  const updater::ServiceFactory factory = [&] {
    return updater::make_http_service(
        {{server.url("/latest.json")}, signer.public_file_b64(), "passive"}, "0.5.1", limits);
  };
  const std::string package = "#!/bin/sh\nexit 0\n";
  const std::string good =
      manifest_json(server.url("/pkg"), signer.sign(package, true, std::string(kSignedComment)));
  std::string forged = signer.sign(package, true, "timestamp:1 file:package version:0.4.0");
  forged.replace(forged.find("version:0.4.0"), 13, "version:9.0.0");
  const std::string failed = "Kiểm tra bản mới thất bại: ";
  const std::string too_slow = failed + "thông tin bản mới không tải xong trong 2 giây";

  struct Case {
    const char* name;
    TinyServer::Reply reply;
    std::string error;  // the start of it when `prefix`
    bool prefix = false;
  } cases[] = {
      {"no manifest", {404, "not found"}, std::string(updater::kNoManifestText)},
      {"a manifest a byte a second", {200, good, true, 1, "", 1s}, too_slow},
      {"redirects a second each", {302, "m", true, 1, "/latest.json", 1s}, too_slow},
      {"a server error", {500, "oops"}, failed + "máy chủ cập nhật trả lời lỗi HTTP 500"},
      {"not JSON", {200, R"({"version":)"}, failed + "thông tin bản mới không hợp lệ (", true},
      {"signed by another key",
       {200, manifest_json(server.url("/pkg"),
                           stranger.sign(package, true, std::string(kSignedComment)))},
       failed + "bản mới không được ký bằng khoá của ứng dụng (the package was signed with "
                "another key)"},
      {"signed for another version",
       {200, manifest_json(server.url("/pkg"),
                           signer.sign(package, true, "timestamp:1 file:package version:0.4.0"))},
       failed + "chữ ký của bản mới không xác nhận phiên bản 9.0.0"},
      {"a trusted comment changed after signing",
       {200, manifest_json(server.url("/pkg"), forged)},
       failed + "chữ ký của bản mới không đúng (the signature's trusted comment does not verify)"},
  };
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4);
  sink->set_pattern("%l %v");
  auto logger = log::get("updater");
  logger->sinks().push_back(sink);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set("/latest.json", c.reply);
    HeadlessApp h;
    const auto start = std::chrono::steady_clock::now();
    auto checked = updater::check_update(h.app, factory, "0.5.1");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(checked);
    const std::string& text = checked.error().text;
    if (c.prefix) {
      EXPECT_TRUE(text.starts_with(c.error)) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
    EXPECT_TRUE(h.shell.events().empty());
    EXPECT_EQ(sink->last_formatted(1), std::vector<std::string>{"warning " + text + "\n"});
  }
  logger->sinks().pop_back();

  // The same manifest, properly signed, is announced.
  server.set("/latest.json", {200, good});
  HeadlessApp h;
  auto found = updater::check_update(h.app, factory, "0.5.1");
  ASSERT_TRUE(found && found->has_value()) << (found ? "none" : found.error().text);
  EXPECT_EQ(h.shell.events_named("update-available").size(), 1u);
}

TEST(Updater, ADownloadThatNeverEndsIsGivenUpAndLeavesNothing) {
  using namespace std::chrono_literals;
  Signer signer;
  TinyServer server;
  namespace fs = std::filesystem;
  const fs::path tmp = testing::TempDir() + "update-tmp-" + std::to_string(::getpid());
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string saved_tmpdir = old_tmpdir != nullptr ? old_tmpdir : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);

  const std::string marker = testing::TempDir() + "drip-" + std::to_string(::getpid());
  ::unlink(marker.c_str());
  const std::string package = installer(marker, 4096);
  server.set("/latest.json",
             {200, manifest_json(server.url("/pkg"),
                                 signer.sign(package, true, std::string(kSignedComment)))});
  server.set("/pkg", {200, package, true, 1, "", 1s});
  updater::Limits limits;
  limits.download_time = 2s;
  const updater::ServiceFactory factory = [&] {
    return updater::make_http_service(
        {{server.url("/latest.json")}, signer.public_file_b64(), "passive"}, "0.5.1", limits);
  };
  HeadlessApp h;
  const auto start = std::chrono::steady_clock::now();
  auto installed = updater::install_update(h.app, factory);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  if (old_tmpdir != nullptr) {
    ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text, "cài bản mới: gói cập nhật không tải xong trong 2 giây");
  EXPECT_TRUE(fs::is_empty(tmp)) << "the download folder was left behind";
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
  EXPECT_FALSE(h.shell.restart_requested);
  fs::remove_all(tmp);
}

TEST(Updater, AStartRemovesOnlyItsOwnUnfinishedDownloads) {
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  const fs::path dir = testing::TempDir() + "stale-" + std::to_string(::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto started = std::chrono::system_clock::now();
  struct Case {
    std::string name;
    bool folder;
    bool before_start;
    bool locked;
    bool removed;
  } cases[] = {
      {"tor-vane-update-AbC123", true, true, false, true},    // left by a killed download
      {"tor-vane-update-InUse1", true, true, true, false},    // an install still running
      {"tor-vane-update-Fresh1", true, false, false, false},  // made since this start
      {"other-update-AbC123", true, true, false, false},      // not ours
      {"tor-vane-update-file", false, true, false, false},    // not a folder
  };
  std::vector<int> locks;
  for (const auto& c : cases) {
    const fs::path p = dir / c.name;
    if (c.folder) {
      fs::create_directories(p);
      std::FILE* f = std::fopen((p / "package").c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs("partial", f);
      std::fclose(f);
    } else {
      std::FILE* f = std::fopen(p.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fclose(f);
    }
    fs::last_write_time(p, fs::file_time_type::clock::now() + (c.before_start ? -1h : 1min));
    if (c.locked) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
      locks.push_back(fd);
    }
  }
  EXPECT_EQ(updater::remove_stale_downloads(dir, started), 1);
  for (const auto& c : cases) EXPECT_NE(fs::exists(dir / c.name), c.removed) << c.name;
  for (int fd : locks) ::close(fd);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace torvane
