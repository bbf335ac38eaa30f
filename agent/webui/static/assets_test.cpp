#include "agent/webui/assets.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/base/files.h"

namespace kelto::webui {
namespace {

// Each built-in file must be the source file byte for byte: a generator that dropped a byte,
// translated line ends or cut a large file would show here.
TEST(AssetsTest, EveryFileIsItsSourceByteForByte) {
  const std::string own = KELTO_WEBUI_STATIC_DIR;
  const std::string npm = KELTO_NPM_MODULES_DIR;
  const struct {
    const char* name;
    std::string source;
  } cases[] = {
      {"index.html", own + "/index.html"},
      {"app.js", own + "/app.js"},
      {"style.css", own + "/style.css"},
      {"xterm.js", npm + "/@xterm/xterm/lib/xterm.js"},
      {"xterm.css", npm + "/@xterm/xterm/css/xterm.css"},
      {"addon-fit.js", npm + "/@xterm/addon-fit/lib/addon-fit.js"},
      {"LICENSE-xterm.txt", npm + "/@xterm/xterm/LICENSE"},
      {"LICENSE-addon-fit.txt", npm + "/@xterm/addon-fit/LICENSE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = files::ReadFile(c.source);
    ASSERT_TRUE(want.has_value() && want->has_value()) << c.source;
    auto got = FindAsset(c.name);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), (*want)->size());
    EXPECT_TRUE(*got == **want);
  }
}

// Only the exact bare names exist: no directories, no other spelling, no source maps.
TEST(AssetsTest, NamesOutsideTheSetAreAbsent) {
  for (const char* name : {"", "/", "/app.js", "static/app.js", "app.js/", "APP.JS", "app",
                           "xterm.js.map", "favicon.ico", "LICENSE"}) {
    EXPECT_FALSE(FindAsset(name).has_value()) << name;
  }
}

}  // namespace
}  // namespace kelto::webui
