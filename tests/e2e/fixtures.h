#pragma once

// The programs under test, started the way a user starts them: the daemon with its
// environment, the control tool against it, and the development Controller.

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/process.h"

namespace kelto::e2e {

inline constexpr char kToken[] = "e2e-session-token-5f3a9c";
inline constexpr char kIdentity[] = "dev-user";
inline constexpr char kGatewayAddr[] = "127.0.0.1:7443";

// The development Controller on a free loopback port with a dev CA of its own.
class Devstack {
 public:
  explicit Devstack(std::vector<std::string> extra_flags = {});
  const std::string& url() const { return url_; }
  std::filesystem::path ca_file() const { return state_ / "ca.crt"; }
  // One "METHOD PATH" line per request the Controller received.
  std::string requests() const { return ReadFile(requests_log()); }
  std::filesystem::path requests_log() const { return state_ / "requests.log"; }

 private:
  TempDir state_;
  std::unique_ptr<Process> process_;
  std::string url_;
};

// A home directory and a data directory for one daemon and its clients.
class AgentHome {
 public:
  std::filesystem::path data_dir() const { return root_ / "data"; }
  std::filesystem::path socket() const { return data_dir() / "agent.sock"; }
  // The environment of the control tool: it finds the daemon through DATA_DIR.
  Env ClientEnv() const;
  // The daemon's environment for a Controller at `url`, trusting `ca_file` when given.
  Env DaemonEnv(const std::string& url, const std::string& ca_file = "") const;
  RunResult Ctl(std::vector<std::string> args) const;

 private:
  TempDir root_;
};

// keltoagentd, started and answering on its socket.
class Daemon {
 public:
  Daemon(const AgentHome& home, const Env& env,
         std::optional<std::uint64_t> open_file_limit = std::nullopt);
  Process& process() { return *process_; }

 private:
  std::unique_ptr<Process> process_;
};

// A connected socket (a file descriptor), or -1.
int ConnectUnix(const std::filesystem::path& socket);

// Sends `bytes` on a fresh connection to the socket, ends the sending side, and returns all that
// comes back until the other side closes.
std::string RawExchange(const std::filesystem::path& socket, const std::string& bytes);

// A request sent on a connection of its own whose answer is read later.
class PendingRequest {
 public:
  PendingRequest(const std::filesystem::path& socket, const std::string& request);
  ~PendingRequest();
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;

  // True when some of the answer has arrived (or the daemon closed the connection).
  bool Answered() const;
  // The answer line, or what arrived of it by `timeout`.
  std::string Answer(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

// The process's peak resident memory (VmHWM) in KiB, or 0 when it cannot be read.
std::uint64_t PeakMemoryKiB(pid_t pid);

// True once something accepts connections on the Unix socket at `path`.
bool WaitForSocket(const std::filesystem::path& path, std::chrono::milliseconds timeout);

}  // namespace kelto::e2e
