#pragma once

// Reading a request target's query as Go's url.Query does.

#include <optional>
#include <string>
#include <string_view>

namespace kelto::webui {

// The first value of `key` in the query of `target` ("/ws?ticket=abc"), decoded; empty when
// absent. Pairs with a bad escape or a ";" are skipped.
std::string QueryValue(std::string_view target, std::string_view key);

// "+" as space and %XX escapes decoded; nothing for a bad escape.
std::optional<std::string> QueryUnescape(std::string_view text);

}  // namespace kelto::webui
