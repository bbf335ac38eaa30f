#pragma once

// The programs under test, started the way a user starts them: the daemon with its
// environment, the control tool against it, and the development Controller.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/process.h"

namespace kelto::e2e {

inline constexpr char kToken[] = "e2e-session-token-5f3a9c";
inline constexpr char kIdentity[] = "dev-user";
inline constexpr char kGatewayAddr[] = "127.0.0.1:7443";

// The Gateway address that the Controller's enroll answer names.
enum class AnnouncedGateway {
  kFixed,  // kGatewayAddr, where nothing listens
  kOwn,    // the devstack's own Gateway
};

// The development Controller and Gateway on free loopback ports with a dev CA of their own.
class Devstack {
 public:
  explicit Devstack(std::vector<std::string> extra_flags = {},
                    AnnouncedGateway announced = AnnouncedGateway::kFixed);
  const std::string& url() const { return url_; }
  // host:port of the Gateway's TLS listener.
  const std::string& gateway_addr() const { return gateway_addr_; }
  std::filesystem::path ca_file() const { return state_ / "ca.crt"; }
  // The user CA's public key, which devices trust for user certificates.
  std::filesystem::path user_ca_file() const { return state_ / "user_ca.pub"; }
  // One line per host-key report: "<kind> <deviceId> <key>".
  std::filesystem::path hostkeys_log() const { return state_ / "hostkeys.log"; }
  // One "METHOD PATH" line per request the Controller received.
  std::string requests() const { return ReadFile(requests_log()); }
  std::filesystem::path requests_log() const { return state_ / "requests.log"; }
  // One line per Gateway event: connect, control, header, disconnect, reject.
  std::filesystem::path gateway_log() const { return state_ / "gateway.log"; }
  std::vector<std::string> GatewayLogLines() const;
  // The first line of the gateway log from line `from` on that `match` accepts (or that contains
  // `text`), once there is one; nothing after `timeout`.
  std::optional<std::string> WaitForGatewayLine(
      const std::function<bool(const std::string&)>& match, std::size_t from = 0,
      std::chrono::milliseconds timeout = kGatewayWait) const;
  std::optional<std::string> WaitForGatewayLine(
      const std::string& text, std::size_t from = 0,
      std::chrono::milliseconds timeout = kGatewayWait) const;

  // Ends the devstack as SIGTERM does and waits for it: both ports close.
  void Stop();
  // Starts it again on the same ports with the same CA; the logs go on.
  void Start();

  // Generous: long enough for a heartbeat and a redial on a busy machine.
  static constexpr std::chrono::milliseconds kGatewayWait = 60s;

 private:
  void Launch(std::vector<std::string> argv);

  TempDir state_;
  std::vector<std::string> argv_;
  std::unique_ptr<Process> process_;
  std::string url_;
  std::string gateway_addr_;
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
