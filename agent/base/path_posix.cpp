#include "agent/base/path.h"

namespace kelto::paths {

// Narrow paths are bytes on POSIX systems: UTF-8 passes through unchanged.
std::filesystem::path ToNative(std::string_view utf8_path) {
  return std::filesystem::path(utf8_path);
}

std::string ToUtf8(const std::filesystem::path& path) { return path.string(); }

std::string Join(std::string_view dir, std::string_view name) {
  return ToUtf8(ToNative(dir) / ToNative(name));
}

}  // namespace kelto::paths
