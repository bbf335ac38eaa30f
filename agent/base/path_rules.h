#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kelto {

// Joins the non-empty `elements` with the separator of `platform` ("\" for "windows", "/"
// else) and cleans the result lexically: no doubled separators, no "." elements, ".." resolved
// where possible, no trailing separator. On "windows" "/" counts as a separator too and a drive
// ("C:") or share ("\\host\share") prefix is kept. Like the usual path join, an empty result
// stays empty.
std::string JoinPath(std::string_view platform, std::initializer_list<std::string_view> elements);

}  // namespace kelto
