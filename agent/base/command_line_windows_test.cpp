/*
 * Checks the quoting against the system itself. A line built by WindowsCommandLine is split back
 * with CommandLineToArgvW. Then a child copy of this test binary is started with arguments no ANSI
 * code page holds, which shows that CommandLineArgs returns them as UTF-8. The two halves of that
 * check talk through a file whose path travels in an environment variable: the child writes the
 * file, and the parent waits for the child's exit and then reads it.
 */
#include <windows.h>
// Needs the types of <windows.h>.
#include <gtest/gtest.h>
#include <shellapi.h>

#include <cstdlib>
#include <vector>

#include "agent/base/args.h"
#include "agent/base/command_line.h"
#include "agent/base/env.h"
#include "agent/base/executable.h"
#include "agent/base/files.h"
#include "agent/base/path.h"
#include "agent/base/win32.h"
#include "tests/support/temp_dir.h"

namespace kelto {
namespace {

// Arguments no ANSI code page holds, and every quoting case.
const std::vector<std::string> kArguments = {
    "J\u00fcrgen \u2603",
    "\u65e5\u672c\U0001F600",
    "",
    R"(say "hi")",
    R"(C:\dir with space\)",
    R"(a\\"b)",
    "plain",
};

// Set only by the parent, and its presence is what tells EchoArgumentsForParent that it runs as
// the child.
constexpr char kEchoFileVariable[] = "KELTO_ARGS_ECHO_FILE";

std::vector<std::string> SplitBySystem(const std::string& command_line) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(win32::Widen(command_line).c_str(), &count);
  std::vector<std::string> args;
  // Starts at 0: the program path is kept here, so the whole list compares.
  for (int i = 0; i < count; ++i) args.push_back(win32::Narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

TEST(CommandLineWindows, TheSystemSplitsTheLineBackIntoTheArguments) {
  // The program path comes first and holds a space, so it too must come back whole.
  std::vector<std::string> with_program = {"C:\\Program Files\\x.exe"};
  with_program.insert(with_program.end(), kArguments.begin(), kArguments.end());
  EXPECT_EQ(SplitBySystem(WindowsCommandLine(with_program)), with_program);

  EXPECT_EQ(
      SplitBySystem(BrowserOpenerCommandLine("http://h/a b\"c")),
      (std::vector<std::string>{"rundll32", "url.dll,FileProtocolHandler", "http://h/a b\"c"}));
}

// The child's half of the next test: writes what CommandLineArgs gives, one per line.
TEST(CommandLineWindows, EchoArgumentsForParent) {
  const std::string echo_file = env::Get(kEchoFileVariable);
  if (echo_file.empty()) GTEST_SKIP() << "runs only as the child of ArgumentsArriveAsUtf8";
  std::string lines;
  // __argc and __argv are the C runtime's ANSI copies; CommandLineArgs uses them only when the
  // wide line cannot be split.
  for (const std::string& arg : CommandLineArgs(__argc, __argv)) lines += arg + "\n";
  ASSERT_TRUE(files::WriteFileAtomic(echo_file, lines, 0600));
}

TEST(CommandLineWindows, ArgumentsArriveAsUtf8) {
  test::TempDir temp;
  const std::string echo_file = paths::Join(paths::ToUtf8(temp.path()), "args.txt");
  env::ScopedSet echo(kEchoFileVariable, echo_file);
  auto self = ExecutablePath();
  ASSERT_TRUE(self) << self.error().message();

  std::vector<std::string> line = {*self,
                                   "--gtest_filter=CommandLineWindows.EchoArgumentsForParent"};
  line.insert(line.end(), kArguments.begin(), kArguments.end());
  std::wstring command_line = win32::Widen(WindowsCommandLine(line));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process))
      << win32::LastError().message();
  // Owns the process handle, so it is closed on every early ASSERT return.
  win32::UniqueHandle child(process.hProcess);
  ::CloseHandle(process.hThread);
  ASSERT_EQ(::WaitForSingleObject(child.get(), INFINITE), WAIT_OBJECT_0);
  DWORD exit_code = 1;
  ASSERT_TRUE(::GetExitCodeProcess(child.get(), &exit_code));
  EXPECT_EQ(exit_code, 0u);

  // CommandLineArgs drops only the path, so the filter argument is echoed first.
  std::string want = "--gtest_filter=CommandLineWindows.EchoArgumentsForParent\n";
  for (const std::string& arg : kArguments) want += arg + "\n";
  auto echoed = files::ReadFile(echo_file);
  ASSERT_TRUE(echoed && *echoed);
  EXPECT_EQ(**echoed, want);
}

}  // namespace
}  // namespace kelto
