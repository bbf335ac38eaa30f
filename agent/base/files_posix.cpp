#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "agent/base/files.h"
#include "agent/base/path.h"

namespace kelto::files {
namespace {

std::error_code ErrnoCode(int value) { return std::error_code(value, std::generic_category()); }

// Writes all of `data`, resuming after short writes and signals.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes a renamed entry in `dir` survive a crash.
bool SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

}  // namespace

Status MkdirAll(const std::string& dir) {
  std::filesystem::path current;
  for (const auto& part : paths::ToNative(dir)) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st;
    if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Fail(
        PathError("mkdir", paths::ToUtf8(current), ErrnoCode(err == EEXIST ? ENOTDIR : err)));
  }
  return {};
}

Result<std::optional<std::string>> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  if (fd < 0) return Fail(PathError("open", path, ErrnoCode(errno)));
  std::string contents;
  char buf[4096];
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    contents.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (err != 0) return Fail(PathError("read", path, ErrnoCode(err)));
  return contents;
}

namespace {

// Writes `contents` to a temporary file beside `path` with `mode`, makes it durable, hands it
// to `publish` (rename or link) and syncs the directory, so readers see no file or a whole one.
template <class Publish>
Status WriteBesideThenPublish(const std::string& path, std::string_view contents, unsigned mode,
                              const char* publish_step, Publish publish) {
  std::string temp = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, ErrnoCode(errno)));
  const char* failed_step = nullptr;
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    failed_step = "chmod";
  } else if (!WriteAll(fd, contents)) {
    failed_step = "write";
  } else if (::fsync(fd) != 0) {
    failed_step = "sync";
  }
  int err = errno;
  if (::close(fd) != 0 && failed_step == nullptr) {
    failed_step = "close";
    err = errno;
  }
  if (failed_step == nullptr && publish(temp.c_str(), path.c_str()) != 0) {
    failed_step = publish_step;
    err = errno;
  }
  // After a link the temporary name is a second name of the same file; after a rename it is gone.
  ::unlink(temp.c_str());
  if (failed_step != nullptr) return Fail(PathError(failed_step, path, ErrnoCode(err)));
  const std::string dir = paths::ToUtf8(paths::ToNative(path).parent_path());
  if (!SyncDir(dir.empty() ? "." : dir)) return Fail(PathError("sync", dir, ErrnoCode(errno)));
  return {};
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view contents, unsigned mode) {
  return WriteBesideThenPublish(path, contents, mode, "rename", ::rename);
}

Status CreateFileAtomic(const std::string& path, std::string_view contents, unsigned mode) {
  return WriteBesideThenPublish(path, contents, mode, "link", ::link);
}

}  // namespace kelto::files
