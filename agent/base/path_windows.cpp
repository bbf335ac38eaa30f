#include "agent/base/path.h"
#include "agent/base/win32.h"

namespace kelto::paths {

// Native paths are UTF-16 on Windows; the narrow std::filesystem forms would use the ANSI code
// page instead of UTF-8.
std::filesystem::path ToNative(std::string_view utf8_path) {
  return std::filesystem::path(win32::Widen(utf8_path));
}

std::string ToUtf8(const std::filesystem::path& path) { return win32::Narrow(path.native()); }

std::string Join(std::string_view dir, std::string_view name) {
  return ToUtf8(ToNative(dir) / ToNative(name));
}

}  // namespace kelto::paths
