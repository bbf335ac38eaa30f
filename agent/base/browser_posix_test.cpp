#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "agent/base/browser.h"
#include "agent/base/env.h"
#include "agent/base/path.h"
#include "tests/support/temp_dir.h"

namespace kelto::browser {
namespace {

// A directory that stands first (and alone) on PATH, holding a fake xdg-open.
class BrowserTest : public ::testing::Test {
 protected:
  // The fake records each argument followed by a NUL byte, then exits with `exit_code`.
  // printf is a builtin of the shell: PATH holds nothing else.
  void InstallOpener(int exit_code) {
    const std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" +
                               args_file_ + "'\nexit " + std::to_string(exit_code) + "\n";
    const std::string opener = paths::Join(bin_, "xdg-open");
    std::ofstream(opener) << script;
    ASSERT_EQ(::chmod(opener.c_str(), 0700), 0);
  }

  std::string RecordedArguments() const {
    std::ifstream in(args_file_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  test::TempDir temp_;
  std::string bin_ = paths::ToUtf8(temp_.path());
  std::string args_file_ = paths::Join(bin_, "args");
  env::ScopedSet path_{"PATH", bin_};
};

TEST_F(BrowserTest, TheUrlReachesTheOpenerAsOneUntouchedArgument) {
  InstallOpener(0);
  const std::string url =
      "https://h.example/p?a=1&b=2;echo hi>x $(id) `id` 'q' \"d\" | * ~ \\ $HOME\n#f";
  const Status opened = Open(url);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(RecordedArguments(), url + '\0');
}

TEST_F(BrowserTest, OpenerFailureIsReported) {
  InstallOpener(3);
  const Status opened = Open("https://h.example/");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "browser: xdg-open exited with status 3");
}

TEST_F(BrowserTest, MissingOpenerIsReported) {
  const Status opened = Open("https://h.example/");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "browser: start xdg-open: no such file or directory");
}

}  // namespace
}  // namespace kelto::browser
