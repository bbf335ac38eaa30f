/*
 * Windows checks of the data directory fallbacks, the per-user pipe address, and TempDir's
 * trimming of the system's answer.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/base/current_user.h"
#include "agent/base/path.h"
#include "agent/config/config.h"
#include "agent/config/env_test_fixture.h"

namespace kelto::config {
namespace {

// LOCALAPPDATA wins when it is non-empty; otherwise the profile joined with AppData\Local is used.
// An empty profile fails just like a missing one. The non-ASCII profile name must come back
// unchanged.
TEST_F(EnvTest, DefaultDataDirPrefersLocalAppDataThenTheProfile) {
  const struct {
    const char* local_app_data;
    const char* user_profile;
    std::string want;  // or the error's text
  } cases[] = {
      {R"(D:\L)", nullptr, R"(D:\L\KeltoAgent)"},
      {R"(D:\L\)", R"(C:\Users\u)", R"(D:\L\KeltoAgent)"},
      {"",
       R"(C:\Users\J)"
       "\u00fcrgen",
       R"(C:\Users\J)"
       "\u00fcrgen\\AppData\\Local\\KeltoAgent"},
      {nullptr, "", "%userprofile% is not defined"},
      {nullptr, nullptr, "%userprofile% is not defined"},
  };
  for (const auto& c : cases) {
    // A null pointer in the table becomes nullopt, which leaves the variable unset for this case.
    env::ScopedSet local("LOCALAPPDATA", c.local_app_data
                                             ? std::optional<std::string>(c.local_app_data)
                                             : std::nullopt);
    env::ScopedSet profile(
        "USERPROFILE", c.user_profile ? std::optional<std::string>(c.user_profile) : std::nullopt);
    const Result<std::string> dir = DefaultDataDir();
    // Either the directory or the error's text is compared against the single expected string.
    EXPECT_EQ(dir ? *dir : dir.error().message(), c.want)
        << (c.local_app_data ? c.local_app_data : "(unset)") << " "
        << (c.user_profile ? c.user_profile : "(unset)");
  }
}

TEST_F(EnvTest, DaemonDefaultsAreTheLocalAppDataDirectoryAndTheUsersPipe) {
  Set("CONTROLLER_URL", "https://c");
  Set("LOCALAPPDATA", R"(C:\Users\u\AppData\Local)");
  auto [config, status] = FromEnv();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(config.DataDir, R"(C:\Users\u\AppData\Local\KeltoAgent)");
  // On Windows the default IPC address is a named pipe keyed by the current user's id, not a file
  // in the data directory.
  EXPECT_EQ(config.IPCSocketPath, R"(\\.\pipe\kelto-agent-)" + CurrentUserId());

  // With LOCALAPPDATA empty and USERPROFILE unset by the fixture, no data directory can be found.
  Set("LOCALAPPDATA", "");
  std::tie(config, status) = FromEnv();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "config: DATA_DIR not set and no home directory available: %userprofile% is not "
            "defined");
}

// The system's temporary path ends in a backslash, which TempDir strips, yet the result must still
// name an existing directory.
TEST(TempDirWindows, IsAnExistingDirectoryWithoutTrailingSeparator) {
  const std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_NE(dir.back(), '\\');
  EXPECT_TRUE(std::filesystem::is_directory(paths::ToNative(dir))) << dir;
}

}  // namespace
}  // namespace kelto::config
