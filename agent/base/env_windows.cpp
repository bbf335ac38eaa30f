#include <cstdlib>
#include <vector>

#include "agent/base/env.h"
#include "agent/base/win32.h"

namespace kelto::env {
namespace {

// The system refuses such names only for some calls; refusing them up front keeps the C
// runtime's copy and the process's block from disagreeing after a half-done change.
bool ValidName(const std::string& name) {
  return !name.empty() && name.find('=') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

Status Change(const char* op, const std::string& name, const std::optional<std::string>& value) {
  if (!ValidName(name)) return Fail(op + (" " + name), win32::SystemError(ERROR_INVALID_PARAMETER));
  const std::wstring wide_name = win32::Widen(name);
  const std::wstring wide_value = value ? win32::Widen(*value) : std::wstring();
  // The C runtime keeps its own copy for getenv callers (libraries); it cannot hold an empty
  // value, so an empty value leaves it unset there. Then the process block, which Lookup reads
  // and child processes inherit.
  if (const errno_t rc = ::_wputenv_s(wide_name.c_str(), wide_value.c_str()); rc != 0) {
    return Fail(op + (" " + name), Error::FromErrno(rc));
  }
  if (!::SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr)) {
    const DWORD error = ::GetLastError();
    if (value || error != ERROR_ENVVAR_NOT_FOUND) {
      return Fail(op + (" " + name), win32::SystemError(error));
    }
  }
  return {};
}

}  // namespace

std::optional<std::string> Lookup(const std::string& name) {
  const std::wstring wide_name = win32::Widen(name);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    // An empty value also returns 0, without setting an error.
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                                   static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < buffer.size()) return win32::Narrow(std::wstring_view(buffer.data(), length));
    buffer.resize(length);
  }
}

Status Set(const std::string& name, const std::string& value) {
  return Change("setenv", name, value);
}

Status Unset(const std::string& name) { return Change("unsetenv", name, std::nullopt); }

}  // namespace kelto::env
