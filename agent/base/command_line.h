#pragma once

// A Windows command line, the single string that a started program splits back into its
// arguments. Pure text, so that the quoting is checked on every platform.

#include <span>
#include <string>
#include <string_view>

namespace kelto {

// `argument` quoted so that CommandLineToArgvW (and the C runtime) gives it back unchanged:
// as is when it has no space, tab, line feed, vertical tab or double quote and is not empty;
// otherwise in double quotes, each quote escaped and the backslashes before a quote or before
// the closing quote doubled.
std::string QuoteWindowsArgument(std::string_view argument);

// The arguments quoted and joined with single spaces.
std::string WindowsCommandLine(std::span<const std::string> arguments);

// The command line that hands `url` to the default browser on Windows: "rundll32" with the
// arguments "url.dll,FileProtocolHandler" and the URL.
std::string BrowserOpenerCommandLine(std::string_view url);

}  // namespace kelto
