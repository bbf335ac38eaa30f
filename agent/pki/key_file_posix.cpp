#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "agent/pki/key_file.h"

namespace kelto::pki {

namespace {

// An RSA-2048 key file is under 2 KiB; the limit bounds what a wrong file (a device, a log)
// can make us hold.
constexpr size_t kExpectedKeyFileSize = 16 << 10;
constexpr size_t kMaxKeyFileSize = 1 << 20;

std::error_code errnoCode(int value = errno) {
  return std::error_code(value, std::generic_category());
}

// Writes all of `data`, resuming after short writes and signals.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Makes a new directory entry in `dir` survive a crash.
bool syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

}  // namespace

Result<std::optional<std::string>> readKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  if (fd < 0) return Fail(PathError("open", path, errnoCode()));
  std::string contents;
  // Room for any real key file up front, so that no reallocation leaves key bytes behind.
  contents.reserve(kExpectedKeyFileSize);
  char buf[4096];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (contents.size() + static_cast<size_t>(n) > kMaxKeyFileSize) {
      err = EFBIG;
      break;
    }
    contents.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  OPENSSL_cleanse(buf, sizeof buf);
  if (err != 0) {
    OPENSSL_cleanse(contents.data(), contents.size());
    return Fail(PathError("read", path, errnoCode(err)));
  }
  return contents;
}

Status makePrivateDirs(const std::string& dir) {
  std::filesystem::path current;
  for (const auto& part : std::filesystem::path(dir)) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    int err = errno;
    // Existing directories (the root, the parents, the data dir itself) are fine.
    struct stat st;
    if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Fail(PathError("mkdir", current.string(), errnoCode(err == EEXIST ? ENOTDIR : err)));
  }
  return {};
}

Status createKeyFile(const std::string& path, std::string_view contents) {
  // The key is written under a temporary name (mkostemp creates it 0600), made durable, then
  // linked to its real name: readers see no file or a whole one, and link() never replaces.
  std::string temp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errnoCode()));
  const char* op = nullptr;
  if (!writeAll(fd, contents)) {
    op = "write";
  } else if (::fsync(fd) != 0) {
    op = "sync";
  }
  int err = errno;
  if (::close(fd) != 0 && op == nullptr) {
    op = "close";
    err = errno;
  }
  if (op == nullptr && ::link(temp.c_str(), path.c_str()) != 0) {
    op = "link";
    err = errno;
  }
  ::unlink(temp.c_str());
  if (op != nullptr) return Fail(PathError(op, path, errnoCode(err)));
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  if (!syncDir(dir)) return Fail(PathError("sync", dir, errnoCode()));
  return {};
}

}  // namespace kelto::pki
