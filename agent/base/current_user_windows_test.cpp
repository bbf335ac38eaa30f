#include <windows.h>
// Needs the types of <windows.h>.
#include <gtest/gtest.h>
#include <sddl.h>

#include <vector>

#include "agent/base/current_user.h"
#include "agent/base/win32.h"

namespace kelto {
namespace {

TEST(CurrentUserWindows, SidIsTheSidOfTheAccountThatRunsTheProcess) {
  auto sid = CurrentUserSID();
  ASSERT_TRUE(sid) << sid.error().message();
  EXPECT_TRUE(sid->starts_with("S-1-5-")) << *sid;
  EXPECT_EQ(CurrentUserId(), *sid);

  // The same account reached another way: by the name the system gives for the caller.
  wchar_t name[256];
  DWORD name_size = std::size(name);
  ASSERT_TRUE(::GetUserNameW(name, &name_size));
  std::vector<std::byte> account(SECURITY_MAX_SID_SIZE);
  DWORD account_size = static_cast<DWORD>(account.size());
  wchar_t domain[256];
  DWORD domain_size = std::size(domain);
  SID_NAME_USE use;
  ASSERT_TRUE(::LookupAccountNameW(nullptr, name, account.data(), &account_size, domain,
                                   &domain_size, &use));
  PSID parsed = nullptr;
  ASSERT_TRUE(::ConvertStringSidToSidW(win32::Widen(*sid).c_str(), &parsed));
  EXPECT_TRUE(::EqualSid(parsed, account.data()));
  ::LocalFree(parsed);
}

}  // namespace
}  // namespace kelto
