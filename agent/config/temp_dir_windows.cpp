#include <vector>

#include "agent/base/win32.h"
#include "agent/config/config.h"

namespace kelto::config {

std::string TempDir() {
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  DWORD length = 0;
  for (;;) {
    length = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    // Too small: the size needed, terminator included.
    if (length < buffer.size()) break;
    buffer.resize(length);
  }
  std::wstring_view dir(buffer.data(), length);
  // The system's answer ends in a separator; the agent's paths do not, except a drive's root.
  if (dir.size() > 1 && (dir.back() == L'\\' || dir.back() == L'/') &&
      dir[dir.size() - 2] != L':') {
    dir.remove_suffix(1);
  }
  return win32::Narrow(dir);
}

}  // namespace kelto::config
