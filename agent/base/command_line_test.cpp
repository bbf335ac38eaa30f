/*
 * Checks the Windows argument quoting as plain text, so it runs on every platform. It covers which
 * arguments stay bare, how quotes and the backslashes before them are escaped, and that the
 * browser opener's URL stays one argument.
 */
#include "agent/base/command_line.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

TEST(CommandLine, QuotesExactlyWhatTheSplitterWouldChange) {
  const struct {
    std::string_view argument, want;
  } cases[] = {
      {"plain", "plain"},
      {R"(C:\dir\file)", R"(C:\dir\file)"},  // backslashes not before a quote stay single
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(C:\dir with space\)", R"("C:\dir with space\\")"},
      {"J\u00fcrgen \u2603", "\"J\u00fcrgen \u2603\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWindowsArgument(c.argument), c.want) << c.argument;
}

TEST(CommandLine, BrowserOpenerGetsTheUrlAsOneArgument) {
  EXPECT_EQ(BrowserOpenerCommandLine("http://127.0.0.1:8080/?t=a&b=c"),
            "rundll32 url.dll,FileProtocolHandler http://127.0.0.1:8080/?t=a&b=c");
  // The space and the quote in the URL force quoting, so the splitter cannot break the URL in two.
  EXPECT_EQ(BrowserOpenerCommandLine("http://h/a b\"c"),
            R"(rundll32 url.dll,FileProtocolHandler "http://h/a b\"c")");
}

}  // namespace
}  // namespace kelto
