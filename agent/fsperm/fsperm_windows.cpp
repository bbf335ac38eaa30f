/*
 * On Windows, replaces a path's access list with one that grants full access only to the current
 * user and the local system account, and cuts inheritance from the parent. The current user's SID
 * and whether the path is a directory decide the privateSDDL text. That text is parsed into a
 * descriptor, and its list is taken out and applied with protection.
 */
#include <aclapi.h>

#include <string>

#include "agent/base/current_user.h"
#include "agent/base/win32.h"
#include "agent/fsperm/fsperm.h"
#include "agent/fsperm/private_sddl.h"

namespace kelto::fsperm {

// Keeps the portable constant in private_sddl.h equal to the Windows flags it stands for.
static_assert((DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION) ==
              kProtectedDaclInformation);

Status Private(const std::string& path) {
  const Result<std::string> sid = CurrentUserSID();
  if (!sid) return Fail("fsperm: current user", sid.error());

  std::wstring wide_path = win32::Widen(path);
  WIN32_FILE_ATTRIBUTE_DATA metadata{};
  if (!::GetFileAttributesExW(wide_path.c_str(), GetFileExInfoStandard, &metadata)) {
    return Fail(Error::Wrap(fmt::format("stat {}", path), win32::LastError()));
  }
  const bool is_directory = (metadata.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;

  const Result<win32::SecurityDescriptor> descriptor =
      win32::SecurityDescriptorFromSddl(privateSDDL(*sid, is_directory));
  if (!descriptor) return Fail("fsperm: build security descriptor", descriptor.error());

  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor->get(), &present, &dacl, &defaulted)) {
    return Fail("fsperm: read DACL", win32::LastError());
  }
  if (!present) return Fail("fsperm: read DACL", win32::SystemError(ERROR_OBJECT_NOT_FOUND));

  // Protected: the entries inherited from the parent go, and ours are the only ones.
  const DWORD result = ::SetNamedSecurityInfoW(
      wide_path.data(), SE_FILE_OBJECT, kProtectedDaclInformation, nullptr, nullptr, dacl, nullptr);
  if (result != ERROR_SUCCESS) return Fail(win32::SystemError(result));
  return {};
}

}  // namespace kelto::fsperm
