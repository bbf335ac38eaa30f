#include <cstdlib>

#include "agent/config/config.h"

namespace kelto::config {

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

}  // namespace kelto::config
