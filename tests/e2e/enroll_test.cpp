// Enrollment end to end: keltoagentctl -> keltoagentd -> the development Controller over HTTPS.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "tests/e2e/fixtures.h"

namespace kelto::e2e {
namespace {

namespace fs = std::filesystem;

// The tunnel's first attempt: the Controller names a Gateway where nothing listens. (That
// exactly one tunnel runs is shown against a real Gateway in tunnel_test.cpp.)
constexpr char kTunnelDialled[] =
    "keltoagentd: tunnel session ended: tunnel: dial gateway: dial tcp 127.0.0.1:7443: connect: "
    "connection refused; redialing in 5s";

// Uses the same kToken and kIdentity every Devstack starts with, so the Controller accepts it
// unless its enroll mode says otherwise.
RunResult Enroll(const AgentHome& home) {
  return home.Ctl({"enroll", "-token", kToken, "-identity", kIdentity, "-label", "My laptop"});
}

// Only standard output is returned and the exit status is dropped, so a failing openssl shows up
// as output that does not match.
std::string OpenSSL(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  return RunProgram(std::move(args), Env{}).out;
}

TEST(Enrollment, StoresTheControllersCredentialsOnceAndStartsTheTunnel) {
  Devstack controller;
  AgentHome home;
  Daemon daemon(home, home.DaemonEnv(controller.url(), controller.ca_file().string()));

  const RunResult enrolled = Enroll(home);
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  std::smatch match;
  // regex_match covers both lines of stdout. The capture is the id the Controller assigned, which
  // is checked below against the stored file and the status output.
  ASSERT_TRUE(std::regex_match(
      enrolled.out, match,
      std::regex("Enrolled\\. userAgentId=(\\S+) gatewayAddress=127\\.0\\.0\\.1:7443\n"
                 "You can now use: keltoagentctl ssh -token \\.\\.\\. -device <device-id> -user "
                 "<target-username>\n")))
      << enrolled.out;
  const std::string id = match[1];

  const fs::path dir = home.data_dir();
  // Key, certificate and id are owner-only; the CA and the gateway address are world-readable.
  const struct {
    const char* name;
    unsigned mode;
  } files[] = {{"agent.key", 0600},
               {"agent.crt", 0600},
               {"ca.crt", 0644},
               {"user-agent-id", 0600},
               {"gateway-addr", 0644}};
  for (const auto& f : files) EXPECT_EQ(FileMode(dir / f.name), f.mode) << f.name;
  // Exact equality: the files hold the values with no newline added.
  EXPECT_EQ(ReadFile(dir / "user-agent-id"), id);
  EXPECT_EQ(ReadFile(dir / "gateway-addr"), kGatewayAddr);
  EXPECT_EQ(ReadFile(dir / "ca.crt"), ReadFile(controller.ca_file()));

  const std::string cert = (dir / "agent.crt").string();
  EXPECT_EQ(OpenSSL({"verify", "-CAfile", (dir / "ca.crt").string(), cert}), cert + ": OK\n");
  // The certificate's public key equals the one derived from agent.key, so the two belong
  // together.
  EXPECT_EQ(OpenSSL({"x509", "-noout", "-pubkey", "-in", cert}),
            OpenSSL({"pkey", "-pubout", "-in", (dir / "agent.key").string()}));
  EXPECT_EQ(OpenSSL({"x509", "-noout", "-subject", "-in", cert}), "subject=CN = user:dev-user\n");

  EXPECT_EQ(home.Ctl({"status"}).out, "Enrolled. userAgentId=" + id + "\n");

  // A snapshot of the Controller's request log. It must be unchanged after the second attempt,
  // because the refusal is made locally.
  const std::string requests = controller.requests();
  EXPECT_EQ(requests, "POST /api/user-agents/enroll\n");
  const RunResult again = Enroll(home);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Enrollment failed: this device is already enrolled\n");
  EXPECT_EQ(controller.requests(), requests) << "a second enrollment must not reach the Controller";

  // The tunnel starts after enrollment. The kToken search checks that the daemon never logged the
  // session token.
  EXPECT_TRUE(daemon.process().WaitForStderr(kTunnelDialled, 30s));
  EXPECT_EQ(daemon.process().Stderr().find(kToken), std::string::npos);
}

TEST(Enrollment, AnEnrolledDaemonStartsTheTunnelAtStartup) {
  Devstack controller;
  AgentHome home;
  {
    // This daemon's object is destroyed at the end of the block, before a second one starts on the
    // same home and data directory.
    Daemon daemon(home, home.DaemonEnv(controller.url(), controller.ca_file().string()));
    ASSERT_EQ(Enroll(home).status, 0);
  }
  Daemon restarted(home, home.DaemonEnv(controller.url(), controller.ca_file().string()));
  EXPECT_TRUE(restarted.process().WaitForStderr(kTunnelDialled, 30s));
  // No "not yet enrolled" line means the restarted daemon found the stored credentials.
  EXPECT_EQ(restarted.process().Stderr().find("not yet enrolled"), std::string::npos);
}

TEST(Enrollment, ControllerFailuresComeBackAsTheirTextsAndStoreNothing) {
  const struct {
    std::string mode;
    std::string error;
  } cases[] = {
      {"reject",
       "enroll: controller rejected enrollment: enrollment is disabled for this identity"},
      {"plain403", "enroll: controller returned status 403"},
      {"html500", "enroll: controller returned status 500"},
      {"created", "enroll: controller returned status 201"},
      {"nonjson", "enroll: decode response: json: "},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh Controller, home and daemon, so nothing one case writes is seen by
    // the next.
    Devstack controller({"-enroll-mode", c.mode});
    AgentHome home;
    Daemon daemon(home, home.DaemonEnv(controller.url(), controller.ca_file().string()));
    const RunResult result = Enroll(home);
    EXPECT_EQ(result.status, 1) << c.mode;
    EXPECT_EQ(result.err.rfind("Enrollment failed: " + c.error, 0), 0u) << result.err;
    // agent.key is not in this list, so the test makes no claim about it.
    for (const char* file : {"agent.crt", "ca.crt", "user-agent-id", "gateway-addr"}) {
      EXPECT_FALSE(fs::exists(home.data_dir() / file)) << c.mode << " wrote " << file;
    }
    EXPECT_EQ(home.Ctl({"status"}).out.rfind("Not enrolled yet.", 0), 0u);
    EXPECT_EQ(daemon.process().Stderr().find("keltoagentd: tunnel session ended"),
              std::string::npos)
        << c.mode;
  }
}

// An enrollment in progress whose answer the Controller holds until Release.
struct HeldEnrollment {
  // Members are built in declaration order: gate exists before the Controller is given its release
  // path. home and the daemon exist before keltoagentctl starts enrolling in the background.
  HeldEnrollment()
      : controller({"-enroll-mode", "slow", "-enroll-release", (gate / "release").string()}),
        daemon(home, home.DaemonEnv(controller.url(), controller.ca_file().string())),
        enrolling({(BinDir() / "keltoagentctl").string(), "enroll", "-token", kToken, "-identity",
                   kIdentity, "-label", "My laptop"},
                  home.ClientEnv()) {}
  bool Started() {
    // Once the enroll POST is in the Controller's log, the request is held there. Later requests
    // then meet an enrollment in progress.
    return WaitForFileText(controller.requests_log(), "POST /api/user-agents/enroll", 10s);
  }
  // Creating the empty file named by -enroll-release lets the Controller send its answer.
  void Release() { std::ofstream(gate / "release").close(); }

  TempDir gate;
  Devstack controller;
  AgentHome home;
  Daemon daemon;
  Process enrolling;
};

TEST(Enrollment, StatusDuringAnEnrollmentWaitsForItsResult) {
  HeldEnrollment held;
  AgentHome& home = held.home;
  // The Controller holds its answer until released; ask while it does.
  ASSERT_TRUE(held.Started());
  EXPECT_EQ(home.Ctl({"ping"}).status, 0);
  // Wait(0ms) only checks. keltoagentctl must still be running, so the ping was answered while the
  // enrollment was held.
  EXPECT_FALSE(held.enrolling.Wait(0ms)) << "ping must not wait";
  // Sent before the release, on its own connection. Its answer must report the enrollment that
  // completes after it.
  PendingRequest status(home.socket(), R"({"cmd":"status"})");
  held.Release();
  EXPECT_EQ(status.Answer(20s).rfind(R"({"ok":true,"enrolled":true,"userAgentId":")", 0), 0u);
  EXPECT_EQ(held.enrolling.Wait(20s), 0);
}

// The measured starvation: a held enrollment and ten "status" requests behind it must leave
// room for a ping and for a resize, which needs no credentials.
TEST(Enrollment, PingAndResizeAnswerWhileTenStatusRequestsWaitForAHeldEnrollment) {
  HeldEnrollment held;
  AgentHome& home = held.home;
  ASSERT_TRUE(held.Started());
  // Each status gets its own connection, and all stay open until their answers are read after the
  // release.
  std::vector<std::unique_ptr<PendingRequest>> statuses;
  for (int i = 0; i < 10; ++i) {
    statuses.push_back(std::make_unique<PendingRequest>(home.socket(), R"({"cmd":"status"})"));
  }

  EXPECT_EQ(home.Ctl({"ping"}).status, 0);
  PendingRequest resize(home.socket(),
                        R"({"cmd":"resize","sessionId":"0123","cols":80,"rows":24})");
  // The session id is unknown, so the answer is an error, but it arrives while the enrollment is
  // still held.
  EXPECT_EQ(resize.Answer(20s), "{\"ok\":false,\"error\":\"no such live session\"}\n");
  // Only the release ends the enrollment, so both answers came before its own.
  EXPECT_FALSE(held.enrolling.Wait(0ms)) << "the enrollment was answered before its release";
  // Answered is a zero-timeout poll, so no byte has arrived yet on any of the ten connections.
  for (const auto& status : statuses) EXPECT_FALSE(status->Answered());

  held.Release();
  EXPECT_EQ(held.enrolling.Wait(20s), 0);
  for (const auto& status : statuses) {
    EXPECT_EQ(status->Answer(20s).rfind(R"({"ok":true,"enrolled":true,"userAgentId":")", 0), 0u);
  }
}

TEST(Enrollment, StoresWhatTheControllerSentExactly) {
  {
    Devstack controller({"-enroll-mode", "no-gateway"});
    AgentHome home;
    Daemon daemon(home, home.DaemonEnv(controller.url(), controller.ca_file().string()));
    const RunResult result = Enroll(home);
    ASSERT_EQ(result.status, 0) << result.err;
    // The Controller's answer names no Gateway. The output shows an empty address, and no
    // gateway-addr file is written.
    EXPECT_NE(result.out.find(" gatewayAddress=\n"), std::string::npos) << result.out;
    EXPECT_FALSE(fs::exists(home.data_dir() / "gateway-addr"));
    // The tunnel, started after the answer, has nowhere to go: the daemon stops.
    EXPECT_EQ(daemon.process().Wait(20s), 1);
    EXPECT_NE(daemon.process().Stderr().find(
                  "keltoagentd: no Gateway address: set GATEWAY_ADDR or re-enroll\n"),
              std::string::npos);
  }
  {
    // Here the id ends in a newline. It is stored as is and status prints it raw, so that output
    // ends in two newlines.
    Devstack controller({"-enroll-mode", "id-newline"});
    AgentHome home;
    Daemon daemon(home, home.DaemonEnv(controller.url(), controller.ca_file().string()));
    ASSERT_EQ(Enroll(home).status, 0);
    const std::string id = ReadFile(home.data_dir() / "user-agent-id");
    ASSERT_EQ(id.back(), '\n');
    EXPECT_EQ(home.Ctl({"status"}).out, "Enrolled. userAgentId=" + id + "\n");
  }
}

TEST(Enrollment, AControllerOutsideTheTrustedCAIsRefusedWithoutLeakingTheToken) {
  Devstack controller;
  Devstack stranger;  // only its CA is used: one that did not sign the Controller's certificate
  AgentHome home;
  // The daemon trusts only the stranger's CA, so it refuses the Controller's certificate.
  Daemon daemon(home, home.DaemonEnv(controller.url(), stranger.ca_file().string()));
  const RunResult result = Enroll(home);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err.rfind("Enrollment failed: enroll: request failed: ", 0), 0u) << result.err;
  EXPECT_FALSE(fs::exists(home.data_dir() / "agent.crt"));
  // The token must appear in neither the client's output nor the daemon's log.
  for (const std::string& text : {result.out, result.err, daemon.process().Stderr()}) {
    EXPECT_EQ(text.find(kToken), std::string::npos);
  }
}

}  // namespace
}  // namespace kelto::e2e
