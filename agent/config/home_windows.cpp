#include "agent/base/env.h"
#include "agent/config/home.h"

namespace kelto::config {

// Only the variable counts, as on the other platforms: no guess from the user profile list.
Result<std::string> homeDir() {
  std::string home = env::Get("USERPROFILE");
  if (home.empty()) return Fail("%userprofile% is not defined");
  return home;
}

}  // namespace kelto::config
