/*
 * POSIX checks of FromEnv and DefaultDataDir, where the default data directory comes from HOME.
 */
#include <gtest/gtest.h>

#include "agent/config/config.h"
#include "agent/config/env_test_fixture.h"

namespace kelto::config {
namespace {

using namespace std::chrono_literals;

TEST_F(EnvTest, DefaultsComeFromTheHomeDirectory) {
  Set("CONTROLLER_URL", "https://c");
  Set("HOME", "/home/u");
  Set("DATA_DIR", "");  // set but empty counts as unset
  Set("IPC_SOCKET_PATH", "");
  auto [config, status] = FromEnv();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(config.DataDir, "/home/u/.kelto-agent");
  // The socket path is derived from the defaulted data directory, so it sits inside
  // /home/u/.kelto-agent.
  EXPECT_EQ(config.IPCSocketPath, "/home/u/.kelto-agent/agent.sock");
  EXPECT_EQ(config.GatewayAddr, "");
  EXPECT_EQ(config.ControllerCAFile, "");
  EXPECT_EQ(config.HeartbeatInterval, 15s);

  // An explicit DATA_DIR also moves the default socket, because IPCSocketPath is derived only
  // after DataDir is known.
  Set("DATA_DIR", "/d");
  EXPECT_EQ(FromEnv().first.IPCSocketPath, "/d/agent.sock");
}

TEST_F(EnvTest, MissingDataDirIsReportedBeforeMissingUrl) {
  Set("GATEWAY_ADDR", "g:443");
  // LOCALAPPDATA stands in for a home only on Windows, so here it cannot rescue the run.
  Set("LOCALAPPDATA", "/not/used/here");
  auto [config, status] = FromEnv();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "config: DATA_DIR not set and no home directory available: $HOME is not defined");
  EXPECT_EQ(config.GatewayAddr, "g:443");  // filled as far as it got
  EXPECT_EQ(config.DataDir, "");
  // IPCSocketPath stays empty because FromEnv returns before deriving it when no data directory
  // can be found.
  EXPECT_EQ(config.IPCSocketPath, "");

  // With a home present, the data directory and the socket are both filled before the URL check
  // fails.
  Set("HOME", "/home/u");
  std::tie(config, status) = FromEnv();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "config: CONTROLLER_URL is required");
  EXPECT_EQ(config.IPCSocketPath, "/home/u/.kelto-agent/agent.sock");
}

TEST_F(EnvTest, DefaultDataDirNeedsAHome) {
  EXPECT_EQ(DefaultDataDir().error().message(), "$HOME is not defined");
  // The path join drops the home's trailing separator.
  Set("HOME", "/root/");
  EXPECT_EQ(DefaultDataDir().value(), "/root/.kelto-agent");
}

}  // namespace
}  // namespace kelto::config
