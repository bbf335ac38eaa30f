#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "agent/base/error.h"

// Duration text as the agent prints and reads it: "1h30m0s", "1.5s", "250ms".
// The grammar and the wording of errors match Go's time package, so values written by
// our Go peers and test fixtures read back unchanged.
namespace kelto::duration {

// "0s", "5s", "1m30s", "15m0s", "1h0m0s", "1.5s", "250ms", "1.5µs", "10ns"; negative values
// carry a leading "-".
std::string FormatDuration(std::chrono::nanoseconds d);

// A signed sequence of decimal numbers, each with an optional fraction and a unit
// (ns, us, µs, ms, s, m, h), as in "90s", "1h30m", "1.5h", "-1m"; a bare "0" is zero.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace kelto::duration
