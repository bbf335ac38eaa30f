#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "agent/fsperm/fsperm.h"

namespace kelto::fsperm {

namespace {

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

}  // namespace

Status Private(const std::string& path) {
  struct stat st;
  // A data directory that is a link (moved to another disk, say) is restricted where it lives.
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, lastError()));
  // Changing the bits would not make another user's file ours: they could change them back.
  if (st.st_uid != ::geteuid())
    return Fail(fmt::format("fsperm: {} is owned by another user", path));
  const mode_t mode = S_ISDIR(st.st_mode) ? 0700 : 0600;
  if (::chmod(path.c_str(), mode) != 0) return Fail(PathError("chmod", path, lastError()));
  return {};
}

}  // namespace kelto::fsperm
