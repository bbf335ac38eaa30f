// keltoagentctl's own behaviour: its usage, flags and messages, and the exact requests it
// sends (checked against a stand-in daemon that records them).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "tests/e2e/fixtures.h"
#include "tests/support/ctl_exchanges.h"

namespace kelto::e2e {
namespace {

constexpr char kUsage[] = R"(keltoagentctl -- talk to the local keltoagentd daemon

Usage:
  keltoagentctl ping
  keltoagentctl status
  keltoagentctl enroll -token <session-jwt> -identity <identity-id> -label <device-label>
  keltoagentctl ssh -token <session-jwt> -device <device-id> -user <target-os-username>
  keltoagentctl ui [-controller <url>] [-once] [-no-browser] ...   graphical terminal in your browser

Get -token and -identity from the Kelto Control Center after logging in
(GET /api/whoami with your session token gives you identityId).
Environment: KELTO_AGENT_SOCKET overrides the default IPC address (a Unix socket
path, or \\.\pipe\<name> on Windows, where the default is the per-user pipe
\\.\pipe\kelto-agent-<your SID>).
)";

constexpr char kEnrollHelp[] = R"(Usage of enroll:
  -identity string
    	your identityId from GET /api/whoami (required)
  -label string
    	a name for this device, e.g. "Tovan's MacBook" (required)
  -token string
    	your Kelto session token (required)
)";

// Answers one connection with a fixed reply and keeps the request line it received. It waits
// for that connection until the test asks for the request, when the client has ended, or a
// generous deadline has passed: a client that never connects shows as an empty request.
class FakeDaemon {
 public:
  FakeDaemon(const std::filesystem::path& socket, std::string reply) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 1) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
      throw std::runtime_error("fake daemon cannot listen");
    }
    request_ = std::async(std::launch::async,
                          [this, reply = std::move(reply)] { return serveOne(reply); });
  }
  ~FakeDaemon() {
    stopWaiting();
    if (request_.valid()) request_.wait();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  std::string request() {
    stopWaiting();
    return request_.get();
  }

 private:
  std::string serveOne(const std::string& reply) {
    pollfd ready[] = {{.fd = listener_, .events = POLLIN, .revents = 0},
                      {.fd = wake_[0], .events = POLLIN, .revents = 0}};
    // A connection already queued wins over the wake-up.
    if (::poll(ready, 2, 30'000) <= 0 || !(ready[0].revents & POLLIN)) return "";
    const int conn = ::accept(listener_, nullptr, nullptr);
    std::string line;
    char c;
    while (::read(conn, &c, 1) == 1) {
      line += c;
      if (c == '\n') break;
    }
    if (::write(conn, reply.data(), reply.size()) < 0) line += "<reply not sent>";
    ::close(conn);
    return line;
  }
  void stopWaiting() {
    const char byte = 0;
    // Two bytes at most are ever written, which no pipe refuses.
    [[maybe_unused]] const ssize_t written = ::write(wake_[1], &byte, 1);
  }

  int listener_;
  int wake_[2];
  std::future<std::string> request_;
};

TEST(CtlUsage, PrintsTheUsageForAMissingOrUnknownCommand) {
  AgentHome home;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"PING"}, {"-h"}, {"help"}}) {
    const RunResult result = home.Ctl(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, kUsage);
    EXPECT_EQ(result.out, "");
  }
}

TEST(CtlEnrollFlags, HelpUnknownFlagsAndMissingValues) {
  AgentHome home;  // no daemon: a command that dialled would say it cannot reach it
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"enroll", "-token", "t", "-identity", "i"}, 1, kEnrollHelp},
      {{"enroll", "--token=t", "-identity=i", "--", "-label", "l"}, 1, kEnrollHelp},
      {{"enroll", "-h"}, 0, kEnrollHelp},
      {{"enroll", "-bogus", "x"},
       2,
       std::string("flag provided but not defined: -bogus\n") + kEnrollHelp},
      {{"enroll", "-token"}, 2, std::string("flag needs an argument: -token\n") + kEnrollHelp},
  };
  for (const auto& c : cases) {
    const RunResult result = home.Ctl(c.args);
    EXPECT_EQ(result.status, c.status) << c.args.back();
    EXPECT_EQ(result.err, c.err) << c.args.back();
  }
}

TEST(CtlDial, UnreachableDaemonPrintsBothLines) {
  AgentHome home;
  const RunResult result = home.Ctl({"ping"});
  EXPECT_EQ(result.status, 1);
  const std::string address = home.socket().string();
  EXPECT_EQ(result.err,
            test::ctl::CannotReach(
                address, "dial unix " + address + ": connect: no such file or directory"));
}

TEST(CtlDial, SocketVariablesComeFirstInOrder) {
  AgentHome home;
  TempDir dir;
  Env env = home.ClientEnv();
  env["IPC_SOCKET_PATH"] = (dir / "ipc.sock").string();
  RunResult result = RunProgram({(BinDir() / "keltoagentctl").string(), "ping"}, env);
  EXPECT_NE(result.err.find("at " + (dir / "ipc.sock").string() + ":"), std::string::npos);
  env["KELTO_AGENT_SOCKET"] = (dir / "kelto.sock").string();
  result = RunProgram({(BinDir() / "keltoagentctl").string(), "ping"}, env);
  EXPECT_NE(result.err.find("at " + (dir / "kelto.sock").string() + ":"), std::string::npos);
}

TEST(CtlCommands, SendExactRequestsAndReportAnswers) {
  std::vector<test::ctl::Exchange> cases = test::ctl::Exchanges();
  // Refused on its flags before it dials: the stand-in daemon must not wait for it forever.
  cases.push_back({{"enroll", "-token", "t"}, "{\"ok\":true}\n", "", 1, "", kEnrollHelp});
  for (const auto& c : cases) {
    AgentHome home;
    std::filesystem::create_directories(home.data_dir());
    FakeDaemon daemon(home.socket(), c.reply);
    const RunResult result = home.Ctl(c.args);
    EXPECT_EQ(daemon.request(), c.request);
    EXPECT_EQ(result.status, c.status) << c.request;
    EXPECT_EQ(result.out, test::ctl::ExpectedOut(c, home.socket().string()));
    EXPECT_EQ(result.err, c.err);
  }
}

}  // namespace
}  // namespace kelto::e2e
