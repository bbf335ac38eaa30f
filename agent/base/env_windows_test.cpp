/*
 * Checks the Windows environment code against both stores it writes: the process block, read
 * through GetEnvironmentVariableW, and the C runtime copy, read through _wgetenv, using a
 * non-ASCII name.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/base/env.h"
#include "agent/base/win32.h"

namespace kelto::env {
namespace {

constexpr char kName[] = "KELTO_ENV_WINDOWS_TEST_\u00c4";
constexpr wchar_t kWideName[] = L"KELTO_ENV_WINDOWS_TEST_\u00c4";

// Reads the process block directly. Zero length with ERROR_ENVVAR_NOT_FOUND means unset; an empty
// value also returns zero but leaves the cleared error.
std::optional<std::wstring> ProcessValue() {
  wchar_t buffer[256];
  ::SetLastError(ERROR_SUCCESS);
  const DWORD length = ::GetEnvironmentVariableW(kWideName, buffer, std::size(buffer));
  if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  return std::wstring(buffer, length);
}

std::optional<std::wstring> RuntimeValue() {
  const wchar_t* value = ::_wgetenv(kWideName);
  if (value == nullptr) return std::nullopt;
  return std::wstring(value);
}

TEST(EnvWindows, NonAsciiTextReachesTheProcessAndTheRuntimeAlike) {
  ASSERT_TRUE(Set(kName, "J\u00fcrgen \u2603 \U0001F600"));
  EXPECT_EQ(ProcessValue(), L"J\u00fcrgen \u2603 \U0001F600");
  EXPECT_EQ(RuntimeValue(), L"J\u00fcrgen \u2603 \U0001F600");

  // Setting only the process block shows that Lookup reads that block and narrows wide text to
  // UTF-8.
  ASSERT_TRUE(::SetEnvironmentVariableW(kWideName, L"\u65e5\u672c"));
  EXPECT_EQ(Lookup(kName), "\u65e5\u672c");

  ASSERT_TRUE(Unset(kName));
  EXPECT_EQ(ProcessValue(), std::nullopt);
  EXPECT_EQ(RuntimeValue(), std::nullopt);
  EXPECT_EQ(Lookup(kName), std::nullopt);
  EXPECT_TRUE(Unset(kName)) << "unsetting an unset variable is no error";
}

TEST(EnvWindows, InvalidNamesChangeNothing) {
  // Both names fail ValidName before either store is touched, so no variable "A" appears.
  for (const std::string name : {"A=B", ""}) {
    const Status set = Set(name, "x");
    ASSERT_FALSE(set) << name;
    EXPECT_EQ(set.error().message(),
              "setenv " + name + ": " + win32::SystemError(ERROR_INVALID_PARAMETER).message());
  }
  EXPECT_EQ(Lookup("A"), std::nullopt);
}

}  // namespace
}  // namespace kelto::env
