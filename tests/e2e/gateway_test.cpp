// The development Gateway accepts only agent certificates from its own CA. (The agent's side of
// the tunnel, and the Gateway coming back after a stop, are in tunnel_test.cpp.)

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
