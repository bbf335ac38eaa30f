#include <vector>

#include "agent/base/executable.h"
#include "agent/base/win32.h"

namespace kelto {

Result<std::string> ExecutablePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return Fail("GetModuleFileName", win32::LastError());
    // A full buffer means the name was cut short.
    if (length < buffer.size()) return win32::Narrow(std::wstring_view(buffer.data(), length));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace kelto
