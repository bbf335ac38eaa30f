#pragma once

// The program's own console as a remote terminal uses it. The Windows half switches standard
// output to virtual-terminal processing and reads and writes the standard handles.

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

namespace kelto::keltoagentctl {

// Prepares standard output to render a remote terminal's output and returns what puts its
// mode back; that does nothing when nothing was changed. A POSIX terminal renders escape
// sequences as it is, so here nothing changes.
std::function<void()> prepareConsole();

// Reads what standard input has now, waiting for at least one byte; 0 at its end or on failure.
std::size_t readInput(std::span<char> buffer);

// Writes all of `bytes` to standard output; false when that fails.
bool writeOutput(std::string_view bytes);

// A reader of standard output that goes away makes writeOutput fail rather than end the
// process before the console is put back.
void ignoreBrokenPipe();

}  // namespace kelto::keltoagentctl
