/*
 * Computes the per-user data directory from the platform, the home directory and LOCALAPPDATA,
 * joined through the platform's path rules.
 */
#include "agent/base/env.h"
#include "agent/base/path_rules.h"
#include "agent/base/platform.h"
#include "agent/config/config.h"
#include "agent/config/home.h"

namespace kelto::config {

std::string dataDirFor(std::string_view platform, std::string_view home,
                       std::string_view local_app_data) {
  // Off Windows, LOCALAPPDATA is ignored entirely.
  if (platform != "windows") return JoinPath(platform, {home, ".kelto-agent"});
  if (local_app_data.empty()) return JoinPath(platform, {home, "AppData", "Local", "KeltoAgent"});
  return JoinPath(platform, {local_app_data, "KeltoAgent"});
}

Result<std::string> DefaultDataDir() {
  const std::string local_app_data = env::Get("LOCALAPPDATA");
  Result<std::string> home = homeDir();
  // LOCALAPPDATA stands in for a missing home directory only where it is used: on Windows.
  if (!home && (local_app_data.empty() || kPlatform != "windows")) {
    return std::unexpected(home.error());
  }
  // When the home lookup failed on Windows, the empty home is never used, because a non-empty
  // LOCALAPPDATA takes dataDirFor's last branch.
  return dataDirFor(kPlatform, home.value_or(""), local_app_data);
}

}  // namespace kelto::config
