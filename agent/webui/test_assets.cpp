// A small stand-in for the built-in page files, for the server tests.

#include <array>
#include <utility>

#include "agent/webui/assets.h"

namespace kelto::webui {

// Gives each of the eight page names a short fixed text and no value for any other name. Names
// match exactly, so the server tests see the same set of names that static_files.cpp serves.
std::optional<std::string_view> FindAsset(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kAssets{{
      {"index.html", "<!doctype html><title>Kelto Terminal</title>\n"},
      {"app.js", "'use strict';\n"},
      {"style.css", "body{}\n"},
      {"xterm.js", "var Terminal;\n"},
      {"xterm.css", ".xterm{}\n"},
      {"addon-fit.js", "var FitAddon;\n"},
      {"LICENSE-xterm.txt", "MIT\n"},
      {"LICENSE-addon-fit.txt", "MIT\n"},
  }};
  // A linear scan; the first exact match wins.
  for (const auto& [asset, content] : kAssets) {
    if (asset == name) return content;
  }
  return std::nullopt;
}

}  // namespace kelto::webui
