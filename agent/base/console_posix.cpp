#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <optional>

#include "agent/base/console.h"

namespace kelto {
namespace {

// The requests to end the process that can still arrive while keys raise no signals: from
// kill(1), a closing terminal window (SIGHUP) or a service manager.
constexpr std::array kRestoringSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the handler puts back. Written before the handlers are installed and only read by them.
termios handler_mode;

// Puts the terminal back, then lets the signal do what it would have done without us: the
// process ends by that signal, so its parent sees it killed by it (a shell reports 128 + the
// signal number). Only async-signal-safe calls.
extern "C" void RestoreAndResignal(int signal_number) {
  const int saved_errno = errno;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &handler_mode);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
  // Blocked until this handler returns, then delivered with its default action.
  ::raise(signal_number);
  errno = saved_errno;
}

}  // namespace

struct RawConsole::Saved {
  termios mode;
  // The actions the handlers replaced, put back with the mode; empty for a raw console inside
  // another, whose handlers already restore the outer saved mode.
  std::optional<std::array<struct sigaction, kRestoringSignals.size()>> replaced;
};

namespace {
bool handlers_armed = false;
}  // namespace

Result<RawConsole> RawConsole::Enter() {
  auto saved = std::make_unique<Saved>();
  if (::tcgetattr(STDIN_FILENO, &saved->mode) != 0) {
    return Fail("console: read terminal mode", Error::FromErrno(errno));
  }
  // Armed before the mode changes, so that no moment in raw mode is left without them.
  if (!handlers_armed) {
    handler_mode = saved->mode;
    struct sigaction restoring {};
    restoring.sa_handler = RestoreAndResignal;
    ::sigemptyset(&restoring.sa_mask);
    for (const int signal_number : kRestoringSignals) {
      ::sigaddset(&restoring.sa_mask, signal_number);
    }
    auto& replaced = saved->replaced.emplace();
    for (std::size_t i = 0; i < kRestoringSignals.size(); ++i) {
      ::sigaction(kRestoringSignals[i], &restoring, &replaced[i]);
    }
    handlers_armed = true;
  }
  RawConsole console(std::move(saved));
  termios raw = console.saved_->mode;
  ::cfmakeraw(&raw);
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
    const int failure = errno;
    (void)console.Restore();
    return Fail("console: set raw mode", Error::FromErrno(failure));
  }
  return console;
}

RawConsole::RawConsole(std::unique_ptr<Saved> saved) : saved_(std::move(saved)) {}
RawConsole::RawConsole(RawConsole&&) noexcept = default;

RawConsole& RawConsole::operator=(RawConsole&& other) noexcept {
  if (this != &other) {
    (void)Restore();
    saved_ = std::move(other.saved_);
  }
  return *this;
}

RawConsole::~RawConsole() { (void)Restore(); }

Status RawConsole::Restore() {
  if (!saved_) return {};
  const std::unique_ptr<Saved> saved = std::move(saved_);
  const bool restored = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved->mode) == 0;
  const int failure = errno;
  // Disarmed only after the mode is back: a signal in between restores it once more.
  if (saved->replaced) {
    for (std::size_t i = 0; i < kRestoringSignals.size(); ++i) {
      ::sigaction(kRestoringSignals[i], &(*saved->replaced)[i], nullptr);
    }
    handlers_armed = false;
  }
  if (!restored) return Fail("console: restore terminal mode", Error::FromErrno(failure));
  return {};
}

}  // namespace kelto
