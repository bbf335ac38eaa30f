/*
 * Tests the Windows console helpers by putting anonymous pipes or the console output buffer in
 * place of the standard handles. StdHandleSwap swaps a handle in for the scope of one test and
 * puts the old one back. Pipe owns both ends, so resetting one end makes the other end behave as
 * if its peer were gone. The input and output tests check that bytes pass unchanged and that the
 * loss of the peer ends reads and fails writes. The prepareConsole tests check that a pipe is left
 * as it is and that a real console gets the terminal mode and then its saved mode back.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "agent/base/console_modes.h"
#include "agent/base/win32.h"
#include "agent/cmd/keltoagentctl/console.h"
#include "tests/support/open_console_windows.h"

namespace kelto::keltoagentctl {
namespace {

// Puts `handle` in place of the standard handle `which` for one test.
class StdHandleSwap {
 public:
  // The previous handle is read before the swap, so the destructor can restore whatever the
  // process had, even another test's handle.
  StdHandleSwap(DWORD which, HANDLE handle) : which_(which), saved_(::GetStdHandle(which)) {
    ::SetStdHandle(which, handle);
  }
  ~StdHandleSwap() { ::SetStdHandle(which_, saved_); }

 private:
  DWORD which_;
  HANDLE saved_;
};

struct Pipe {
  win32::UniqueHandle reader;
  win32::UniqueHandle writer;
};

Pipe MakePipe() {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  EXPECT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  return {win32::UniqueHandle(read_end), win32::UniqueHandle(write_end)};
}

TEST(StandardHandlesTest, InputComesAsWrittenThenEndsWithTheWriter) {
  Pipe pipe = MakePipe();
  StdHandleSwap swap(STD_INPUT_HANDLE, pipe.reader.get());
  const std::string sent("\x03ls -l\r\x1b[A", 10);
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(pipe.writer.get(), sent.data(), static_cast<DWORD>(sent.size()), &written,
                          nullptr));
  // With the writer closed, reads drain the 10 buffered bytes and then fail, and readInput turns
  // that failure into 0, which ends the loop below.
  pipe.writer.reset();

  std::string received;
  std::array<char, 4> buffer{};  // smaller than what waits: several reads
  // The 10 bytes cannot fit in one 4-byte read, so this needs at least three calls (for example 4,
  // 4 and 2) before the final 0.
  for (std::size_t n; (n = readInput(buffer)) > 0;) received.append(buffer.data(), n);
  EXPECT_EQ(received, sent);
}

TEST(StandardHandlesTest, OutputArrivesWholeAndAGoneReaderFailsTheWrite) {
  Pipe pipe = MakePipe();
  StdHandleSwap swap(STD_OUTPUT_HANDLE, pipe.writer.get());
  ASSERT_TRUE(writeOutput("\r\nremote$ "));
  std::array<char, 64> buffer{};
  DWORD read = 0;
  ASSERT_TRUE(::ReadFile(pipe.reader.get(), buffer.data(), buffer.size(), &read, nullptr));
  EXPECT_EQ(std::string(buffer.data(), read), "\r\nremote$ ");

  ignoreBrokenPipe();
  // With no reader left, WriteFile fails, so writeOutput must report false rather than loop.
  pipe.reader.reset();
  EXPECT_FALSE(writeOutput("lost"));
}

TEST(PrepareConsoleTest, RedirectedOutputIsLeftAlone) {
  Pipe pipe = MakePipe();
  StdHandleSwap swap(STD_OUTPUT_HANDLE, pipe.writer.get());
  const auto restore = prepareConsole();
  restore();
  ASSERT_TRUE(writeOutput("x"));  // still the same, working output
}

TEST(PrepareConsoleTest, RendersTerminalOutputAndPutsTheSavedModeBack) {
  const win32::UniqueHandle output(test::OpenConsole(L"CONOUT$"));
  DWORD saved = 0;
  if (!output || !::GetConsoleMode(output.get(), &saved)) {
    GTEST_SKIP()
        << "no console output handle (CONOUT$): wine gives one only when run from a terminal";
  }
  // Without either flag, so that setting them shows.
  const DWORD plain = ENABLE_WRAP_AT_EOL_OUTPUT;
  // A known mode is set before the swap, so the expected value during the test is
  // TerminalOutputMode(plain) and not a mode that depends on the terminal.
  ASSERT_TRUE(::SetConsoleMode(output.get(), plain));
  StdHandleSwap swap(STD_OUTPUT_HANDLE, output.get());
  const auto restore = prepareConsole();
  DWORD during = 0;
  ASSERT_TRUE(::GetConsoleMode(output.get(), &during));
  EXPECT_EQ(during, console_modes::TerminalOutputMode(plain));
  restore();
  DWORD after = 0;
  ASSERT_TRUE(::GetConsoleMode(output.get(), &after));
  EXPECT_EQ(after, plain);
  ::SetConsoleMode(output.get(), saved);
}

}  // namespace
}  // namespace kelto::keltoagentctl
