#include <array>

#include "agent/base/win32.h"
#include "agent/webui/host_name.h"

namespace kelto::webui {

std::string hostName() {
  // A DNS label is at most 63 characters; a longer name does not fit and counts as untold.
  std::array<wchar_t, 256> name{};
  DWORD size = static_cast<DWORD>(name.size());
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) return "";
  return win32::Narrow(std::wstring_view(name.data(), size));
}

}  // namespace kelto::webui
