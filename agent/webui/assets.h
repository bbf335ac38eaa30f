#pragma once

// The page's files, built into the program (nothing is read from disk at run time).

#include <optional>
#include <string_view>

namespace kelto::webui {

// The content of the built-in file `name` ("index.html", "xterm.js", ...), or nothing.
std::optional<std::string_view> FindAsset(std::string_view name);

}  // namespace kelto::webui
