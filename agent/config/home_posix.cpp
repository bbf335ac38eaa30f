#include "agent/base/env.h"
#include "agent/config/home.h"

namespace kelto::config {

// Only the variable counts, as with the usual home-directory lookups: a user who unset it
// gets an explicit error rather than a guess from the password database.
Result<std::string> homeDir() {
  std::string home = env::Get("HOME");
  if (home.empty()) return Fail("$HOME is not defined");
  return home;
}

}  // namespace kelto::config
