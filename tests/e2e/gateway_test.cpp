// The development Gateway as the tunnel tests meet it: announced at enrollment, accepting only
// certificates from its CA, and brought back on the same address after a stop.

#include <gtest/gtest.h>

#include "tests/e2e/fixtures.h"

namespace kelto::e2e {
namespace {

namespace fs = std::filesystem;

// A TLS client that verifies the Gateway against `ca_file`, presents `cert_and_key` (when given)
// and hangs up once the handshake is done.
RunResult TlsHello(const std::string& addr, const fs::path& ca_file,
                   const std::vector<std::string>& cert_and_key = {}) {
  std::vector<std::string> argv = {
      "openssl", "s_client", "-connect", addr, "-CAfile", ca_file, "-verify_return_error"};
  argv.insert(argv.end(), cert_and_key.begin(), cert_and_key.end());
  return RunProgram(std::move(argv), Env{});
}

bool PortAccepts(const std::string& addr) {
  const RunResult probe = RunProgram({"openssl", "s_client", "-connect", addr}, Env{});
  return probe.err.find("connect:errno=") == std::string::npos;
}

TEST(DevelopmentGateway, AcceptsTheEnrolledAgentAndComesBackOnTheSameAddress) {
  Devstack devstack({}, AnnouncedGateway::kOwn);
  AgentHome home;
  {
    Daemon daemon(home, home.DaemonEnv(devstack.url(), devstack.ca_file().string()));
    ASSERT_EQ(
        home.Ctl({"enroll", "-token", kToken, "-identity", kIdentity, "-label", "lab"}).status, 0);
  }
  EXPECT_EQ(ReadFile(home.data_dir() / "gateway-addr"), devstack.gateway_addr());
  const std::vector<std::string> agent_cert = {"-cert", (home.data_dir() / "agent.crt").string(),
                                               "-key", (home.data_dir() / "agent.key").string()};

  const RunResult first = TlsHello(devstack.gateway_addr(), devstack.ca_file(), agent_cert);
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_TRUE(devstack.WaitForGatewayLine("disconnect user:dev-user"));
  EXPECT_EQ(devstack.GatewayLogLines(),
            (std::vector<std::string>{"connect user:dev-user", "disconnect user:dev-user"}));

  const std::string url = devstack.url();
  const std::string gateway = devstack.gateway_addr();
  const std::string ca = ReadFile(devstack.ca_file());
  devstack.Stop();
  EXPECT_FALSE(PortAccepts(gateway));
  devstack.Start();
  EXPECT_EQ(devstack.url(), url);
  EXPECT_EQ(devstack.gateway_addr(), gateway);
  EXPECT_EQ(ReadFile(devstack.ca_file()), ca);

  // The same CA: the certificate from before the restart still gets in.
  const RunResult again = TlsHello(gateway, devstack.ca_file(), agent_cert);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(devstack.WaitForGatewayLine("disconnect user:dev-user", 2));
  EXPECT_EQ(devstack.GatewayLogLines().size(), 4u);
}

TEST(DevelopmentGateway, RefusesAgentsWithoutACertificateFromItsCA) {
  TempDir other;
  const fs::path key = other.path() / "other.key";
  const fs::path cert = other.path() / "other.crt";
  const RunResult made = RunProgram(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-subj", "/CN=user:dev-user", "-days", "1", "-keyout", key.string(), "-out", cert.string()},
      Env{});
  ASSERT_EQ(made.status, 0) << made.err;

  const struct {
    const char* name;
    std::vector<std::string> cert_and_key;
  } cases[] = {
      {"certificate of another CA", {"-cert", cert.string(), "-key", key.string()}},
      {"no certificate", {}},
  };
  for (const auto& c : cases) {
    Devstack devstack;
    TlsHello(devstack.gateway_addr(), devstack.ca_file(), c.cert_and_key);
    const auto rejected = devstack.WaitForGatewayLine(
        [](const std::string& line) { return line.starts_with("reject "); });
    EXPECT_TRUE(rejected) << c.name;
    EXPECT_EQ(devstack.GatewayLogLines().size(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace kelto::e2e
