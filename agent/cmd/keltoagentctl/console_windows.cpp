#include <algorithm>

#include "agent/base/console_modes.h"
#include "agent/base/win32.h"
#include "agent/cmd/keltoagentctl/console.h"

namespace kelto::keltoagentctl {

static_assert(console_modes::kProcessedOutput == ENABLE_PROCESSED_OUTPUT);
static_assert(console_modes::kVirtualTerminalProcessing == ENABLE_VIRTUAL_TERMINAL_PROCESSING);

std::function<void()> prepareConsole() {
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD saved = 0;
  // Redirected output is no console: the bytes go on as they are.
  if (!::GetConsoleMode(output, &saved)) return [] {};
  if (!::SetConsoleMode(output, console_modes::TerminalOutputMode(saved))) return [] {};
  return [output, saved] { ::SetConsoleMode(output, saved); };
}

std::size_t readInput(std::span<char> buffer) {
  const DWORD size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
  DWORD read = 0;
  // A console in raw mode gives the bytes as typed; a pipe whose writer is gone fails, which
  // ends the input like the end of a file.
  if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer.data(), size, &read, nullptr)) return 0;
  return read;
}

bool writeOutput(std::string_view bytes) {
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  while (!bytes.empty()) {
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
    DWORD written = 0;
    if (!::WriteFile(output, bytes.data(), size, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// Windows has no SIGPIPE: a write to a pipe without reader just fails.
void ignoreBrokenPipe() {}

}  // namespace kelto::keltoagentctl
