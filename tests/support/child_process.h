#pragma once

// Runs a program to its end with extra environment variables and captures what it printed.
// Windows only (CreateProcessW); the POSIX tests have process.h.

#include <map>
#include <string>
#include <vector>

namespace kelto::test {

struct ChildResult {
  int status;
  std::string out;
  std::string err;
};

// Starts `argv` (argv[0] a path) with this process's environment plus `extra_env`, standard
// input empty, and waits for it.
ChildResult RunChild(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& extra_env);

}  // namespace kelto::test
