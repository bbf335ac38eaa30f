#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelto::webui {

// The decoded path of an origin-form request target ("/a%20b?x=1" gives "/a b"); nothing for
// another form or a broken escape.
std::optional<std::string> RequestPath(std::string_view target);

}  // namespace kelto::webui
