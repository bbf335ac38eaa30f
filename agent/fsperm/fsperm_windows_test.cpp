/*
 * Checks Private on Windows by reading the access list back from the system. Repeat calls must
 * succeed, a missing path must report the file-not-found error, and a directory, a file and a file
 * created in the directory afterwards must carry the expected entries. The last check is skipped
 * when a probe shows the system does not return a protected list as it was set.
 */
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/base/current_user.h"
#include "agent/base/win32.h"
#include "agent/fsperm/fsperm.h"
#include "tests/support/temp_dir.h"

namespace kelto::fsperm {
namespace {

namespace fs = std::filesystem;

// Private takes UTF-8, so wide paths are narrowed both for the call and for messages.
std::string Utf8(const fs::path& path) { return win32::Narrow(path.wstring()); }

// One entry of an access list as read back from the system.
struct Entry {
  std::string sid;
  BYTE type;
  BYTE flags;
  ACCESS_MASK mask;
};

struct ReadBack {
  bool is_protected;
  std::vector<Entry> entries;
};

ReadBack ReadDacl(const fs::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD result =
      ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor);
  EXPECT_EQ(result, static_cast<DWORD>(ERROR_SUCCESS)) << Utf8(path);
  ReadBack back{};
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // When the lookup fails, the EXPECT above records it, and a default ReadBack comes back:
  // unprotected, with no entries.
  if (result != ERROR_SUCCESS) return back;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  // Protection is a control bit of the descriptor, not an entry in the list.
  back.is_protected = (control & SE_DACL_PROTECTED) != 0;
  // dacl points into the descriptor that GetNamedSecurityInfoW allocated, so the descriptor is
  // freed only after this loop.
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) break;
    // Every entry is read through the allowed-entry layout. Its type is recorded so the test can
    // check that it really is an allowed entry.
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    wchar_t* sid_text = nullptr;
    ::ConvertSidToStringSidW(const_cast<DWORD*>(&allowed->SidStart), &sid_text);
    back.entries.push_back({sid_text != nullptr ? win32::Narrow(sid_text) : "",
                            allowed->Header.AceType, allowed->Header.AceFlags, allowed->Mask});
    if (sid_text != nullptr) ::LocalFree(sid_text);
  }
  ::LocalFree(descriptor);
  return back;
}

// Whether the system gives a protected access list back as it was set; wine keeps the entries
// it inherited and drops the protection.
bool RoundTripsProtectedDacl(const fs::path& scratch) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // A single protected entry for the local system account, so a read-back with any other entry, or
  // without protection, shows the system altered the list.
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)", SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return false;
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  std::wstring name = scratch.wstring();
  const DWORD set = ::SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, dacl, nullptr);
  ::LocalFree(descriptor);
  if (set != ERROR_SUCCESS) return false;
  const ReadBack back = ReadDacl(scratch);
  // S-1-5-18 is the string form of SY.
  return back.is_protected && back.entries.size() == 1 && back.entries[0].sid == "S-1-5-18";
}

class PrivateTest : public testing::Test {
 protected:
  fs::path makeFile(const fs::path& path) {
    std::ofstream(path) << "x";
    return path;
  }

  test::TempDir temp_;
  fs::path dir_ = temp_.path();
};

TEST_F(PrivateTest, DirectoryAndFileSucceedAgainAndAgain) {
  const fs::path sub = dir_ / "data";
  fs::create_directory(sub);
  const fs::path file = makeFile(dir_ / "agent.crt");
  for (int round = 0; round < 2; ++round) {
    // Only success is checked here; AccessListReadsBackAsOwnerAndSystemOnly checks the entries.
    for (const fs::path& path : {sub, file}) {
      const Status status = Private(Utf8(path));
      EXPECT_TRUE(status.has_value()) << Utf8(path) << ": " << status.error().message();
    }
  }
}

TEST_F(PrivateTest, MissingPathFailsWithTheLookupsErrorAndCreatesNothing) {
  const fs::path missing = dir_ / "missing";
  const Status status = Private(Utf8(missing));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "stat " + Utf8(missing) + ": " + win32::SystemError(ERROR_FILE_NOT_FOUND).message());
  // Is checks the wrapped cause, not just the message text.
  EXPECT_TRUE(status.error().Is(win32::SystemError(ERROR_FILE_NOT_FOUND)));
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(PrivateTest, AccessListReadsBackAsOwnerAndSystemOnly) {
  if (!RoundTripsProtectedDacl(makeFile(dir_ / "probe"))) {
    GTEST_SKIP() << "this system does not give a protected access list back as set";
  }
  const Result<std::string> sid = CurrentUserSID();
  ASSERT_TRUE(sid.has_value()) << sid.error().message();
  const fs::path sub = dir_ / "data";
  fs::create_directory(sub);
  ASSERT_TRUE(Private(Utf8(sub)).has_value());
  const fs::path inner = makeFile(sub / "agent.key");
  const fs::path file = makeFile(dir_ / "plain");
  ASSERT_TRUE(Private(Utf8(file)).has_value());

  // OICI in privateSDDL reads back as these two flags; a plain file gets none.
  const BYTE inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  const struct {
    fs::path path;
    bool is_protected;
    BYTE flags;
  } cases[] = {
      {sub, true, inherit},
      {file, true, 0},
      // Created after the call: the directory's two entries, marked inherited.
      {inner, false, INHERITED_ACE},
  };
  for (const auto& c : cases) {
    const ReadBack back = ReadDacl(c.path);
    EXPECT_EQ(back.is_protected, c.is_protected) << Utf8(c.path);
    ASSERT_EQ(back.entries.size(), 2u) << Utf8(c.path);
    // Entries come back in the SDDL's order: the user first, then the system account.
    const std::string want_sids[] = {*sid, "S-1-5-18"};
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(back.entries[i].sid, want_sids[i]) << Utf8(c.path);
      EXPECT_EQ(back.entries[i].type, ACCESS_ALLOWED_ACE_TYPE) << Utf8(c.path);
      EXPECT_EQ(back.entries[i].flags, c.flags) << Utf8(c.path);
      // FA in the SDDL reads back as FILE_ALL_ACCESS.
      EXPECT_EQ(back.entries[i].mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS)) << Utf8(c.path);
    }
  }
}

}  // namespace
}  // namespace kelto::fsperm
