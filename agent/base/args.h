#pragma once

// The program's arguments as UTF-8 text. On Windows main's argv is in the ANSI code page, which
// cannot hold every character, so the Windows half reads the wide command line instead.

#include <string>
#include <vector>

namespace kelto {

// Every argument after the program's path.
std::vector<std::string> CommandLineArgs(int argc, char** argv);

}  // namespace kelto
