// The configuration compiled into the program: identity, updater settings and the hosts the
// application talks to. Nothing here is read from disk at run time; a build for another maker
// changes the CMake settings and nothing else.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace torvane::app_config {

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // exactly one release-manifest address
  std::string pubkey;                  // Base64 of a minisign public-key file; never shown
  std::string install_mode;            // "passive"
};

struct BuiltInConfig {
  std::string product_name;
  std::string version;  // major.minor.patch
  std::string identifier;
  std::string package_name;
  std::string description;
  std::vector<std::string> authors;
  std::vector<std::string> bundle_icons;
  UpdaterConfig updater;
  std::string zalo_chat_origin;   // scheme://host[:port]
  std::string zalo_login_origin;  // scheme://host[:port]
  std::string maker_site;         // scheme://host[:port]
  std::string zalo_shortlink_host;
  std::string facebook_host;
  std::string test_trust_cert;  // empty outside test builds
};

// The one configuration of this build. Pure data; any thread may call.
const BuiltInConfig& built_in();

// End-to-end test builds only: points the Zalo chat origin at a local fixture server and names a
// certificate its web views trust. Takes effect only before the configuration is first read;
// returns false (and changes nothing) after that. The application's own build never calls it.
bool use_test_origin(std::string chat_origin, std::string trust_cert);

// Reads an environment variable; std::nullopt when unset.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
EnvReader process_env();

// The per-user application-data folder: TORVANE_DATA_DIR when set and not empty (tests), else
// $XDG_DATA_HOME/<identifier> when XDG_DATA_HOME is an absolute path, else
// $HOME/.local/share/<identifier>. Fails when none of these can be formed. Nothing is created.
Result<std::string> data_dir(const EnvReader& env, std::string_view identifier);
// The per-user data folder: $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
// Fails when HOME is needed and not set.
Result<std::string> data_home(const EnvReader& env);
// The per-user configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else
// $HOME/.config. Fails when HOME is needed and not set.
Result<std::string> config_home(const EnvReader& env);

}  // namespace torvane::app_config
