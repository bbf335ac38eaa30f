#pragma once

// File-system steps shared by the packages that keep the agent's credentials. The bodies are
// per platform (files_posix.cpp).

#include <optional>
#include <string>
#include <string_view>

#include "agent/base/error.h"

namespace kelto::files {

// Creates `dir` and every missing parent, owner-only (0700 where the platform has such bits).
// Existing directories are left as they are.
Status MkdirAll(const std::string& dir);

// The whole content of `path`; std::nullopt when it does not exist.
Result<std::optional<std::string>> ReadFile(const std::string& path);

// Replaces (or creates) `path` with `contents` and permission bits `mode` so that a crash
// leaves either the old file or the whole new one: temporary file beside it, sync, rename.
Status WriteFileAtomic(const std::string& path, std::string_view contents, unsigned mode);

// Like WriteFileAtomic, but never replaces: fails ("file exists") when `path` is already there.
Status CreateFileAtomic(const std::string& path, std::string_view contents, unsigned mode);

}  // namespace kelto::files
