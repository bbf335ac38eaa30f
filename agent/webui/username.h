#pragma once

// Checks on the text that the page sends to name a remote account.

#include <string_view>

namespace kelto::webui {

// Unicode white space as Go's unicode.IsSpace lists it.
bool IsSpace(char32_t code);

// `text` without the white space around it (invalid UTF-8 counts as U+FFFD, not space).
std::string_view TrimSpace(std::string_view text);

// An OS user name the bridge passes on: 1 to 128 bytes, without control characters of the
// Latin-1 range and without white space. Invalid UTF-8 reads as U+FFFD and passes.
bool validUsername(std::string_view name);

}  // namespace kelto::webui
