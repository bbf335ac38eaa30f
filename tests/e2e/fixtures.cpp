#include "tests/e2e/fixtures.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace kelto::e2e {
namespace fs = std::filesystem;

Devstack::Devstack(std::vector<std::string> extra_flags) {
  std::vector<std::string> argv = {(BinDir() / "devstack").string(),
                                   "-state-dir",
                                   state_.path().string(),
                                   "-token",
                                   kToken,
                                   "-identity",
                                   kIdentity,
                                   "-gateway-addr",
                                   kGatewayAddr};
  argv.insert(argv.end(), extra_flags.begin(), extra_flags.end());
  process_ = std::make_unique<Process>(argv, Env{});
  const std::string marker = "controller ";
  if (!process_->WaitForStdout("\n", 10s)) {
    throw std::runtime_error("devstack did not start: " + process_->Stderr());
  }
  const std::string line = process_->Stdout();
  url_ = line.substr(marker.size(), line.find('\n') - marker.size());
}

Env AgentHome::ClientEnv() const {
  return {{"HOME", root_.path().string()}, {"DATA_DIR", data_dir().string()}};
}

Env AgentHome::DaemonEnv(const std::string& url, const std::string& ca_file) const {
  Env env = ClientEnv();
  env["CONTROLLER_URL"] = url;
  if (!ca_file.empty()) env["CONTROLLER_CA_FILE"] = ca_file;
  return env;
}

RunResult AgentHome::Ctl(std::vector<std::string> args) const {
  args.insert(args.begin(), (BinDir() / "keltoagentctl").string());
  return RunProgram(std::move(args), ClientEnv());
}

Daemon::Daemon(const AgentHome& home, const Env& env,
               std::optional<std::uint64_t> open_file_limit) {
  process_ = std::make_unique<Process>(
      std::vector<std::string>{(BinDir() / "keltoagentd").string()}, env, open_file_limit);
  if (!WaitForSocket(home.socket(), 10s)) {
    throw std::runtime_error("keltoagentd did not start: " + process_->Stderr());
  }
}

int ConnectUnix(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

std::string RawExchange(const fs::path& socket, const std::string& bytes) {
  const int fd = ConnectUnix(socket);
  if (fd < 0) throw std::runtime_error("cannot connect to " + socket.string());
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("short write");
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

PendingRequest::PendingRequest(const fs::path& socket, const std::string& request)
    : fd_(ConnectUnix(socket)) {
  if (fd_ < 0) throw std::runtime_error("cannot connect to " + socket.string());
  if (::write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    throw std::runtime_error("short write");
  }
}

PendingRequest::~PendingRequest() { ::close(fd_); }

bool PendingRequest::Answered() const {
  pollfd readable{.fd = fd_, .events = POLLIN, .revents = 0};
  return ::poll(&readable, 1, 0) > 0;
}

std::string PendingRequest::Answer(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string answer;
  while (answer.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{.fd = fd_, .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer;
}

std::uint64_t PeakMemoryKiB(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmHWM:");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + 6, nullptr, 10);
}

bool WaitForSocket(const fs::path& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (const int fd = ConnectUnix(path); fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace kelto::e2e
