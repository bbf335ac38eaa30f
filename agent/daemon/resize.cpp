/*
 * Keeps a mutex-guarded map from session ID to live shell so that "resize" requests can reach a
 * running terminal. Registering under an ID that is already there replaces the shell. The lock
 * covers only the map itself, and resize copies the shared pointer out before it calls the shell.
 */
#include "agent/daemon/agent.h"
#include "agent/daemon/response.h"

namespace kelto::daemon {

void Agent::registerShell(const std::string& id, std::shared_ptr<LiveShell> shell) {
  std::lock_guard lock(live_mu_);
  live_[id] = std::move(shell);
}

void Agent::unregisterShell(const std::string& id) {
  std::lock_guard lock(live_mu_);
  live_.erase(id);
}

std::shared_ptr<LiveShell> Agent::liveShell(const std::string& id) {
  std::lock_guard lock(live_mu_);
  auto it = live_.find(id);
  // Hands back a shared copy, so the shell stays alive through a concurrent unregister until the
  // caller drops it.
  return it != live_.end() ? it->second : nullptr;
}

ipc::Response Agent::resize(const ipc::Request& request) {
  if (request.SessionID.empty()) return Failure("sessionId is required");
  std::shared_ptr<LiveShell> shell = liveShell(request.SessionID);
  if (!shell) return Failure("no such live session");
  // No lock is held here: a window change waits on the shell's own thread.
  if (Status resized = shell->Resize(request.Cols, request.Rows); !resized) {
    return Failure(resized.error().message());
  }
  return Success();
}

}  // namespace kelto::daemon
