#include <cstdlib>

#include "agent/config/config.h"
#include "agent/ipc/address.h"

namespace kelto::config {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

}  // namespace

std::pair<Config, Status> FromEnv() {
  Config config;
  config.ControllerURL = env("CONTROLLER_URL");
  config.GatewayAddr = env("GATEWAY_ADDR");
  config.ControllerCAFile = env("CONTROLLER_CA_FILE");
  config.DataDir = env("DATA_DIR");
  config.IPCSocketPath = env("IPC_SOCKET_PATH");

  if (config.DataDir.empty()) {
    Result<std::string> dir = DefaultDataDir();
    if (!dir) {
      return {config,
              Fail("config: DATA_DIR not set and no home directory available", dir.error())};
    }
    config.DataDir = *dir;
  }
  if (config.IPCSocketPath.empty()) config.IPCSocketPath = ipc::DefaultAddress(config.DataDir);
  if (config.ControllerURL.empty()) return {config, Fail("config: CONTROLLER_URL is required")};
  return {config, Status{}};
}

}  // namespace kelto::config
