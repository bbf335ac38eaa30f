#pragma once

// A device behind the development Gateway, a daemon enrolled with its tunnel up, and the two
// ways a user opens a terminal on the device: a raw "start_session" connection and
// `keltoagentctl ssh` in a pseudo-terminal.

#include <termios.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/fixtures.h"
#include "tests/support/test_sshd.h"

namespace kelto::e2e {

inline constexpr char kDevice[] = "dev-1";

// The device's sshd, trusting the devstack's user CA; the devstack, relaying the device's
// sessions to it; and an enrolled daemon whose tunnel has said hello.
class SessionStack {
 public:
  explicit SessionStack(std::vector<std::string> devstack_flags = {});

  Devstack& devstack() { return *devstack_; }
  test::TestSshd& sshd() { return *sshd_; }
  const AgentHome& home() const { return home_; }
  Daemon& daemon() { return *daemon_; }
  // The user that sshd accepts: the one running the tests.
  const std::string& user() const { return user_; }
  // One line per host-key report: "<kind> <deviceId> <key>".
  std::vector<std::string> HostKeyReports() const;
  // Starts the device's sshd again on its port with a fresh host key.
  void ReplaceSshdHostKey();

 private:
  test::TempDir trust_dir_;
  std::unique_ptr<test::TestSshd> sshd_;
  std::unique_ptr<Devstack> devstack_;
  AgentHome home_;
  std::unique_ptr<Daemon> daemon_;
  std::string user_;
};

// The request that `keltoagentctl ssh` sends, with an optional terminal size.
std::string StartSessionRequest(const std::string& user, int cols = 0, int rows = 0);

// A terminal session on a raw IPC connection: the answer line, then the terminal's bytes.
class RawSession {
 public:
  RawSession(const std::filesystem::path& socket, const std::string& request);
  ~RawSession();
  RawSession(const RawSession&) = delete;
  RawSession& operator=(const RawSession&) = delete;

  // The answer line without its line feed.
  const std::string& answer() const { return answer_; }
  bool ok() const;
  std::string session_id() const;
  // Terminal output received so far (what followed the answer's line feed).
  const std::string& output() const { return output_; }

  void Send(const std::string& text);
  // Reads until the output from `from` on contains `text`; false after `timeout` or at the end.
  bool WaitForOutput(const std::string& text, std::size_t from = 0,
                     std::chrono::milliseconds timeout = 60s);
  // Reads until the daemon closes the connection; false after `timeout`.
  bool WaitForEnd(std::chrono::milliseconds timeout = 60s);
  void Close();

 private:
  // One read of at most `timeout`; false at the end of the connection.
  bool ReadSome(std::chrono::milliseconds timeout);

  int fd_ = -1;
  bool ended_ = false;
  std::string answer_;
  std::string output_;
};

// A program run in a pseudo-terminal of its own, as a user's console.
class PtyProgram {
 public:
  PtyProgram(std::vector<std::string> argv, const Env& env);
  ~PtyProgram();
  PtyProgram(const PtyProgram&) = delete;
  PtyProgram& operator=(const PtyProgram&) = delete;

  // The terminal's settings as the program found them, and as they are now.
  const termios& initial_modes() const { return initial_; }
  termios modes() const;
  // Waits until the program has switched its terminal to raw mode: what is typed before that
  // is thrown away by the switch.
  bool WaitForRawMode(std::chrono::milliseconds timeout = 60s);
  void Type(const std::string& text);
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = 60s);
  const std::string& output() const { return output_; }
  // The exit status (128 + signal when killed), or nothing after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 60s);
  void Signal(int signal_number);

 private:
  void Drain(std::chrono::milliseconds timeout);

  int master_ = -1;
  pid_t pid_ = -1;
  termios initial_{};
  std::string output_;
  std::optional<int> status_;
};

bool SameModes(const termios& a, const termios& b);

// Open descriptors and threads of a process, from /proc.
std::size_t OpenDescriptors(pid_t pid);
std::size_t Threads(pid_t pid);

}  // namespace kelto::e2e
