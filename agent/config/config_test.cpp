/*
 * Checks the platform rules of dataDirFor, and that FromEnv copies variables without trimming or
 * normalising them.
 */
#include "agent/config/config.h"

#include <gtest/gtest.h>

#include "agent/config/env_test_fixture.h"

namespace kelto::config {
namespace {

using namespace std::chrono_literals;

// On Windows a non-empty LOCALAPPDATA wins even over an empty home. Forward slashes and trailing
// separators are cleaned into the platform's form. Off Windows, LOCALAPPDATA is ignored.
TEST(DataDirFor, FollowsThePlatformRules) {
  const struct {
    std::string_view platform, home, local_app_data, want;
  } cases[] = {
      {"windows", R"(C:\Users\u)", "", R"(C:\Users\u\AppData\Local\KeltoAgent)"},
      {"windows", R"(C:\Users\u)", R"(D:\L)", R"(D:\L\KeltoAgent)"},
      {"windows", "", R"(D:\L\)", R"(D:\L\KeltoAgent)"},
      {"windows", "C:/Users/u/", "", R"(C:\Users\u\AppData\Local\KeltoAgent)"},
      {"linux", "/home/u", R"(D:\L)", "/home/u/.kelto-agent"},
      {"linux", "/home/u//", "", "/home/u/.kelto-agent"},
      {"darwin", "/", "", "/.kelto-agent"},
  };
  for (const auto& c : cases) {
    // The streamed inputs name the failing case.
    EXPECT_EQ(dataDirFor(c.platform, c.home, c.local_app_data), c.want)
        << c.platform << " " << c.home << " " << c.local_app_data;
  }
}

// Spaces, doubled separators and trailing separators all survive, because only a defaulted data
// directory passes through the join and cleaning.
TEST_F(EnvTest, TakesEveryVariableAsItIs) {
  Set("CONTROLLER_URL", " https://c.example ");
  Set("GATEWAY_ADDR", "g:443");
  Set("CONTROLLER_CA_FILE", "/ca.pem");
  Set("DATA_DIR", "/data//dir/");
  Set("IPC_SOCKET_PATH", "/run/x.sock");
  auto [config, status] = FromEnv();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(config.ControllerURL, " https://c.example ");
  EXPECT_EQ(config.GatewayAddr, "g:443");
  EXPECT_EQ(config.ControllerCAFile, "/ca.pem");
  EXPECT_EQ(config.DataDir, "/data//dir/");
  EXPECT_EQ(config.IPCSocketPath, "/run/x.sock");
  EXPECT_EQ(config.HeartbeatInterval, 15s);
}

}  // namespace
}  // namespace kelto::config
