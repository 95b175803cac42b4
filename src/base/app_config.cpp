#include "base/app_config.h"

#include <cstdlib>
#include <mutex>

#include "build_config.h"

namespace torvane::app_config {
namespace {

struct TestOrigin {
  std::string chat_origin;
  std::string trust_cert;
};

std::mutex g_test_mu;
std::optional<TestOrigin> g_test_origin;
bool g_config_read = false;

}  // namespace

bool use_test_origin(std::string chat_origin, std::string trust_cert) {
  std::lock_guard lock(g_test_mu);
  if (g_config_read) return false;
  g_test_origin = TestOrigin{std::move(chat_origin), std::move(trust_cert)};
  return true;
}

const BuiltInConfig& built_in() {
  static const BuiltInConfig config = [] {
    BuiltInConfig c;
    c.product_name = build::kProductName;
    c.version = build::kVersion;
    c.identifier = build::kIdentifier;
    c.package_name = build::kPackageName;
    c.description = build::kDescription;
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                      "icons/icon.icns", "icons/icon.ico"};
    c.updater.endpoints = {build::kUpdateEndpoint};
    c.updater.pubkey = build::kUpdatePubkey;
    c.updater.install_mode = "passive";
    c.zalo_chat_origin = build::kZaloChatOrigin;
    c.zalo_login_origin = build::kZaloLoginOrigin;
    c.maker_site = build::kMakerSite;
    c.zalo_shortlink_host = build::kZaloShortLinkHost;
    c.facebook_host = build::kFacebookHost;
    c.test_trust_cert = build::kTestTrustCert;
    std::lock_guard lock(g_test_mu);
    g_config_read = true;
    if (g_test_origin) {
      c.zalo_chat_origin = g_test_origin->chat_origin;
      c.test_trust_cert = g_test_origin->trust_cert;
    }
    return c;
  }();
  return config;
}

EnvReader process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Result<std::string> data_dir(const EnvReader& env, std::string_view identifier) {
  if (auto dir = env("TORVANE_DATA_DIR"); dir && !dir->empty()) return *dir;
  auto home = data_home(env);
  if (!home) return home;
  return *home + "/" + std::string(identifier);
}

Result<std::string> data_home(const EnvReader& env) {
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
  auto home = env("HOME");
  if (!home || home->empty()) return fail("no home folder: HOME is not set");
  return *home + "/.local/share";
}

Result<std::string> config_home(const EnvReader& env) {
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
  auto home = env("HOME");
  if (!home || home->empty()) return fail("no home folder: HOME is not set");
  return *home + "/.config";
}

}  // namespace torvane::app_config
