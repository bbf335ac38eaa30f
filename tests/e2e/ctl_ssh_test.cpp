// keltoagentctl ssh against a stand-in daemon: the request it sends, what it does with the
// answer, the bytes it copies both ways, and the terminal it leaves behind however the session
// ends (run in a real pseudo-terminal).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/terminal_session.h"

namespace kelto::e2e {
namespace {

constexpr char kSshUsage[] = R"(Usage of ssh:
  -device string
    	the deviceId to connect to, from GET /api/devices (required)
  -token string
    	your Kelto session token (required)
  -user string
    	the OS username on the target to authenticate as (required)
)";

constexpr char kRequest[] =
    "{\"cmd\":\"start_session\",\"sessionJwt\":\"tok\\u003cen\\u003e\",\"deviceId\":\"dev-1\","
    "\"targetUsername\":\"alice\",\"mfa\":true,\"sourceHealthy\":true}\n";
const std::vector<std::string> kSshArgs = {"ssh",   "-token", "tok<en>", "-device",
                                           "dev-1", "-user",  "alice"};
constexpr char kAccepted[] = "{\"ok\":true,\"sessionId\":\"s-1\"}\n";

// Generous for a busy machine or a sanitizer build; a test only waits this long when it fails.
constexpr auto kDeadline = 20s;

bool Readable(int fd, std::chrono::milliseconds timeout) {
  pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&ready, 1, static_cast<int>(timeout.count())) > 0;
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) throw std::runtime_error("write failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Up to `size` bytes, fewer when the peer ends or nothing comes for kDeadline.
std::string ReadUpTo(int fd, std::size_t size) {
  std::string got;
  char buffer[4096];
  while (got.size() < size && Readable(fd, kDeadline)) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, size - got.size()));
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

std::string ReadLine(int fd) {
  std::string line;
  while (line.empty() || line.back() != '\n') {
    const std::string byte = ReadUpTo(fd, 1);
    if (byte.empty()) break;
    line += byte;
  }
  return line;
}

// The daemon's socket with nothing behind it but the test, which plays the daemon's part on the
// connection it accepts.
class StandIn {
 public:
  explicit StandIn(const AgentHome& home) {
    std::filesystem::create_directories(home.data_dir());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, home.socket().c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4) != 0) {
      throw std::runtime_error("stand-in daemon cannot listen");
    }
  }
  ~StandIn() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listener_);
  }

  // True when a client has connected (and not yet been accepted).
  bool Dialled() const { return Readable(listener_, 0ms); }

  // Accepts the client and reads its request line; empty when nobody came.
  std::string AcceptRequest() {
    if (!Readable(listener_, kDeadline)) return "";
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return ReadLine(conn_);
  }
  int conn() const { return conn_; }
  void Close() {
    ::close(conn_);
    conn_ = -1;
  }

 private:
  int listener_ = -1;
  int conn_ = -1;
};

// keltoagentctl started with the standard descriptors given, standard error to a file.
class Ctl {
 public:
  Ctl(const AgentHome& home, const std::vector<std::string>& args, int in, int out,
      int controlling_terminal = -1) {
    std::vector<std::string> argv = {(BinDir() / "keltoagentctl").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    for (const auto& [name, value] : home.ClientEnv()) env.push_back(name + "=" + value);
    std::vector<char*> c_argv, c_env;
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    for (auto& e : env) c_env.push_back(e.data());
    c_env.push_back(nullptr);
    const std::string err_path = (dir_ / "stderr").string();

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Only async-signal-safe calls from here to exec.
      if (controlling_terminal >= 0) {
        ::setsid();
        ::ioctl(controlling_terminal, TIOCSCTTY, 0);
      }
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
      ::execve(c_argv[0], c_argv.data(), c_env.data());
      ::_exit(127);
    }
  }
  ~Ctl() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }

  // The exit status (128 + the signal number when a signal ended it); -1 while it runs on.
  int Wait() {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!status_) {
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      } else if (std::chrono::steady_clock::now() >= deadline) {
        return -1;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return *status_;
  }
  void Signal(int signal_number) { ::kill(pid_, signal_number); }
  std::string Stderr() const { return ReadFile(dir_ / "stderr"); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A file opened for a child's standard descriptor, closed with the test.
class File {
 public:
  File(const std::filesystem::path& path, int flags) : fd_(::open(path.c_str(), flags, 0600)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path.string());
  }
  ~File() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

TEST(CtlSshFlags, MissingValuesHelpAndSyntaxErrorsEndItBeforeItDials) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"ssh", "-token", "t", "-device", "d"}, 1, kSshUsage},
      {{"ssh", "-token", "t", "-device", "d", "-user", ""}, 1, kSshUsage},
      {{"ssh", "-token=t", "-user", "u", "-device="}, 1, kSshUsage},
      {{"ssh", "-help"}, 0, kSshUsage},
      {{"ssh", "-token", "t", "-bogus", "x"},
       2,
       std::string("flag provided but not defined: -bogus\n") + kSshUsage},
      {{"ssh", "-user"}, 2, std::string("flag needs an argument: -user\n") + kSshUsage},
  };
  for (const auto& c : cases) {
    AgentHome home;
    StandIn daemon(home);
    const RunResult result = home.Ctl(c.args);
    EXPECT_EQ(result.status, c.status) << c.args.back();
    EXPECT_EQ(result.err, c.err) << c.args.back();
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(daemon.Dialled()) << c.args.back();
  }
}

TEST(CtlSshRequest, SendsOneLineAndReportsAStartThatFailed) {
  const struct {
    std::string reply;  // then the stand-in closes the connection
    std::string err;
  } cases[] = {
      {"{\"ok\":false,\"error\":\"no live tunnel to the gateway right now\"}\nnot output",
       "Could not start session: no live tunnel to the gateway right now\n"},
      {"", "keltoagentctl: read response: EOF\n"},
      {"{\"ok\":tru", "keltoagentctl: read response: unexpected EOF\n"},
      {"{\"ok\":\"yes\"}\n",
       "keltoagentctl: read response: json: member \"ok\": cannot read string into boolean\n"},
  };
  for (const auto& c : cases) {
    AgentHome home;
    StandIn daemon(home);
    TempDir dir;
    File in("/dev/null", O_RDONLY);
    File out(dir / "stdout", O_WRONLY | O_CREAT);
    Ctl ctl(home, kSshArgs, in.fd(), out.fd());
    EXPECT_EQ(daemon.AcceptRequest(), kRequest);
    WriteAll(daemon.conn(), c.reply);
    daemon.Close();
    EXPECT_EQ(ctl.Wait(), 1) << c.err;
    EXPECT_EQ(ctl.Stderr(), c.err);
    EXPECT_EQ(ReadFile(dir / "stdout"), "");
  }
}

TEST(CtlSshSession, OutputBehindTheAnswerFirstAndFileInputSentWithoutEndingTheSession) {
  AgentHome home;
  StandIn daemon(home);
  TempDir dir;
  // Longer than one read, with the bytes a terminal would have turned into signals or lines.
  std::string input = "echo hi\r\n\x03\x04\x1a";
  input += std::string(1, '\0');
  for (int i = 0; input.size() < 10'000; ++i) input += std::to_string(i) + ' ';
  std::ofstream(dir / "stdin", std::ios::binary) << input;
  File in(dir / "stdin", O_RDONLY);
  File out(dir / "stdout", O_WRONLY | O_CREAT);
  Ctl ctl(home, kSshArgs, in.fd(), out.fd());

  ASSERT_EQ(daemon.AcceptRequest(), kRequest);
  WriteAll(daemon.conn(), std::string(kAccepted) + "first output");
  EXPECT_EQ(ReadUpTo(daemon.conn(), input.size()), input);

  // Still running once its input has ended: it shows output sent afterwards, and it has
  // neither sent more nor ended its side of the connection.
  WriteAll(daemon.conn(), "later output");
  ASSERT_TRUE(WaitForFileText(dir / "stdout", "later output", kDeadline));
  char byte;
  EXPECT_EQ(::recv(daemon.conn(), &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);

  daemon.Close();
  EXPECT_EQ(ctl.Wait(), 0);
  EXPECT_EQ(ReadFile(dir / "stdout"), "\nfirst outputlater output");
  EXPECT_EQ(ctl.Stderr(), "");
}

// How a session in a terminal ends.
enum class Ending {
  kDaemonCloses,  // the remote shell exited
  kDaemonDies,    // the connection is reset with the client's bytes unread
  kSignal,
};

TEST(CtlSshTerminal, ModesComeBackHoweverTheSessionEnds) {
  const struct {
    const char* name;
    Ending ending;
    int signal_number;
    int status;
  } cases[] = {
      {"shell exits", Ending::kDaemonCloses, 0, 0},
      {"daemon dies", Ending::kDaemonDies, 0, 0},
      {"SIGTERM", Ending::kSignal, SIGTERM, 128 + SIGTERM},
      {"SIGHUP", Ending::kSignal, SIGHUP, 128 + SIGHUP},
      {"SIGINT", Ending::kSignal, SIGINT, 128 + SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    termios before{};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ICANON);
    {
      AgentHome home;
      StandIn daemon(home);
      Ctl ctl(home, kSshArgs, slave, slave, slave);
      ASSERT_EQ(daemon.AcceptRequest(), kRequest);
      WriteAll(daemon.conn(), kAccepted);

      termios during{};
      const auto deadline = std::chrono::steady_clock::now() + kDeadline;
      while (::tcgetattr(slave, &during) == 0 && (during.c_lflag & ICANON) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_FALSE(during.c_lflag & (ICANON | ECHO | ISIG));

      // Keys go as typed: Ctrl+C as a byte, Enter as a carriage return.
      const std::string keys = "a\x03\r";
      WriteAll(master, keys);
      switch (c.ending) {
        case Ending::kDaemonCloses:
          EXPECT_EQ(ReadUpTo(daemon.conn(), keys.size()), keys);
          daemon.Close();
          break;
        case Ending::kDaemonDies:
          ASSERT_TRUE(Readable(daemon.conn(), kDeadline));
          daemon.Close();
          break;
        case Ending::kSignal:
          EXPECT_EQ(ReadUpTo(daemon.conn(), keys.size()), keys);
          ctl.Signal(c.signal_number);
          break;
      }
      EXPECT_EQ(ctl.Wait(), c.status);
      EXPECT_EQ(ctl.Stderr(), "");
    }
    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_TRUE(SameModes(before, after));
    ::close(master);
    ::close(slave);
  }
}

}  // namespace
}  // namespace kelto::e2e
