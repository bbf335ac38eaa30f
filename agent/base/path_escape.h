#pragma once

#include <string>
#include <string_view>

namespace kelto {

// `segment` escaped as one URL path segment, as Go's url.PathEscape does: unreserved characters
// and "$&+:=@" stay, every other byte ("/" and space among them) becomes %XX in upper case.
std::string PathEscape(std::string_view segment);

}  // namespace kelto
