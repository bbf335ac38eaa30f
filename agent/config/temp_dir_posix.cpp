/*
 * Returns TMPDIR, or /tmp when it is unset or empty, without checking that it exists.
 */
#include "agent/base/env.h"
#include "agent/config/config.h"

namespace kelto::config {

std::string TempDir() {
  std::string dir = env::Get("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

}  // namespace kelto::config
