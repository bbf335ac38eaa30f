#pragma once

// The console modes of a remote terminal session, as plain arithmetic on the Windows console
// flags, so that both platforms' tests check them. The values are the system's own (the Windows
// halves assert that they match <windows.h>).

#include <cstdint>

namespace kelto::console_modes {

// Standard input.
inline constexpr std::uint32_t kProcessedInput = 0x1;
inline constexpr std::uint32_t kLineInput = 0x2;
inline constexpr std::uint32_t kEchoInput = 0x4;
inline constexpr std::uint32_t kVirtualTerminalInput = 0x200;
// Standard output.
inline constexpr std::uint32_t kProcessedOutput = 0x1;
inline constexpr std::uint32_t kVirtualTerminalProcessing = 0x4;

// Keys pass as typed: no Ctrl+C signal, no line editing, no echo, and escape sequences for
// arrows and function keys as a terminal sends them.
constexpr std::uint32_t RawInputMode(std::uint32_t saved) {
  return (saved & ~(kProcessedInput | kLineInput | kEchoInput)) | kVirtualTerminalInput;
}

// The remote terminal's escape sequences are rendered, not printed.
constexpr std::uint32_t TerminalOutputMode(std::uint32_t saved) {
  return saved | kProcessedOutput | kVirtualTerminalProcessing;
}

}  // namespace kelto::console_modes
