#pragma once

#include <chrono>
#include <string>

namespace kelto {

// `t` in UTC as RFC 3339 with whole seconds and the suffix "Z": "2026-03-04T05:06:07Z".
std::string FormatRFC3339UTC(std::chrono::system_clock::time_point t);

}  // namespace kelto
