/*
 * Implements the session fixture and its two kinds of client. SessionStack starts sshd, the
 * devstack that relays to it and an enrolled daemon, in the order their mutual dependencies
 * require, and returns only once the tunnel has said hello. RawSession speaks the daemon's IPC
 * directly: it sends a request, splits off the first line as the answer and collects everything
 * after it as terminal output. PtyProgram runs a client in a pseudo-terminal and watches its
 * output, its terminal modes and its exit. The /proc counters let tests check that the daemon
 * leaves nothing behind.
 */
#include "tests/e2e/terminal_session.h"

#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

namespace kelto::e2e {
namespace fs = std::filesystem;

namespace {

// Matches the gateway log line of a tunnel's hello frame.
bool IsHello(const std::string& line) { return line.starts_with(R"(control {"type":"hello")"); }

// Splits at line feeds; text after the last one is dropped, so a line still being written is never
// returned: "a\nb" gives {"a"}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Returns 0 when the directory cannot be opened, as when the process has exited.
std::size_t CountEntries(const fs::path& dir) {
  std::error_code error;
  auto entries = fs::directory_iterator(dir, error);
  if (error) return 0;
  return static_cast<std::size_t>(std::distance(entries, fs::directory_iterator()));
}

}  // namespace

// Members are destroyed in reverse order, so the daemon stops before the devstack and sshd, and
// the trust directory goes last.
SessionStack::SessionStack(std::vector<std::string> devstack_flags)
    : user_(test::CurrentUserName()) {
  // sshd reads its trusted CAs at each authentication, so the file may be filled in once the
  // devstack has made its user CA; the devstack in turn needs sshd's port.
  const fs::path trusted = trust_dir_.path() / "user_ca.pub";
  // An empty file lets sshd start before the devstack has made the user CA.
  std::ofstream(trusted).flush();
  sshd_ = std::make_unique<test::TestSshd>(test::TestSshdOptions{.trusted_user_ca_keys = trusted});
  std::vector<std::string> flags = {
      "-device", std::string(kDevice) + ",lab-box,linux,online,true,false", "-device-ssh",
      std::string(kDevice) + "=127.0.0.1:" + std::to_string(sshd_->port())};
  flags.insert(flags.end(), devstack_flags.begin(), devstack_flags.end());
  devstack_ = std::make_unique<Devstack>(flags, AnnouncedGateway::kOwn);
  // Fills the trusted CA file now that the devstack exists; sshd picks it up at the next
  // authentication.
  fs::copy_file(devstack_->user_ca_file(), trusted, fs::copy_options::overwrite_existing);

  daemon_ = std::make_unique<Daemon>(
      home_, home_.DaemonEnv(devstack_->url(), devstack_->ca_file().string()));
  const RunResult enrolled =
      home_.Ctl({"enroll", "-token", kToken, "-identity", kIdentity, "-label", "lab"});
  if (enrolled.status != 0) throw std::runtime_error("enroll failed: " + enrolled.err);
  // Returns only once the daemon's tunnel has said hello, so sessions opened by tests find it up.
  if (!devstack_->WaitForGatewayLine(IsHello)) {
    throw std::runtime_error("no tunnel: " + daemon_->process().Stderr());
  }
}

// One string per line of the devstack's host-key log.
std::vector<std::string> SessionStack::HostKeyReports() const {
  return Lines(ReadFile(devstack_->hostkeys_log()));
}

void SessionStack::ReplaceSshdHostKey() {
  const int port = sshd_->port();
  const fs::path trusted = trust_dir_.path() / "user_ca.pub";
  // The old sshd is destroyed first so its port is free for the new one, which trusts the same CA
  // file.
  sshd_.reset();
  sshd_ = std::make_unique<test::TestSshd>(
      test::TestSshdOptions{.trusted_user_ca_keys = trusted, .port = port});
}

// A zero size leaves its field out of the request; (user, 100, 30) adds ,"cols":100,"rows":30.
std::string StartSessionRequest(const std::string& user, int cols, int rows) {
  std::string request = std::string(R"({"cmd":"start_session","sessionJwt":")") + kToken +
                        R"(","deviceId":")" + kDevice + R"(","targetUsername":")" + user +
                        R"(","mfa":true,"sourceHealthy":true)";
  if (cols != 0) request += R"(,"cols":)" + std::to_string(cols);
  if (rows != 0) request += R"(,"rows":)" + std::to_string(rows);
  return request + "}\n";
}

RawSession::RawSession(const fs::path& socket, const std::string& request)
    : fd_(ConnectUnix(socket)) {
  if (fd_ < 0) throw std::runtime_error("cannot connect to " + socket.string());
  Send(request);
  // The set-up waits for the Controller, the Gateway and the device: generous.
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  // Reads until the first line feed arrives, the connection ends or 90 s pass.
  while (output_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline &&
         ReadSome(1s)) {
  }
  const auto end = output_.find('\n');
  if (end == std::string::npos) throw std::runtime_error("no answer: " + output_);
  answer_ = output_.substr(0, end);
  // Whatever arrived after the answer line is already terminal output and is kept.
  output_.erase(0, end + 1);
}

RawSession::~RawSession() { Close(); }

bool RawSession::ok() const { return answer_.starts_with(R"({"ok":true)"); }

std::string RawSession::session_id() const {
  std::smatch id;
  // The id is 32 lowercase hex digits; an answer without one gives an empty string.
  std::regex_search(answer_, id, std::regex(R"re("sessionId":"([0-9a-f]{32})")re"));
  return id.empty() ? "" : id[1].str();
}

void RawSession::Send(const std::string& text) {
  // MSG_NOSIGNAL makes a send on a closed connection fail instead of raising SIGPIPE in the test;
  // any short send throws.
  if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("short write");
  }
}

bool RawSession::ReadSome(std::chrono::milliseconds timeout) {
  if (ended_) return false;
  pollfd pfd{fd_, POLLIN, 0};
  // A poll timeout or error counts as still open; only a read of 0 or an error marks the end, and
  // once set `ended_` stays set.
  if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return true;
  char buffer[16384];
  const ssize_t got = ::read(fd_, buffer, sizeof buffer);
  if (got <= 0) {
    ended_ = true;
    return false;
  }
  output_.append(buffer, static_cast<std::size_t>(got));
  return true;
}

bool RawSession::WaitForOutput(const std::string& text, std::size_t from,
                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // `from` is clamped to the output's size, so a mark beyond it searches from the end.
  while (output_.find(text, std::min(from, output_.size())) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline || !ReadSome(100ms)) return false;
  }
  return true;
}

bool RawSession::WaitForEnd(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Keeps reading while the connection is open; true only once ReadSome has seen its end.
  while (ReadSome(100ms)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return true;
}

void RawSession::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes Close safe to call again, as the destructor does after an explicit
  // Close.
  fd_ = -1;
}

PtyProgram::PtyProgram(std::vector<std::string> argv, const Env& env) {
  int slave = -1;
  // The pty starts at 24 rows by 80 columns; the initial modes are read from the master before the
  // child runs.
  winsize size{.ws_row = 24, .ws_col = 80, .ws_xpixel = 0, .ws_ypixel = 0};
  if (::openpty(&master_, &slave, nullptr, nullptr, &size) != 0) {
    throw std::runtime_error("openpty failed");
  }
  ::tcgetattr(master_, &initial_);
  std::vector<std::string> env_text;
  // The environment strings are built before fork, so the child only has to collect pointers into
  // them.
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  pid_ = ::fork();
  // In the child, login_tty makes the slave its controlling terminal and standard streams; argv[0]
  // must be a path, since execve does no search, and 127 reports a failed exec.
  if (pid_ == 0) {
    ::close(master_);
    ::login_tty(slave);
    std::vector<char*> args, envp;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);
}

PtyProgram::~PtyProgram() {
  // A program whose exit Wait never saw is killed and reaped, so no child outlives the test.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(master_);
}

termios PtyProgram::modes() const {
  termios now{};
  ::tcgetattr(master_, &now);
  return now;
}

bool PtyProgram::WaitForRawMode(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Raw mode shows as ICANON cleared; output is drained meanwhile so the program never blocks on a
  // full terminal.
  while (modes().c_lflag & ICANON) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Drain(20ms);
  }
  return true;
}

void PtyProgram::Type(const std::string& text) {
  if (::write(master_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("short write to the terminal");
  }
}

void PtyProgram::Drain(std::chrono::milliseconds timeout) {
  pollfd pfd{master_, POLLIN, 0};
  // One read per call at most; nothing is read after a timeout.
  if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return;
  char buffer[16384];
  const ssize_t got = ::read(master_, buffer, sizeof buffer);
  // EIO once the program and all its children have closed the terminal.
  if (got > 0) output_.append(buffer, static_cast<std::size_t>(got));
}

bool PtyProgram::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (output_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Drain(100ms);
  }
  return true;
}

std::optional<int> PtyProgram::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_ && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // A program killed by a signal maps to 128 plus its number: SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    Drain(20ms);
  }
  return status_;
}

void PtyProgram::Signal(int signal_number) { ::kill(pid_, signal_number); }

bool SameModes(const termios& a, const termios& b) {
  // Compares the four flag words and every control character; the line speeds are not compared.
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc);
}

std::size_t OpenDescriptors(pid_t pid) {
  // Counts entries of /proc/<pid>/fd, or 0 once the process is gone.
  return CountEntries(fs::path("/proc") / std::to_string(pid) / "fd");
}

std::size_t Threads(pid_t pid) {
  return CountEntries(fs::path("/proc") / std::to_string(pid) / "task");
}

}  // namespace kelto::e2e
