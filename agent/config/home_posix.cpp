#include <cstdlib>

#include "agent/config/home.h"

namespace kelto::config {

// Only the variable counts, as with the usual home-directory lookups: a user who unset it
// gets an explicit error rather than a guess from the password database.
Result<std::string> homeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Fail("$HOME is not defined");
  return std::string(home);
}

}  // namespace kelto::config
