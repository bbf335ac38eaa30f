#include "agent/base/console_modes.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kelto::console_modes {
namespace {

struct ModeCase {
  const char* name;
  std::uint32_t saved;
  std::uint32_t raw_input;
  std::uint32_t terminal_output;
};

TEST(ConsoleModesTest, ModesToSetFromTheSavedOnes) {
  const ModeCase cases[] = {
      // The usual cooked input (processed, line, echo, mouse 0x10, insert 0x20, quick edit 0x40,
      // extended flags 0x80, auto position 0x100) keeps every flag that raw mode does not name.
      {"cooked console", 0x1F7, 0x3F0, 0x1F7},
      {"nothing set", 0x0, 0x200, 0x5},
      // Already raw and already rendering: setting again changes nothing.
      {"already set", 0x200 | 0x10, 0x210, 0x215},
      // Output's wrap-at-end (0x2) and disable-newline-auto-return (0x8) stay as they were.
      {"output extras", 0x2 | 0x8, 0x208, 0xF},
      {"every bit", 0xFFFFFFFF, 0xFFFFFFF8, 0xFFFFFFFF},
  };
  for (const ModeCase& c : cases) {
    EXPECT_EQ(RawInputMode(c.saved), c.raw_input) << c.name;
    EXPECT_EQ(TerminalOutputMode(c.saved), c.terminal_output) << c.name;
  }
}

}  // namespace
}  // namespace kelto::console_modes
