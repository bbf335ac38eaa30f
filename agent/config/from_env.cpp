/*
 * Builds the Config from the environment, defaulting the data directory first and then the IPC
 * address derived from it.
 */
#include "agent/base/address_rules.h"
#include "agent/base/env.h"
#include "agent/config/config.h"

namespace kelto::config {

std::pair<Config, Status> FromEnv() {
  Config config;
  config.ControllerURL = env::Get("CONTROLLER_URL");
  config.GatewayAddr = env::Get("GATEWAY_ADDR");
  config.ControllerCAFile = env::Get("CONTROLLER_CA_FILE");
  config.DataDir = env::Get("DATA_DIR");
  config.IPCSocketPath = env::Get("IPC_SOCKET_PATH");

  // The default socket depends on DataDir, so the directory is resolved first. A failure returns
  // before the socket is derived, which leaves it empty.
  if (config.DataDir.empty()) {
    Result<std::string> dir = DefaultDataDir();
    if (!dir) {
      return {config,
              Fail("config: DATA_DIR not set and no home directory available", dir.error())};
    }
    config.DataDir = *dir;
  }
  if (config.IPCSocketPath.empty())
    config.IPCSocketPath = address_rules::DefaultAddress(config.DataDir);
  // The URL is checked last, so even this error returns a Config that already holds both defaults.
  if (config.ControllerURL.empty()) return {config, Fail("config: CONTROLLER_URL is required")};
  return {config, Status{}};
}

}  // namespace kelto::config
