/*
 * Finds the daemon's address for clients: environment overrides come first, then the default
 * address of a data directory.
 */
#include "agent/base/address_rules.h"
#include "agent/base/env.h"
#include "agent/config/config.h"

namespace kelto::config {

std::string ClientIpcAddress() {
  if (std::string socket = env::Get("KELTO_AGENT_SOCKET"); !socket.empty()) return socket;
  if (std::string socket = env::Get("IPC_SOCKET_PATH"); !socket.empty()) return socket;
  std::string data_dir = env::Get("DATA_DIR");
  // With no home directory available, the temporary directory serves as the data directory.
  if (data_dir.empty()) data_dir = DefaultDataDir().value_or(TempDir());
  return address_rules::DefaultAddress(data_dir);
}

}  // namespace kelto::config
