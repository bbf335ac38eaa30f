#include <gtest/gtest.h>

#include "agent/base/browser.h"
#include "agent/base/env.h"
#include "agent/base/path.h"
#include "agent/base/win32.h"
#include "tests/support/temp_dir.h"

namespace kelto::browser {
namespace {

// Only the search path counts: with no rundll32 on it, nothing starts (not even one from the
// system directory) and the failure names the opener.
TEST(BrowserWindows, NoOpenerOnTheSearchPathIsAStartFailure) {
  test::TempDir empty;
  env::ScopedSet path("PATH", paths::ToUtf8(empty.path()));
  const Status opened = Open("http://127.0.0.1:1/");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(),
            "browser: start rundll32: " + win32::SystemError(ERROR_FILE_NOT_FOUND).message());
}

}  // namespace
}  // namespace kelto::browser
