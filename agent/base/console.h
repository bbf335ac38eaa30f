#pragma once

// The console of an interactive session: raw while a remote shell owns the keyboard, and
// always put back as it was. The Windows half saves and sets the console mode of the
// standard input handle (SetConsoleMode with virtual-terminal input).

#include <memory>

#include "agent/base/error.h"

namespace kelto {

// While it lives, standard input is in raw mode: no echo, no line editing, no signals from
// keys, bytes passed on as typed. Restores the saved mode when destroyed, and also when an
// interrupt, terminate, hang-up or quit request ends the process meanwhile: the process then
// still ends by that request, as it would have without a raw console.
class RawConsole {
 public:
  // Saves the mode of standard input and switches it to raw; an error when standard input is
  // not a terminal.
  static Result<RawConsole> Enter();

  RawConsole(RawConsole&&) noexcept;
  RawConsole& operator=(RawConsole&&) noexcept;
  ~RawConsole();

  // Puts back the saved mode now; later calls and the destructor do nothing.
  Status Restore();

 private:
  struct Saved;
  explicit RawConsole(std::unique_ptr<Saved> saved);
  std::unique_ptr<Saved> saved_;
};

}  // namespace kelto
