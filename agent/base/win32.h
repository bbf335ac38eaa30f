#pragma once

// What the Windows halves (*_windows.cpp) share: text between the agent's UTF-8 and the
// system's UTF-16, the system's error texts, owned handles, and security descriptors from SDDL.
// Only those files include it.

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agent/base/error.h"

namespace kelto::win32 {

// UTF-8 to UTF-16; each byte that is not valid UTF-8 becomes U+FFFD.
std::wstring Widen(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view utf16);

// The system's message for `code` as Windows words it ("The system cannot find the file
// specified."), with the code as the error's identity.
Error SystemError(DWORD code);
inline Error LastError() { return SystemError(::GetLastError()); }

// The shutdown request a console control event stands for: "interrupt" (Ctrl+C, Ctrl+Break),
// "terminated" (console closed, logoff, shutdown), or empty for events the agent leaves alone.
std::string_view ConsoleEventSignalName(DWORD event);

// A kernel handle closed when the object goes. Both INVALID_HANDLE_VALUE and null mean none.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  void reset(HANDLE handle = INVALID_HANDLE_VALUE) {
    if (*this) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// A security descriptor that the system allocated, freed with LocalFree.
struct LocalFreeDeleter {
  void operator()(void* memory) const { ::LocalFree(memory); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

// The descriptor that SDDL text (revision 1) describes; the conversion's system error when the
// text does not describe one.
Result<SecurityDescriptor> SecurityDescriptorFromSddl(const std::string& sddl);

}  // namespace kelto::win32
