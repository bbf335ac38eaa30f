#pragma once

// File-system paths: UTF-8 text in the agent, the platform's native form at the file-system
// calls. The Windows half widens UTF-8 to UTF-16 and back.

#include <filesystem>
#include <string>
#include <string_view>

namespace kelto::paths {

std::filesystem::path ToNative(std::string_view utf8_path);
std::string ToUtf8(const std::filesystem::path& path);

// `dir` and `name` joined with the platform's separator.
std::string Join(std::string_view dir, std::string_view name);

}  // namespace kelto::paths
