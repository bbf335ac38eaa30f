#include <atomic>
#include <cerrno>
#include <string>

#include "agent/base/files.h"
#include "agent/base/path.h"
#include "agent/base/win32.h"

namespace kelto::files {
namespace {

// "op path: reason" with the system's own words for the reason.
Error WinPathError(std::string_view op, std::string_view path, DWORD code) {
  return Error::Wrap(fmt::format("{} {}", op, path), win32::SystemError(code));
}

bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool WriteAll(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 30));
    DWORD written = 0;
    if (!::WriteFile(file, data.data(), chunk, &written, nullptr)) return false;
    data.remove_prefix(written);
  }
  return true;
}

// A new, exclusively created file beside `path`; its name is unique within this process and the
// creation refuses a name that another process took.
Result<std::pair<std::wstring, win32::UniqueHandle>> CreateTemporaryBeside(
    const std::string& path) {
  static std::atomic<unsigned> counter{0};
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 100 && error == ERROR_FILE_EXISTS; ++attempt) {
    const std::wstring temp =
        paths::ToNative(
            fmt::format("{}.tmp-{}-{}", path, ::GetCurrentProcessId(), counter.fetch_add(1)))
            .native();
    win32::UniqueHandle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file) return std::pair{temp, std::move(file)};
    error = ::GetLastError();
  }
  return Fail(WinPathError("open", path, error));
}

// Writes `contents` to a temporary file beside `path`, makes it durable and moves it into
// place with `move_flags` (write-through, so the move itself is durable when it returns).
// Windows files carry no permission bits: the data directory's access list covers them.
Status WriteBesideThenMove(const std::string& path, std::string_view contents, DWORD move_flags) {
  auto temp = CreateTemporaryBeside(path);
  if (!temp) return Fail(std::move(temp.error()));
  auto& [temp_name, file] = *temp;
  const char* failed_step = nullptr;
  if (!WriteAll(file.get(), contents)) {
    failed_step = "write";
  } else if (!::FlushFileBuffers(file.get())) {
    failed_step = "sync";
  }
  DWORD error = ::GetLastError();
  file.reset();
  if (failed_step == nullptr && !::MoveFileExW(temp_name.c_str(), paths::ToNative(path).c_str(),
                                               move_flags | MOVEFILE_WRITE_THROUGH)) {
    failed_step = "rename";
    error = ::GetLastError();
  }
  if (failed_step == nullptr) return {};
  ::DeleteFileW(temp_name.c_str());
  // A target already there keeps the identity it has on every platform (EEXIST).
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
    return Fail(Error::Wrap(fmt::format("{} {}", failed_step, path), Error::FromErrno(EEXIST)));
  }
  return Fail(WinPathError(failed_step, path, error));
}

}  // namespace

Status MkdirAll(const std::string& dir) {
  const std::filesystem::path native = paths::ToNative(dir);
  // The root ("C:\", "\\server\share\") is never created, only what lies below it.
  std::filesystem::path current = native.root_path();
  for (const auto& part : native.relative_path()) {
    current /= part;
    if (part.empty()) continue;  // a trailing separator
    if (::CreateDirectoryW(current.c_str(), nullptr)) continue;
    const DWORD error = ::GetLastError();
    if (IsDirectory(current.native())) continue;
    return Fail(WinPathError("mkdir", paths::ToUtf8(current),
                             error == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : error));
  }
  return {};
}

Result<std::optional<std::string>> ReadFile(const std::string& path) {
  win32::UniqueHandle file(::CreateFileW(paths::ToNative(path).c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return Fail(WinPathError("open", path, error));
  }
  std::string contents;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) {
      return Fail(WinPathError("read", path, ::GetLastError()));
    }
    if (n == 0) break;
    contents.append(buf, n);
  }
  return contents;
}

Status WriteFileAtomic(const std::string& path, std::string_view contents, unsigned) {
  return WriteBesideThenMove(path, contents, MOVEFILE_REPLACE_EXISTING);
}

Status CreateFileAtomic(const std::string& path, std::string_view contents, unsigned) {
  return WriteBesideThenMove(path, contents, 0);
}

}  // namespace kelto::files
