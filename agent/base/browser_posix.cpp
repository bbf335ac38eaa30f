/*
 * Starts xdg-open with the URL as its only argument through posix_spawnp, so no shell ever parses
 * the text. It then polls the child without blocking until limits::kBrowserOpenerWait passes. An
 * exit within that time decides success or failure, while an opener still running at the deadline
 * counts as success and is handed to a detached thread that reaps it.
 */
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "agent/base/browser.h"
#include "agent/base/limits.h"

extern char** environ;

namespace kelto::browser {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);

// Collects the opener's exit whenever it comes, so that it never lingers as a zombie.
void ReapLater(pid_t pid) {
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

Status Open(const std::string& url) {
  std::string program = "xdg-open";
  std::string argument = url;
  // posix_spawnp wants mutable char pointers, hence the local string copies rather than literals.
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid;
  if (const int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ); rc != 0) {
    return Fail("browser: start xdg-open", Error::FromErrno(rc));
  }
  const auto deadline = std::chrono::steady_clock::now() + limits::kBrowserOpenerWait;
  for (;;) {
    int status;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return Fail("browser: wait for xdg-open", Error::FromErrno(errno));
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      if (WIFEXITED(status)) {
        return Fail(fmt::format("browser: xdg-open exited with status {}", WEXITSTATUS(status)));
      }
      return Fail("browser: xdg-open was killed by a signal");
    }
    // Checked only after a non-blocking wait, so an exit just before the deadline is still seen
    // and reported.
    if (std::chrono::steady_clock::now() >= deadline) {
      ReapLater(pid);
      return {};
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace kelto::browser
