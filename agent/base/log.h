#pragma once

#include <fmt/format.h>

#include <functional>
#include <string_view>
#include <utility>

// The daemon's process-wide logger: "YYYY/MM/DD HH:MM:SS message" lines in local time on
// standard error, each written whole so that lines from concurrent threads never mix.
namespace kelto::log {

// Writes one line; a line feed is added unless the message ends with one.
void Print(std::string_view message);

template <class... A>
void Printf(fmt::format_string<A...> format, A&&... args) {
  Print(fmt::format(format, std::forward<A>(args)...));
}

// Writes the line, flushes the standard streams and ends the process with status 1 at once,
// without running destructors that other threads might still depend on.
[[noreturn]] void Fatal(std::string_view message);

template <class... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> format, A&&... args) {
  Fatal(fmt::format(format, std::forward<A>(args)...));
}

// Sends each finished line (timestamp and line feed included) to `sink` instead of standard
// error; an empty function restores standard error. Calls to the sink are serialised.
void SetSinkForTesting(std::function<void(std::string_view)> sink);

}  // namespace kelto::log
