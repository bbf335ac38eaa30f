/*
 * Starts the programs under test and talks to them over their socket. Devstack launches the
 * development Controller and Gateway and polls their standard output until both address lines are
 * complete. It keeps the command line and both addresses, so Stop and Start can bring the same
 * stack back on the same ports. AgentHome builds the environments for the control tool and the
 * daemon from one temporary root, and Daemon returns only once keltoagentd accepts connections.
 * ConnectUnix underlies RawExchange, PendingRequest and WaitForSocket.
 */
#include "tests/e2e/fixtures.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace kelto::e2e {
namespace fs = std::filesystem;

namespace {

// The rest of the line that `marker` starts in `text`, once that line is complete.
std::optional<std::string> LineAfter(const std::string& text, const std::string& marker) {
  const auto at = text.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + marker.size();
  const auto end = text.find('\n', start);
  if (end == std::string::npos) return std::nullopt;
  return text.substr(start, end - start);
}

}  // namespace

// state_ is declared before argv_, so it is built first and its path is valid here. argv_ keeps
// the base command line for Start to reuse.
Devstack::Devstack(std::vector<std::string> extra_flags, AnnouncedGateway announced)
    : argv_{(BinDir() / "devstack").string(),
            "-state-dir",
            state_.path().string(),
            "-token",
            kToken,
            "-identity",
            kIdentity} {
  // With kOwn no -gateway-addr is passed. The extra flags go last, so they follow any flag set
  // here.
  if (announced == AnnouncedGateway::kFixed) {
    argv_.insert(argv_.end(), {"-gateway-addr", kGatewayAddr});
  }
  argv_.insert(argv_.end(), extra_flags.begin(), extra_flags.end());
  Launch(argv_);
}

void Devstack::Launch(std::vector<std::string> argv) {
  process_ = std::make_unique<Process>(std::move(argv), Env{});
  // Both listeners are up once the Gateway's line, printed after the Controller's, is complete.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::optional<std::string> gateway;
  // Polls standard output every 10 ms for up to 10 s.
  while (!(gateway = LineAfter(process_->Stdout(), "\ngateway ")) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  if (!gateway) throw std::runtime_error("devstack did not start: " + process_->Stderr());
  // The Controller's line is printed first, so it is present once the Gateway's is. If it were
  // not, value() would throw bad_optional_access.
  url_ = LineAfter(process_->Stdout(), "controller ").value();
  gateway_addr_ = *gateway;
}

void Devstack::Stop() {
  process_->Signal(SIGTERM);
  // Throws if the devstack has not exited within 10 s. Otherwise the process is dropped, which
  // lets Start run.
  if (!process_->Wait(10s)) {
    throw std::runtime_error("devstack did not stop: " + process_->Stderr());
  }
  process_.reset();
}

void Devstack::Start() {
  if (process_) throw std::logic_error("devstack is running");
  std::vector<std::string> argv = argv_;
  // The flag package takes the last of a repeated flag, so these win over any given before.
  argv.insert(argv.end(), {"-listen", url_.substr(std::strlen("https://")), "-gateway-listen",
                           gateway_addr_, "-ca-dir", state_.path().string()});
  Launch(std::move(argv));
}

std::vector<std::string> Devstack::GatewayLogLines() const {
  const std::string text = ReadFile(gateway_log());
  std::vector<std::string> lines;
  // Only complete lines: the last one may still be on its way.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

std::optional<std::string> Devstack::WaitForGatewayLine(
    const std::function<bool(const std::string&)>& match, std::size_t from,
    std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Re-reads the whole log each round and scans from `from`, so callers can skip lines they have
    // already seen. The deadline is checked after a scan, so even a zero timeout scans once.
    const std::vector<std::string> lines = GatewayLogLines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (match(lines[i])) return lines[i];
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

std::optional<std::string> Devstack::WaitForGatewayLine(const std::string& text, std::size_t from,
                                                        std::chrono::milliseconds timeout) const {
  return WaitForGatewayLine(
      [&text](const std::string& line) { return line.find(text) != std::string::npos; }, from,
      timeout);
}

Env AgentHome::ClientEnv() const {
  return {{"HOME", root_.path().string()}, {"DATA_DIR", data_dir().string()}};
}

Env AgentHome::DaemonEnv(const std::string& url, const std::string& ca_file) const {
  Env env = ClientEnv();
  env["CONTROLLER_URL"] = url;
  // An empty ca_file leaves CONTROLLER_CA_FILE unset rather than empty.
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
  // Waits for a socket that accepts connections, not just a file on disk, so tests can send
  // requests at once.
  if (!WaitForSocket(home.socket(), 10s)) {
    throw std::runtime_error("keltoagentd did not start: " + process_->Stderr());
  }
}

int ConnectUnix(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and at most sizeof sun_path - 1 bytes are copied, so the path stays
  // NUL-terminated; a longer path is cut. SOCK_CLOEXEC keeps the descriptor out of programs
  // started later.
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
  // Zero timeout. poll reports end of file as readable too, so a closed connection counts as
  // answered.
  return ::poll(&readable, 1, 0) > 0;
}

std::string PendingRequest::Answer(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string answer;
  // Stops at the first newline, at the deadline (left is recomputed each round), on a poll failure
  // or at end of file. It returns whatever has come by then.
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
  // The line reads like "VmHWM:    1234 kB". 6 is the length of "VmHWM:", and strtoull skips the
  // spaces and stops at " kB".
  return std::strtoull(status.c_str() + at + 6, nullptr, 10);
}

bool WaitForSocket(const fs::path& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try connects and closes at once, and retries every 20 ms.
    if (const int fd = ConnectUnix(path); fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace kelto::e2e
