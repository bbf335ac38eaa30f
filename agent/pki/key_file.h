#pragma once

// Internal to the package: the file-system steps of EnsureKeypair, one file per platform.

#include <optional>
#include <string>
#include <string_view>

#include "agent/base/error.h"

namespace kelto::pki {

// The whole content of `path`; std::nullopt when the file does not exist.
Result<std::optional<std::string>> readKeyFile(const std::string& path);

// Creates `dir` and every missing parent, owner-only.
Status makePrivateDirs(const std::string& dir);

// Puts `contents` at `path`, owner-only, all or nothing, even across a crash. Fails and leaves
// the file alone when one already exists at `path`.
Status createKeyFile(const std::string& path, std::string_view contents);

}  // namespace kelto::pki
