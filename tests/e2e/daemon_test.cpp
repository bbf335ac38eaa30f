// keltoagentd as a user runs it: its start-up failures, its answers on the socket, and its
// shutdown.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>

#include "tests/e2e/fixtures.h"

namespace kelto::e2e {
namespace {

// One log line: local date and time, then the message.
std::regex LogLine(const std::string& message) {
  // With regex_match the text must be exactly this one line; with regex_search it may sit among
  // other lines. The message is spliced in as regex syntax and is not escaped.
  return std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" + message + "\n");
}

// ClientEnv sets only HOME and DATA_DIR, so the daemon starts without CONTROLLER_URL. Its stderr
// must then hold that single log line.
TEST(DaemonStartup, MissingControllerURLIsFatal) {
  AgentHome home;
  Env env = home.ClientEnv();
  const RunResult result = RunProgram({(BinDir() / "keltoagentd").string()}, env);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(
      std::regex_match(result.err, LogLine("keltoagentd: config: CONTROLLER_URL is required")))
      << result.err;
}

TEST(DaemonStartup, CAFileWithoutCertificatesIsFatal) {
  AgentHome home;
  TempDir dir;
  const auto ca = dir / "empty.pem";
  // Readable text with no PEM block in it.
  std::ofstream(ca) << "no certificates here\n";
  const RunResult result = RunProgram({(BinDir() / "keltoagentd").string()},
                                      home.DaemonEnv("https://127.0.0.1:1", ca.string()));
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(std::regex_search(result.err, LogLine("keltoagentd: CONTROLLER_CA_FILE " +
                                                    ca.string() + " has no valid PEM certificate")))
      << result.err;
}

TEST(DaemonStartup, CreatesAPrivateDataDirAndSocketAndRefusesASecondDaemon) {
  AgentHome home;
  // The Daemon constructor returns only once the socket accepts connections, so both modes can be
  // checked right away.
  Daemon first(home, home.DaemonEnv("https://127.0.0.1:1"));
  EXPECT_EQ(FileMode(home.data_dir()), 0700u);
  EXPECT_EQ(FileMode(home.socket()), 0600u);
  EXPECT_TRUE(first.process().WaitForStderr(
      "keltoagentd: listening for the Terminal Client on " + home.socket().string() + "\n", 5s));
  EXPECT_TRUE(first.process().WaitForStderr(
      "keltoagentd: not yet enrolled -- waiting for an \"enroll\" request (the tunnel starts as "
      "soon as it succeeds)\n",
      5s));

  // A second daemon on the same home must fail to listen on the same socket path. Only the prefix
  // is checked, since the system's error text follows it.
  const RunResult second =
      RunProgram({(BinDir() / "keltoagentd").string()}, home.DaemonEnv("https://127.0.0.1:1"));
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(
      second.err.find("keltoagentd: ipc server: ipc: listen on " + home.socket().string() + ": "),
      std::string::npos)
      << second.err;
  // Shows that the failed second daemon left the first one's socket in service.
  EXPECT_EQ(home.Ctl({"ping"}).status, 0) << "the first daemon must keep serving";
}

TEST(DaemonWire, AnswersByteForByte) {
  AgentHome home;
  Daemon daemon(home, home.DaemonEnv("https://127.0.0.1:1"));
  const std::string malformed = "{\"ok\":false,\"error\":\"ipc: malformed request\"}\n";
  const struct {
    std::string request;
    std::string answer;
  } cases[] = {
      {R"({"cmd":"resize","cols":"80"})", malformed},
      {"[1]", malformed},
      {"{\"cmd\":", malformed},
      {"null", "{\"ok\":false,\"error\":\"ipc: unknown command \"}\n"},
      {R"({"CMD":"ping"})", "{\"ok\":true}\n"},
      {R"({"cmd":"ping","extra":1})"
       "\ntrailing bytes",
       "{\"ok\":true}\n"},
      {R"({"cmd":"status"})", "{\"ok\":true}\n"},
      {"{\"cmd\":\"<&\xE2\x80\xA8\xFF\"}",
       "{\"ok\":false,\"error\":\"ipc: unknown command \\u003c\\u0026\\u2028\\ufffd\"}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RawExchange(home.socket(), c.request), c.answer) << c.request;
  }
}

// Each parameter pairs a signal with the name the daemon logs for it.
class DaemonShutdown : public ::testing::TestWithParam<std::pair<int, std::string>> {};

TEST_P(DaemonShutdown, LogsTheSignalAndExitsAtOnceWithAnIdleClientConnected) {
  const auto& [signal_number, name] = GetParam();
  AgentHome home;
  Daemon daemon(home, home.DaemonEnv("https://127.0.0.1:1"));
  // Connected before the signal, so the daemon has an open, silent connection when told to stop.
  const int idle_client = ConnectUnix(home.socket());
  ASSERT_GE(idle_client, 0);

  daemon.process().Signal(signal_number);
  // The client stays connected and silent throughout: the exit must not wait for it.
  EXPECT_EQ(daemon.process().Wait(20s), 0);
  EXPECT_TRUE(std::regex_search(daemon.process().Stderr(),
                                LogLine("keltoagentd: " + name + " received, shutting down")));
  char byte;
  // read returning 0 is end of file: the daemon's side is closed, not merely quiet.
  EXPECT_EQ(::read(idle_client, &byte, 1), 0) << "the daemon's end closed when it exited";
  ::close(idle_client);
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonShutdown,
                         ::testing::Values(std::pair{SIGINT, std::string("interrupt")},
                                           std::pair{SIGTERM, std::string("terminated")}));

}  // namespace
}  // namespace kelto::e2e
