#include "base/app_config.h"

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

}  // namespace
}  // namespace torvane
