#include <windows.h>
// Needs the types of <windows.h>.
#include <shellapi.h>

#include "agent/base/args.h"
#include "agent/base/win32.h"

namespace kelto {

// argv is the same command line decoded to the ANSI code page; the wide one loses nothing.
std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv + 1, argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(win32::Narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

}  // namespace kelto
