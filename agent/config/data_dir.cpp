#include <cstdlib>

#include "agent/config/config.h"
#include "agent/config/home.h"
#include "agent/ipc/path_join.h"
#include "agent/ipc/platform.h"

namespace kelto::config {

std::string dataDirFor(std::string_view platform, std::string_view home,
                       std::string_view local_app_data) {
  if (platform != "windows") return ipc::JoinPath(platform, {home, ".kelto-agent"});
  if (local_app_data.empty())
    return ipc::JoinPath(platform, {home, "AppData", "Local", "KeltoAgent"});
  return ipc::JoinPath(platform, {local_app_data, "KeltoAgent"});
}

Result<std::string> DefaultDataDir() {
  const char* variable = std::getenv("LOCALAPPDATA");
  const std::string_view local_app_data = variable == nullptr ? "" : variable;
  Result<std::string> home = homeDir();
  // LOCALAPPDATA stands in for a missing home directory only where it is used: on Windows.
  if (!home && (local_app_data.empty() || ipc::kPlatform != "windows")) {
    return std::unexpected(home.error());
  }
  return dataDirFor(ipc::kPlatform, home.value_or(""), local_app_data);
}

}  // namespace kelto::config
