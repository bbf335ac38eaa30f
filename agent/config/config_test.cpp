#include "agent/config/config.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "agent/base/env.h"

namespace kelto::config {
namespace {

using namespace std::chrono_literals;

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
    EXPECT_EQ(dataDirFor(c.platform, c.home, c.local_app_data), c.want)
        << c.platform << " " << c.home << " " << c.local_app_data;
  }
}

// Sets the variables a test names (nullopt: unset) and restores every variable FromEnv and
// DefaultDataDir read afterwards.
class EnvTest : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {
      "CONTROLLER_URL",  "GATEWAY_ADDR", "CONTROLLER_CA_FILE", "DATA_DIR",
      "IPC_SOCKET_PATH", "HOME",         "LOCALAPPDATA"};
  void SetUp() override {
    for (const char* name : kNames) {
      if (auto value = env::Lookup(name)) saved_[name] = *value;
      (void)env::Unset(name);
    }
  }
  void TearDown() override {
    for (const char* name : kNames) {
      if (auto it = saved_.find(name); it != saved_.end()) {
        (void)env::Set(name, it->second);
      } else {
        (void)env::Unset(name);
      }
    }
  }
  static void Set(const char* name, const char* value) { (void)env::Set(name, value); }

  std::map<std::string, std::string> saved_;
};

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

TEST_F(EnvTest, DefaultsComeFromTheHomeDirectory) {
  Set("CONTROLLER_URL", "https://c");
  Set("HOME", "/home/u");
  Set("DATA_DIR", "");  // set but empty counts as unset
  Set("IPC_SOCKET_PATH", "");
  auto [config, status] = FromEnv();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(config.DataDir, "/home/u/.kelto-agent");
  EXPECT_EQ(config.IPCSocketPath, "/home/u/.kelto-agent/agent.sock");
  EXPECT_EQ(config.GatewayAddr, "");
  EXPECT_EQ(config.ControllerCAFile, "");
  EXPECT_EQ(config.HeartbeatInterval, 15s);

  Set("DATA_DIR", "/d");
  EXPECT_EQ(FromEnv().first.IPCSocketPath, "/d/agent.sock");
}

TEST_F(EnvTest, MissingDataDirIsReportedBeforeMissingUrl) {
  Set("GATEWAY_ADDR", "g:443");
  Set("LOCALAPPDATA", "/not/used/here");
  auto [config, status] = FromEnv();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "config: DATA_DIR not set and no home directory available: $HOME is not defined");
  EXPECT_EQ(config.GatewayAddr, "g:443");  // filled as far as it got
  EXPECT_EQ(config.DataDir, "");
  EXPECT_EQ(config.IPCSocketPath, "");

  Set("HOME", "/home/u");
  std::tie(config, status) = FromEnv();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "config: CONTROLLER_URL is required");
  EXPECT_EQ(config.IPCSocketPath, "/home/u/.kelto-agent/agent.sock");
}

TEST_F(EnvTest, DefaultDataDirNeedsAHome) {
  EXPECT_EQ(DefaultDataDir().error().message(), "$HOME is not defined");
  Set("HOME", "/root/");
  EXPECT_EQ(DefaultDataDir().value(), "/root/.kelto-agent");
}

}  // namespace
}  // namespace kelto::config
