// The daemon's Gateway tunnel against the development Gateway: up after enrollment, announced
// by hello and heartbeats, redialled while the Gateway is away, and the start-up faults that
// stop the daemon.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <regex>

#include "tests/e2e/fixtures.h"

namespace kelto::e2e {
namespace {

namespace fs = std::filesystem;

constexpr auto kLogWait = 60s;

// Enrolls `home` with a daemon of its own, which is gone again when this returns. Its tunnel
// is sent where nothing listens, so that the Gateway hears only from the daemon under test.
void Enroll(const AgentHome& home, const Devstack& devstack) {
  Env env = home.DaemonEnv(devstack.url(), devstack.ca_file().string());
  env["GATEWAY_ADDR"] = "127.0.0.1:1";
  Daemon daemon(home, env);
  const RunResult enrolled =
      home.Ctl({"enroll", "-token", kToken, "-identity", kIdentity, "-label", "lab"});
  ASSERT_EQ(enrolled.status, 0) << enrolled.out << enrolled.err;
}

// A control frame line of the gateway log, taken apart: type, connector id and time.
struct ControlLine {
  std::string type;
  std::string connector_id;
  std::string time;
};
std::optional<ControlLine> ParseControlLine(const std::string& line) {
  static const std::regex form(
      R"re(control \{"type":"(hello|heartbeat)","connectorId":"([^"]*)","time":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"\})re");
  std::smatch parts;
  if (!std::regex_match(line, parts, form)) return std::nullopt;
  return ControlLine{parts[1], parts[2], parts[3]};
}

bool IsHello(const std::string& line) { return line.starts_with(R"(control {"type":"hello")"); }

TEST(Tunnel, ComesUpAfterEnrollmentWithAHelloThenHeartbeats) {
  Devstack devstack({}, AnnouncedGateway::kOwn);
  AgentHome home;
  Daemon daemon(home, home.DaemonEnv(devstack.url(), devstack.ca_file().string()));
  ASSERT_EQ(home.Ctl({"enroll", "-token", kToken, "-identity", kIdentity, "-label", "lab"}).status,
            0);
  EXPECT_EQ(ReadFile(home.data_dir() / "gateway-addr"), devstack.gateway_addr());
  const std::string user_agent_id = ReadFile(home.data_dir() / "user-agent-id");

  const auto hello_line = devstack.WaitForGatewayLine(IsHello);
  ASSERT_TRUE(hello_line) << daemon.process().Stderr();
  EXPECT_EQ(devstack.GatewayLogLines().front(), "connect user:dev-user");
  const auto hello = ParseControlLine(*hello_line);
  ASSERT_TRUE(hello) << *hello_line;
  EXPECT_EQ(hello->connector_id, user_agent_id);

  // A refused second enrollment starts no second tunnel.
  EXPECT_EQ(home.Ctl({"enroll", "-token", kToken, "-identity", kIdentity, "-label", "lab"}).status,
            1);

  const auto heartbeat_line = devstack.WaitForGatewayLine(R"(control {"type":"heartbeat")");
  ASSERT_TRUE(heartbeat_line) << daemon.process().Stderr();
  const auto heartbeat = ParseControlLine(*heartbeat_line);
  ASSERT_TRUE(heartbeat) << *heartbeat_line;
  EXPECT_EQ(heartbeat->connector_id, user_agent_id);
  // One interval (15 s) later: a fresh time, not the hello's.
  EXPECT_GT(heartbeat->time, hello->time);
  // One tunnel all along: one connection, one hello.
  const std::vector<std::string> lines = devstack.GatewayLogLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "connect user:dev-user"), 1) << lines.size();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), IsHello), 1);

  // Shutting down with a live tunnel.
  daemon.process().Signal(SIGTERM);
  EXPECT_EQ(daemon.process().Wait(20s), 0);
  EXPECT_NE(daemon.process().Stderr().find("keltoagentd: terminated received, shutting down"),
            std::string::npos);
}

TEST(Tunnel, RedialsWhileTheGatewayIsDownAndComesBackWithIt) {
  Devstack devstack({}, AnnouncedGateway::kOwn);
  AgentHome home;
  Enroll(home, devstack);
  Daemon daemon(home, home.DaemonEnv(devstack.url(), devstack.ca_file().string()));
  ASSERT_TRUE(devstack.WaitForGatewayLine(IsHello)) << daemon.process().Stderr();

  devstack.Stop();
  const std::string refused = "keltoagentd: tunnel session ended: tunnel: dial gateway: dial tcp " +
                              devstack.gateway_addr() +
                              ": connect: connection refused; redialing in 5s";
  ASSERT_TRUE(daemon.process().WaitForStderr(refused, kLogWait)) << daemon.process().Stderr();

  const std::size_t down = devstack.GatewayLogLines().size();
  devstack.Start();
  EXPECT_TRUE(devstack.WaitForGatewayLine(IsHello, down)) << daemon.process().Stderr();

  // Shutting down while a redial is pending.
  devstack.Stop();
  ASSERT_TRUE(daemon.process().WaitForStderr(refused + "\n", kLogWait));
  daemon.process().Signal(SIGINT);
  EXPECT_EQ(daemon.process().Wait(20s), 0);
}

// A TCP listener that takes connections into its backlog and never says a word.
class SilentListener {
 public:
  SilentListener() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
        listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      throw std::runtime_error("silent listener");
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  ~SilentListener() { close(fd_); }
  const std::string& address() const { return address_; }

 private:
  int fd_;
  std::string address_;
};

TEST(Tunnel, AGatewayThatNeverAnswersIsGivenUpOnAndRedialled) {
  Devstack devstack;
  AgentHome home;
  Enroll(home, devstack);
  SilentListener silent;
  Env env = home.DaemonEnv(devstack.url(), devstack.ca_file().string());
  env["GATEWAY_ADDR"] = silent.address();
  Daemon daemon(home, env);
  EXPECT_TRUE(daemon.process().WaitForStderr(
      "keltoagentd: tunnel session ended: tunnel: dial gateway: " + silent.address() +
          ": i/o timeout; redialing in 5s",
      kLogWait))
      << daemon.process().Stderr();
}

TEST(Tunnel, AGatewayCertificateOutsideCaCrtIsRefusedAndGatewayAddrGivesWayToTheSetting) {
  Devstack enrolled_with({}, AnnouncedGateway::kOwn);
  Devstack stranger;  // a Gateway with a CA of its own
  AgentHome home;
  Enroll(home, enrolled_with);
  Env env = home.DaemonEnv(enrolled_with.url(), enrolled_with.ca_file().string());
  env["GATEWAY_ADDR"] = stranger.gateway_addr();
  Daemon daemon(home, env);
  EXPECT_TRUE(daemon.process().WaitForStderr(
      "keltoagentd: tunnel session ended: tunnel: dial gateway: tls: failed to verify "
      "certificate: ",
      kLogWait))
      << daemon.process().Stderr();
  EXPECT_TRUE(stranger.WaitForGatewayLine(
      [](const std::string& line) { return line.starts_with("reject "); }));
}

TEST(Tunnel, AGatewayThatRefusesTheAgentCertificateIsNamedInTheLog) {
  Devstack enrolled_with;
  Devstack stranger;
  AgentHome home;
  Enroll(home, enrolled_with);
  // The agent trusts the stranger, which does not trust the agent's certificate.
  fs::copy_file(stranger.ca_file(), home.data_dir() / "ca.crt",
                fs::copy_options::overwrite_existing);
  Env env = home.DaemonEnv(enrolled_with.url(), enrolled_with.ca_file().string());
  env["GATEWAY_ADDR"] = stranger.gateway_addr();
  Daemon daemon(home, env);
  EXPECT_TRUE(stranger.WaitForGatewayLine(
      [](const std::string& line) { return line.starts_with("reject "); }));
  // With TLS 1.3 the refusal arrives after the agent's handshake, as an alert that ends the
  // session; the multiplexer names it.
  EXPECT_TRUE(daemon.process().WaitForStderr("[ERR] yamux: Failed to read header: ", kLogWait))
      << daemon.process().Stderr();
}

TEST(Tunnel, MissingCredentialsOrGatewayAddressStopTheDaemon) {
  const struct {
    const char* name;
    std::vector<std::string> devstack_flags;
    std::function<void(const fs::path& data_dir)> spoil;
    std::function<std::string(const fs::path& data_dir)> line;
  } cases[] = {
      {"ca.crt without a certificate",
       {},
       [](const fs::path& dir) { std::ofstream(dir / "ca.crt") << "no certificate here\n"; },
       [](const fs::path& dir) {
         return "keltoagentd: load credentials: keltoagentd: " + (dir / "ca.crt").string() +
                " does not contain a valid PEM certificate\n";
       }},
      {"no agent key",
       {},
       [](const fs::path& dir) { fs::remove(dir / "agent.key"); },
       [](const fs::path& dir) {
         return "keltoagentd: load credentials: open " + (dir / "agent.key").string() +
                ": no such file or directory\n";
       }},
      {"no Gateway address",
       {"-enroll-mode", "no-gateway"},
       [](const fs::path&) {},
       [](const fs::path&) {
         return std::string("keltoagentd: no Gateway address: set GATEWAY_ADDR or re-enroll\n");
       }},
  };
  for (const auto& c : cases) {
    Devstack devstack(c.devstack_flags);
    AgentHome home;
    Enroll(home, devstack);
    c.spoil(home.data_dir());
    Process daemon({(BinDir() / "keltoagentd").string()},
                   home.DaemonEnv(devstack.url(), devstack.ca_file().string()));
    EXPECT_EQ(daemon.Wait(20s), 1) << c.name;
    EXPECT_NE(daemon.Stderr().find(c.line(home.data_dir())), std::string::npos)
        << c.name << ": " << daemon.Stderr();
  }
}

}  // namespace
}  // namespace kelto::e2e
