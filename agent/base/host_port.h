#pragma once

// "host:port" text as Go's net package splits it, so that flags read the same as in our Go peers.

#include <string>
#include <string_view>
#include <utility>

#include "agent/base/error.h"

namespace kelto {

// Splits "host:port", "[v6-host]:port" or ":port" into host (brackets removed) and port. Errors
// read "address <text>: missing port in address", "... too many colons in address", and the like.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

}  // namespace kelto
