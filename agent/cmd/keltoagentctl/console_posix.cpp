/*
 * Reads and writes the standard descriptors directly and retries any call that a signal
 * interrupts.
 */
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "agent/cmd/keltoagentctl/console.h"

namespace kelto::keltoagentctl {

std::function<void()> prepareConsole() {
  return [] {};
}

std::size_t readInput(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    // A result of 0 is end of input; any error other than EINTR also returns 0.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
}

bool writeOutput(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, so the loop cannot spin without progress.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// With SIGPIPE ignored, a write to a closed pipe fails with EPIPE, and writeOutput returns false.
void ignoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace kelto::keltoagentctl
