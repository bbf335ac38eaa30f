/*
 * Runs a terminal client as a child process in two ways. Pipes on its standard input and output
 * let the bulk run count output, and a pseudo-terminal lets the echo run time single keystrokes.
 * Both build the exec image before fork, so the child only duplicates descriptors and execs. Both
 * finish with EndProcess, which waits for the child and kills it after a grace period.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <thread>

#include "bench/terminal_client.h"

// The parent's environment, copied into each child's.
extern char** environ;

namespace kelto::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Long enough for a session's set-up (ticket, tunnel stream, SSH handshake) on a busy machine.
constexpr auto kReadyWait = 60s;
constexpr auto kEchoWait = 10s;
constexpr auto kExitWait = 10s;

// argv and environment as exec wants them, made before fork: the child may only make
// async-signal-safe calls.
class ExecImage {
 public:
  // Parent variables named in extra_env are skipped, so the extra value replaces them instead of
  // appearing twice.
  explicit ExecImage(const TerminalClient& client) : argv_(client.argv) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (!client.extra_env.contains(text.substr(0, text.find('=')))) env_.push_back(text);
    }
    for (const auto& [name, value] : client.extra_env) env_.push_back(name + "=" + value);
    // The char* arrays point into argv_ and env_, so the object must stay alive and those vectors
    // unchanged until Exec.
    for (auto& arg : argv_) c_argv_.push_back(arg.data());
    c_argv_.push_back(nullptr);
    for (auto& entry : env_) c_env_.push_back(entry.data());
    c_env_.push_back(nullptr);
  }
  // execvpe searches PATH for the program; if it returns, the child exits with 127.
  [[noreturn]] void Exec() {
    ::execvpe(c_argv_[0], c_argv_.data(), c_env_.data());
    ::_exit(127);
  }

 private:
  std::vector<std::string> argv_, env_;
  std::vector<char*> c_argv_, c_env_;
};

// The exit status, or 128 + the signal that ended it; nothing when it runs on after `wait`.
std::optional<int> WaitExit(pid_t pid, Clock::duration wait) {
  // Polls with WNOHANG every 10 ms instead of blocking, so the wait can time out.
  const auto deadline = Clock::now() + wait;
  for (;;) {
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) == pid) {
      // A child ended by SIGKILL (9) gives 137.
      return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// Gives the child kExitWait to end by itself, then kills it and waits as long again; -1 if it
// still has not been reaped.
int EndProcess(pid_t pid) {
  if (auto status = WaitExit(pid, kExitWait)) return *status;
  ::kill(pid, SIGKILL);
  return WaitExit(pid, kExitWait).value_or(-1);
}

// Retries on EINTR and after short writes; a zero-byte write counts as failure, so the loop cannot
// spin.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends what `fd` has to `into`, waiting until `deadline`; false at its end or the deadline.
bool ReadSome(int fd, std::string& into, Clock::time_point deadline) {
  // poll takes milliseconds; a deadline already passed fails without polling, and a poll timeout
  // (0) fails too.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
  if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  // Zero bytes or a read error both end the reading.
  if (n <= 0) return false;
  into.append(buffer, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

Result<BulkRun> RunCountingOutput(const TerminalClient& client, const std::string& input) {
  ExecImage image(client);
  int in[2], out[2];
  // O_CLOEXEC keeps the pipes out of the exec'd program, except the two ends dup2 installs as 0
  // and 1, since dup2's copies lack the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    return Fail(Error::FromErrno(errno));
  }
  // The clock starts before fork, so process start-up counts in the elapsed time.
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(Error::FromErrno(errno));
  if (pid == 0) {
    // A failed dup2 ends the child with the same 127 as a failed exec.
    if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0) ::_exit(127);
    image.Exec();
  }
  ::close(in[0]);
  ::close(out[1]);
  // The input is a line or two, far below a pipe's capacity; the pipe stays open until the end,
  // so that an input that ends does not end the session.
  const bool sent = WriteAll(in[1], input);

  BulkRun run;
  std::vector<char> buffer(1 << 16);
  // Reads until end of file, which comes only once every holder of the pipe's write end has closed
  // it.
  for (;;) {
    const ssize_t n = ::read(out[0], buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.bytes += static_cast<std::uint64_t>(n);
  }
  // Elapsed is taken at the end of output, before waiting for the exit.
  run.elapsed = Clock::now() - start;
  ::close(out[0]);
  ::close(in[1]);
  // The child is reaped before a failed write is reported, so it is not left behind.
  const int status = EndProcess(pid);
  if (!sent) return Fail("cannot write the client's input");
  if (status != 0) return Fail(fmt::format("{} ended with status {}", client.argv[0], status));
  return run;
}

Result<std::vector<std::chrono::duration<double>>> TimeEchoes(const TerminalClient& client,
                                                              const std::string& setup,
                                                              const std::string& ready,
                                                              int keystrokes,
                                                              const std::string& finish) {
  ExecImage image(client);
  int master = -1, slave = -1;
  // The window size is set at creation, so the client starts with a 40-by-120 terminal.
  winsize size{.ws_row = 40, .ws_col = 120, .ws_xpixel = 0, .ws_ypixel = 0};
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    return Fail(Error::FromErrno(errno));
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(Error::FromErrno(errno));
  // setsid leaves the child with no controlling terminal, and TIOCSCTTY then makes the slave its
  // controlling terminal.
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    if (::dup2(slave, 0) < 0 || ::dup2(slave, 1) < 0 || ::dup2(slave, 2) < 0) ::_exit(127);
    if (slave > 2) ::close(slave);
    image.Exec();
  }

  // Every exit path goes through here: it types finish, reaps or kills the child, closes both ends
  // and passes the outcome through unchanged.
  auto finished = [&](Result<std::vector<std::chrono::duration<double>>> outcome) {
    WriteAll(master, finish);
    EndProcess(pid);
    ::close(slave);
    ::close(master);
    return outcome;
  };

  // Typed before the client made the terminal raw, the setup could be flushed away with the
  // change of mode.
  termios mode{};
  const auto raw_deadline = Clock::now() + kReadyWait;
  // ICANON cleared means the client has put the terminal in raw mode; this polls every 10 ms up to
  // kReadyWait and stops early if tcgetattr fails.
  while (::tcgetattr(slave, &mode) == 0 && (mode.c_lflag & ICANON) && Clock::now() < raw_deadline) {
    std::this_thread::sleep_for(10ms);
  }
  if (mode.c_lflag & ICANON) return finished(Fail("the client never made its terminal raw"));

  std::string output;
  if (!WriteAll(master, setup)) return finished(Fail("cannot type the setup"));
  const auto ready_deadline = Clock::now() + kReadyWait;
  // Output accumulates across reads, since the marker may arrive split over several of them.
  while (output.find(ready) == std::string::npos) {
    if (!ReadSome(master, output, ready_deadline)) {
      return finished(Fail(fmt::format("no \"{}\" in the output: {}", ready, output)));
    }
  }

  std::vector<std::chrono::duration<double>> round_trips;
  for (int i = 0; i < keystrokes; ++i) {
    // Keys cycle from a to z: keystroke 27 (i = 26) is 'a' again.
    const char key = static_cast<char>('a' + i % 26);
    // Cleared for each keystroke, so an earlier echo of the same letter cannot end this wait.
    output.clear();
    const auto start = Clock::now();
    if (!WriteAll(master, std::string_view(&key, 1))) return finished(Fail("cannot type"));
    const auto deadline = start + kEchoWait;
    while (output.find(key) == std::string::npos) {
      if (!ReadSome(master, output, deadline)) {
        return finished(Fail(fmt::format("no echo of keystroke {}", i + 1)));
      }
    }
    // The round trip includes the time of the write itself.
    round_trips.push_back(Clock::now() - start);
  }
  return finished(std::move(round_trips));
}

}  // namespace kelto::bench
