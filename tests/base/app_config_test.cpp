#include "base/app_config.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "build_config.h"

namespace torvane {
namespace {

// The test build's origin may only be set before anything has read the configuration: a late call
// would leave the access rules and the Zalo views disagreeing about the chat origin.
TEST(AppConfig, TestOriginIsRefusedOnceTheConfigurationWasRead) {
  const auto& config = app_config::built_in();
  EXPECT_FALSE(app_config::use_test_origin("https://127.0.0.1:1", "/tmp/cert.pem"));
  EXPECT_EQ(config.zalo_chat_origin, build::kZaloChatOrigin);
  EXPECT_EQ(app_config::built_in().test_trust_cert, build::kTestTrustCert);
}

TEST(AppConfig, ConfigHomeFollowsOnlyAnAbsoluteXdgConfigHome) {
  using Env = std::map<std::string, std::string>;
  const std::pair<Env, std::string> cases[] = {
      {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/lan"}}, "/x/cfg"},
      {{{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/lan"}}, "/home/lan/.config"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/lan"}}, "/home/lan/.config"},
      {{{"HOME", "/home/lan"}}, "/home/lan/.config"},
      {{{"XDG_CONFIG_HOME", "./cfg"}}, "error: no home folder: HOME is not set"},
  };
  for (const auto& [env, want] : cases) {
    auto read = [&](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    auto dir = app_config::config_home(read);
    EXPECT_EQ(dir ? *dir : "error: " + dir.error().text, want);
  }
}

}  // namespace
}  // namespace torvane
