// keltoagentd against a hostile local client: a request that never ends.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/e2e/fixtures.h"

namespace kelto::e2e {
namespace {

// The peak resident memory (VmHWM) of a process, in KiB; -1 when unknown.
long PeakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// The process at the other end of a connected Unix socket.
pid_t PeerPid(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 ? peer.pid : -1;
}

TEST(DaemonLimits, CutsOffAnEndlessRequestWithoutGrowing) {
  AgentHome home;
  Daemon daemon(home, home.DaemonEnv("https://127.0.0.1:1"));
  const int fd = ConnectUnix(home.socket());
  ASSERT_GE(fd, 0);
  const pid_t pid = PeerPid(fd);
  const long peak_before = PeakKiB(pid);
  ASSERT_GT(peak_before, 0);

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
  const long grown_kib = PeakKiB(pid) - peak_before;
  EXPECT_LT(grown_kib, 64 << 10) << "the daemon's peak grew by " << grown_kib << " KiB";
  EXPECT_EQ(home.Ctl({"ping"}).status, 0) << "the daemon must keep serving";
}

}  // namespace
}  // namespace kelto::e2e
