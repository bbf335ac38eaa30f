/*
 * Tests the POSIX file helpers, each in a fresh temporary directory: owner-only directory
 * creation, replacing and create-only atomic writes with their permission bits, and telling a
 * missing file from an unreadable one. The fixture reads mode bits back with stat. It counts
 * directory entries to prove that no temporary file was left beside the target.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent/base/files.h"
#include "tests/support/temp_dir.h"

namespace kelto::files {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  // Masks st_mode to the nine permission bits, so 0644 compares equal whatever the file-type bits
  // are.
  static unsigned Mode(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  test::TempDir temp_;
  fs::path root_ = temp_.path();
};

TEST_F(FilesTest, MkdirAllCreatesOwnerOnlyLevelsAndRefusesAFile) {
  const fs::path nested = root_ / "a" / "b";
  ASSERT_TRUE(MkdirAll(nested.string()));
  EXPECT_EQ(Mode(root_ / "a"), 0700u);
  EXPECT_EQ(Mode(nested), 0700u);
  // A second call over levels that already exist still succeeds.
  EXPECT_TRUE(MkdirAll(nested.string()));

  ASSERT_TRUE(WriteFileAtomic((root_ / "f").string(), "x", 0600));
  auto st = MkdirAll((root_ / "f" / "g").string());
  ASSERT_FALSE(st);
  // mkdir on the plain file fails with EEXIST, and MkdirAll reports that as ENOTDIR once stat
  // shows the entry is not a directory.
  EXPECT_EQ(st.error().message(), "mkdir " + (root_ / "f").string() + ": not a directory");
}

TEST_F(FilesTest, WriteFileAtomicReplacesWithModeAndLeavesNoTemporaryFile) {
  const std::string path = (root_ / "ca.crt").string();
  ASSERT_TRUE(WriteFileAtomic(path, "old", 0600));
  ASSERT_TRUE(WriteFileAtomic(path, "new\n", 0644));
  EXPECT_EQ(**ReadFile(path), "new\n");
  EXPECT_EQ(Mode(path), 0644u);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, CreateFileAtomicNeverReplaces) {
  const std::string path = (root_ / "agent.key").string();
  ASSERT_TRUE(CreateFileAtomic(path, "first", 0600));
  auto again = CreateFileAtomic(path, "second", 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "link " + path + ": file exists");
  EXPECT_EQ(**ReadFile(path), "first");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, ReadFileTellsMissingFromUnreadable) {
  EXPECT_EQ(*ReadFile((root_ / "missing").string()), std::nullopt);
  auto dir = ReadFile(root_.string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "read " + root_.string() + ": is a directory");
}

}  // namespace
}  // namespace kelto::files
