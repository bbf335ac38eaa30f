// keltoagentd against clients and a Controller that would exhaust it: descriptors and memory.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "tests/e2e/fixtures.h"

namespace kelto::e2e {
namespace {

constexpr std::uint64_t kUsualSoftLimit = 1024;
constexpr int kIdleClients = 5000;
// Far below what a hostile peer offers, far above what the daemon needs for one request (the
// sanitizer builds keep freed memory aside for a while).
constexpr std::uint64_t kMaxGrowthKiB = 64 << 10;

TEST(DaemonLimits, ThousandsOfIdleClientsAtTheUsualSoftLimitLeaveItServing) {
  if (RaiseOwnOpenFileLimit() < kIdleClients + 100) {
    GTEST_SKIP() << "the hard open-file limit is too low for this test";
  }
  AgentHome home;
  Daemon daemon(home, home.DaemonEnv("https://127.0.0.1:1"), kUsualSoftLimit);
  std::vector<int> idle;
  for (int i = 0; i < kIdleClients; ++i) {
    const int fd = ConnectUnix(home.socket());
    if (fd < 0) break;
    idle.push_back(fd);
  }

  EXPECT_EQ(idle.size(), static_cast<std::size_t>(kIdleClients));
  const RunResult ping = home.Ctl({"ping"});
  EXPECT_EQ(ping.status, 0) << ping.err;
  EXPECT_FALSE(daemon.process().Wait(0ms)) << daemon.process().Stderr();
  for (int fd : idle) ::close(fd);
}

TEST(DaemonLimits, AnEndlessControllerAnswerFailsTheEnrollmentWithoutGrowingTheDaemon) {
  Devstack controller({"-enroll-mode", "endless"});
  AgentHome home;
  Daemon daemon(home, home.DaemonEnv(controller.url(), controller.ca_file().string()));

  const std::uint64_t peak_before = PeakMemoryKiB(daemon.process().pid());
  ASSERT_GT(peak_before, 0u);

  const RunResult result =
      home.Ctl({"enroll", "-token", kToken, "-identity", kIdentity, "-label", "My laptop"});

  EXPECT_EQ(result.status, 1);
  // Over the bound, not the Controller time-out: the transfer ended as soon as it was too long.
  EXPECT_EQ(result.err, "Enrollment failed: enroll: request failed: POST \"" + controller.url() +
                            "/api/user-agents/enroll\": response body too large (over 4194304 "
                            "bytes)\n");
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "agent.crt"));
  const std::uint64_t grown = PeakMemoryKiB(daemon.process().pid()) - peak_before;
  EXPECT_LT(grown, kMaxGrowthKiB) << "the daemon's peak grew by " << grown << " KiB";
  EXPECT_EQ(home.Ctl({"ping"}).status, 0);
}

TEST(DaemonLimits, CutsOffAnEndlessRequestWithoutGrowing) {
  AgentHome home;
  Daemon daemon(home, home.DaemonEnv("https://127.0.0.1:1"));
  const int fd = ConnectUnix(home.socket());
  ASSERT_GE(fd, 0);
  const std::uint64_t peak_before = PeakMemoryKiB(daemon.process().pid());
  ASSERT_GT(peak_before, 0u);

  // One JSON string that never ends, offered 1 MiB at a time until the daemon hangs up.
  constexpr std::size_t kOffered = 256u << 20;
  const std::string chunk(1 << 20, 'x');
  std::size_t sent = 0;
  bool refused = ::send(fd, "{\"cmd\":\"", 8, MSG_NOSIGNAL) != 8;
  while (!refused && sent < kOffered) {
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    refused = n < 0;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  // Ends the stream in case the daemon is still reading, so that it answers either way.
  ::shutdown(fd, SHUT_WR);
  const timeval deadline{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  ::close(fd);

  EXPECT_EQ(answer, "{\"ok\":false,\"error\":\"ipc: malformed request\"}\n");
  EXPECT_TRUE(refused) << "the daemon took all " << sent << " bytes";
  const std::uint64_t grown = PeakMemoryKiB(daemon.process().pid()) - peak_before;
  EXPECT_LT(grown, kMaxGrowthKiB) << "the daemon's peak grew by " << grown << " KiB";
  EXPECT_EQ(home.Ctl({"ping"}).status, 0) << "the daemon must keep serving";
}

}  // namespace
}  // namespace kelto::e2e
