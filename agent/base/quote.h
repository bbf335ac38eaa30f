#pragma once

#include <string>
#include <string_view>

namespace kelto::quote {

// Go's %q (strconv.Quote): double quotes with backslash escapes, printable characters kept as
// they are, each invalid UTF-8 byte as \xNN.
std::string Go(std::string_view text);

// Go's time package quoting: only `"` and `\` escaped, every byte outside printable ASCII
// written as \xNN.
std::string AsciiBytes(std::string_view text);

}  // namespace kelto::quote
