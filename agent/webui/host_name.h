#pragma once

#include <string>

namespace kelto::webui {

// This computer's host name; empty when the system does not tell it.
std::string hostName();

}  // namespace kelto::webui
