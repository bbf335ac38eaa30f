/*
 * Tests the Windows file helpers in a fresh temporary directory: directory creation over non-ASCII
 * names and a trailing separator, replacing and create-only moves that leave a single entry, the
 * EEXIST identity of a refused create, and how ReadFile separates a missing file from a failure.
 * Paths are built as UTF-8 strings and converted to native form only where the standard library
 * needs them.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "agent/base/files.h"
#include "agent/base/path.h"
#include "agent/base/win32.h"
#include "tests/support/temp_dir.h"

namespace kelto::files {
namespace {

namespace fs = std::filesystem;

class FilesWindowsTest : public ::testing::Test {
 protected:
  std::string Path(std::string_view name) const {
    return paths::Join(paths::ToUtf8(temp_.path()), name);
  }
  std::ptrdiff_t Entries() const {
    return std::distance(fs::directory_iterator(temp_.path()), fs::directory_iterator());
  }
  test::TempDir temp_;
};

TEST_F(FilesWindowsTest, MkdirAllCreatesEveryLevelAndRefusesAFile) {
  const std::string nested = paths::Join(Path("a\u00e9"), "b\u2603");
  // The trailing backslash yields an empty last part, which MkdirAll skips.
  ASSERT_TRUE(MkdirAll(nested + "\\"));
  EXPECT_TRUE(fs::is_directory(paths::ToNative(nested)));
  EXPECT_TRUE(MkdirAll(nested));

  ASSERT_TRUE(WriteFileAtomic(Path("f"), "x", 0600));
  auto made = MkdirAll(paths::Join(Path("f"), "g"));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(),
            "mkdir " + Path("f") + ": " + win32::SystemError(ERROR_DIRECTORY).message());
}

TEST_F(FilesWindowsTest, WriteFileAtomicReplacesAndLeavesNoTemporaryFile) {
  const std::string path = Path("ca.crt");
  ASSERT_TRUE(WriteFileAtomic(path, "old, and longer than the new one", 0600));
  // Binary contents with CR LF, a NUL and a 0xff byte must come back byte for byte.
  ASSERT_TRUE(WriteFileAtomic(path, std::string("new\r\n\0\xff", 7), 0644));
  EXPECT_EQ(**ReadFile(path), std::string("new\r\n\0\xff", 7));
  EXPECT_EQ(Entries(), 1);
}

TEST_F(FilesWindowsTest, CreateFileAtomicNeverReplaces) {
  const std::string path = Path("agent.key");
  ASSERT_TRUE(CreateFileAtomic(path, "first", 0600));
  auto again = CreateFileAtomic(path, "second", 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "rename " + path + ": file exists");
  EXPECT_TRUE(again.error().Is(Error::FromErrno(EEXIST)));
  EXPECT_EQ(**ReadFile(path), "first");
  EXPECT_EQ(Entries(), 1);
}

TEST_F(FilesWindowsTest, ReadFileTellsMissingFromUnreadable) {
  EXPECT_EQ(*ReadFile(Path("missing")), std::nullopt);
  // A missing parent directory gives ERROR_PATH_NOT_FOUND, which ReadFile also maps to nullopt.
  EXPECT_EQ(*ReadFile(paths::Join(Path("no-dir"), "missing")), std::nullopt);
  // Opening the directory fails at the open step; only the prefix is checked because the reason's
  // wording comes from the system.
  auto dir = ReadFile(Path(""));
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().message().starts_with("open " + Path("") + ": "))
      << dir.error().message();
}

}  // namespace
}  // namespace kelto::files
