#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "agent/base/console.h"

namespace kelto {

struct RawConsole::Saved {
  termios mode;
};

Result<RawConsole> RawConsole::Enter() {
  auto saved = std::make_unique<Saved>();
  if (::tcgetattr(STDIN_FILENO, &saved->mode) != 0) {
    return Fail("console: read terminal mode", Error::FromErrno(errno));
  }
  termios raw = saved->mode;
  ::cfmakeraw(&raw);
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
    return Fail("console: set raw mode", Error::FromErrno(errno));
  }
  return RawConsole(std::move(saved));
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
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved->mode) != 0) {
    return Fail("console: restore terminal mode", Error::FromErrno(errno));
  }
  return {};
}

}  // namespace kelto
