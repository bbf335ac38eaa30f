#include <memory>

#include "agent/base/console.h"
#include "agent/base/console_modes.h"
#include "agent/base/win32.h"

namespace kelto {

static_assert(console_modes::kProcessedInput == ENABLE_PROCESSED_INPUT);
static_assert(console_modes::kLineInput == ENABLE_LINE_INPUT);
static_assert(console_modes::kEchoInput == ENABLE_ECHO_INPUT);
static_assert(console_modes::kVirtualTerminalInput == ENABLE_VIRTUAL_TERMINAL_INPUT);

namespace {

// What the control handler puts back. Written before the handler is installed and only read by
// it (on a thread of its own that the system starts).
HANDLE handler_input = nullptr;
DWORD handler_mode = 0;

// The events that end the process while keys raise none: Ctrl+Break from another process, the
// console window closing, logoff, shutdown. Ctrl+C cannot come from the keyboard in raw mode.
BOOL WINAPI RestoreOnControlEvent(DWORD event) {
  if (event != CTRL_C_EVENT) ::SetConsoleMode(handler_input, handler_mode);
  // Not handled: the next handler, or the system's own that ends the process, runs as it
  // would have without a raw console.
  return FALSE;
}

bool handler_armed = false;

}  // namespace

struct RawConsole::Saved {
  HANDLE input;
  DWORD mode;
  // Whether this console armed the handler; not for a raw console inside another, whose
  // handler already restores the outer saved mode.
  bool armed_handler;
};

Result<RawConsole> RawConsole::Enter() {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!::GetConsoleMode(input, &mode))
    return Fail("console: read console mode", win32::LastError());
  auto saved = std::make_unique<Saved>(Saved{input, mode, false});
  // Armed before the mode changes, so that no moment in raw mode is left without it.
  if (!handler_armed) {
    handler_input = input;
    handler_mode = mode;
    if (::SetConsoleCtrlHandler(RestoreOnControlEvent, TRUE)) {
      handler_armed = true;
      saved->armed_handler = true;
    }
  }
  RawConsole console(std::move(saved));
  if (!::SetConsoleMode(input, console_modes::RawInputMode(mode))) {
    const Error failure = win32::LastError();
    (void)console.Restore();
    return Fail("console: set raw mode", failure);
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
  const bool restored = ::SetConsoleMode(saved->input, saved->mode) != 0;
  const DWORD failure = ::GetLastError();
  // Disarmed only after the mode is back: an event in between restores it once more.
  if (saved->armed_handler) {
    ::SetConsoleCtrlHandler(RestoreOnControlEvent, FALSE);
    handler_armed = false;
  }
  if (!restored) return Fail("console: restore console mode", win32::SystemError(failure));
  return {};
}

}  // namespace kelto
