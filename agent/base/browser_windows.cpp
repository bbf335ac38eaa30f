#include <optional>
#include <thread>

#include "agent/base/browser.h"
#include "agent/base/command_line.h"
#include "agent/base/env.h"
#include "agent/base/path.h"
#include "agent/base/win32.h"

namespace kelto::browser {
namespace {

// The first directory of PATH that holds `file`; only PATH counts, not the current directory.
std::optional<std::wstring> FindOnPath(std::string_view file) {
  const std::string path = env::Get("PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
      dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) {
      const std::wstring candidate = paths::ToNative(paths::Join(dir, file)).native();
      const DWORD attributes = ::GetFileAttributesW(candidate.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

Status Open(const std::string& url) {
  const std::optional<std::wstring> program = FindOnPath("rundll32.exe");
  if (!program) return Fail("browser: start rundll32", win32::SystemError(ERROR_FILE_NOT_FOUND));
  std::wstring command_line = win32::Widen(BrowserOpenerCommandLine(url));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program->c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process)) {
    return Fail("browser: start rundll32", win32::LastError());
  }
  ::CloseHandle(process.hThread);
  // Not waited for: the opener may take its time, and its outcome is the browser's business.
  // Its handle is held until it ends, then closed.
  std::thread([handle = process.hProcess] {
    ::WaitForSingleObject(handle, INFINITE);
    ::CloseHandle(handle);
  }).detach();
  return {};
}

}  // namespace kelto::browser
