#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "agent/base/error.h"

namespace kelto::config {

// The daemon's settings, from the environment.
struct Config {
  std::string ControllerURL;     // CONTROLLER_URL, required
  std::string GatewayAddr;       // GATEWAY_ADDR; empty: the address saved at enrollment
  std::string ControllerCAFile;  // CONTROLLER_CA_FILE; empty: the system's roots only
  std::string DataDir;           // DATA_DIR; empty: DefaultDataDir()
  std::string IPCSocketPath;     // IPC_SOCKET_PATH; empty: the default IPC address
  std::chrono::nanoseconds HeartbeatInterval = std::chrono::seconds(15);  // fixed
};

// Reads the settings. A variable that is set but empty counts as unset; values are taken as
// they are. The Config is filled as far as it got, also on error; a missing data directory is
// reported before a missing CONTROLLER_URL.
std::pair<Config, Status> FromEnv();

// The running platform's default data directory for the current user.
Result<std::string> DefaultDataDir();

// The default data directory for a platform, home directory and LOCALAPPDATA value: on
// "windows" LOCALAPPDATA (or home\AppData\Local when it is empty) joined with "KeltoAgent",
// elsewhere home joined with ".kelto-agent". Joined with the platform's separator and cleaned.
std::string dataDirFor(std::string_view platform, std::string_view home,
                       std::string_view local_app_data);

// The system's directory for temporary files, whether or not it exists.
std::string TempDir();

// Where clients find the daemon: KELTO_AGENT_SOCKET, else IPC_SOCKET_PATH, else the default
// address of DATA_DIR, of the default data directory, or of the temporary directory.
std::string ClientIpcAddress();

}  // namespace kelto::config
