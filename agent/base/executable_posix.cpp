/*
 * Reads the /proc/self/exe link to find the running program's path, and wraps any read failure
 * with the step's name.
 */
#include <filesystem>
#include <system_error>

#include "agent/base/executable.h"

namespace kelto {

Result<std::string> ExecutablePath() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail("readlink /proc/self/exe", Error::FromCode(ec));
  return path.string();
}

}  // namespace kelto
