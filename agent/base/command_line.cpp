/*
 * Quotes arguments by the rules that CommandLineToArgvW uses to split a command line, and joins
 * them into one line. The browser opener's line is built from the same two pieces.
 */
#include "agent/base/command_line.h"

namespace kelto {

std::string QuoteWindowsArgument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only in front of a quote.
    quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  // The closing quote follows any trailing backslashes, so they count as escapes and are doubled:
  // `C:\dir with space\` ends as `"C:\dir with space\\"`.
  quoted.append(2 * backslashes, '\\');
  quoted.push_back('"');
  return quoted;
}

std::string WindowsCommandLine(std::span<const std::string> arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty()) line.push_back(' ');
    line += QuoteWindowsArgument(argument);
  }
  return line;
}

std::string BrowserOpenerCommandLine(std::string_view url) {
  const std::string arguments[] = {"rundll32", "url.dll,FileProtocolHandler", std::string(url)};
  return WindowsCommandLine(arguments);
}

}  // namespace kelto
