#include <windows.h>
// Needs the types of <windows.h>.
#include <sddl.h>

#include <vector>

#include "agent/base/current_user.h"
#include "agent/base/win32.h"

namespace kelto {

Result<std::string> CurrentUserSID() {
  // TOKEN_USER holds a pointer into the same buffer, so the size is only known by asking.
  std::vector<std::byte> buffer(50);
  for (;;) {
    DWORD needed = 0;
    if (::GetTokenInformation(::GetCurrentProcessToken(), TokenUser, buffer.data(),
                              static_cast<DWORD>(buffer.size()), &needed)) {
      break;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER || needed <= buffer.size()) {
      return Fail(win32::SystemError(error));
    }
    buffer.resize(needed);
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return Fail(win32::LastError());
  std::string sid = win32::Narrow(text);
  ::LocalFree(text);
  return sid;
}

}  // namespace kelto
