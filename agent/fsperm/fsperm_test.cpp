/*
 * Checks Private on POSIX against real files in a temporary directory. It covers the bits after
 * one and after two calls, a missing path, a symbolic link, and a file owned by another user,
 * reading modes back with lstat.
 */
#include "agent/fsperm/fsperm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace kelto::fsperm {
namespace {

namespace fs = std::filesystem;

// lstat does not follow links, so a link's own bits are never mistaken for its target's. The mask
// 07777 drops the file-type bits.
mode_t permBits(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class PrivateTest : public testing::Test {
 protected:
  // A plain file with permissive bits, as the umask would leave it.
  fs::path makeFile(const std::string& name) {
    fs::path path = dir_ / name;
    std::ofstream(path) << "x";
    // 0666 is set outright, so the starting state does not depend on the process umask.
    fs::permissions(path, fs::perms(0666));
    return path;
  }

  test::TempDir temp_;
  fs::path dir_ = temp_.path();
};

TEST_F(PrivateTest, RestrictsDirectoryAndFileIdempotently) {
  const fs::path sub = dir_ / "data";
  fs::create_directory(sub);
  fs::permissions(sub, fs::perms(0777));
  const fs::path file = makeFile("agent.crt");
  // The second round shows that a repeat call succeeds and leaves the same bits.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [path, want] : {std::pair{sub, 0700u}, std::pair{file, 0600u}}) {
      auto status = Private(path.string());
      ASSERT_TRUE(status.has_value()) << path << ": " << status.error().message();
      EXPECT_EQ(permBits(path), want) << path;
    }
  }
}

TEST_F(PrivateTest, MissingPathFailsWithLookupErrorAndCreatesNothing) {
  const fs::path missing = dir_ / "missing";
  auto status = Private(missing.string());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "stat " + missing.string() + ": no such file or directory");
  // Using symlink_status means even a dangling link would count as created.
  EXPECT_FALSE(fs::exists(fs::symlink_status(missing)));
}

TEST_F(PrivateTest, RestrictsWhatALinkPointsAt) {
  const fs::path target = makeFile("target");
  const fs::path link = dir_ / "link";
  fs::create_symlink(target, link);
  ASSERT_TRUE(Private(link.string()).has_value());
  EXPECT_EQ(permBits(target), 0600u);
}

TEST_F(PrivateTest, RefusesPathOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  const fs::path file = makeFile("theirs");
  // Only root can give a file away. 65534 just has to differ from the euid 0 the test runs as.
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  auto status = Private(file.string());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "fsperm: " + file.string() + " is owned by another user");
  // The bits are still 0666 because the refusal comes before any chmod.
  EXPECT_EQ(permBits(file), 0666u);
}

}  // namespace
}  // namespace kelto::fsperm
