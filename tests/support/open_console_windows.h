#pragma once

// For the Windows console tests only.

#include <windows.h>

namespace kelto::test {

// The process's console handle "CONIN$" or "CONOUT$", after giving the process a console when it
// has none; INVALID_HANDLE_VALUE when the system gives none (wine run without a terminal).
inline HANDLE OpenConsole(const wchar_t* name) {
  const auto open = [name] {
    return ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  };
  HANDLE handle = open();
  if (handle == INVALID_HANDLE_VALUE && ::AllocConsole()) handle = open();
  return handle;
}

}  // namespace kelto::test
