// keltoagentd against clients and a Controller that would exhaust it: descriptors and memory.

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/e2e/fixtures.h"

namespace kelto::e2e {
namespace {

constexpr std::uint64_t kUsualSoftLimit = 1024;
constexpr int kIdleClients = 5000;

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

  const RunResult result =
      home.Ctl({"enroll", "-token", kToken, "-identity", kIdentity, "-label", "My laptop"});

  EXPECT_EQ(result.status, 1);
  // Over the bound, not the Controller time-out: the transfer ended as soon as it was too long.
  EXPECT_EQ(result.err, "Enrollment failed: enroll: request failed: POST \"" + controller.url() +
                            "/api/user-agents/enroll\": response body too large (over 4194304 "
                            "bytes)\n");
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "agent.crt"));
  const std::uint64_t peak = PeakMemoryKiB(daemon.process().pid());
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, 64u << 10) << "KiB at the daemon's peak";
  EXPECT_EQ(home.Ctl({"ping"}).status, 0);
}

}  // namespace
}  // namespace kelto::e2e
