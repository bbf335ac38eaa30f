#include <limits.h>
#include <unistd.h>

#include <array>

#include "agent/webui/host_name.h"

namespace kelto::webui {

std::string hostName() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (gethostname(name.data(), name.size()) != 0) return "";
  name.back() = '\0';  // a truncated name need not be terminated
  return name.data();
}

}  // namespace kelto::webui
