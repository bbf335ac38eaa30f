/*
 * Round-trips non-ASCII directory and file names through the real file system. Join builds the
 * names and the files helpers create and read them. ToNative followed by ToUtf8 must then give
 * back the same UTF-8 bytes.
 */
#include "agent/base/path.h"

#include <gtest/gtest.h>

#include "agent/base/files.h"
#include "tests/support/temp_dir.h"

namespace kelto::paths {
namespace {

TEST(Paths, Utf8NamesReachTheFileSystemAndComeBackUnchanged) {
  test::TempDir temp;
  const std::string dir = Join(ToUtf8(temp.path()), "d\u00e9j\u00e0 \u2603");
  const std::string file = Join(dir, "\u043a\u043b\u044e\u0447.txt");
  ASSERT_TRUE(files::MkdirAll(dir));
  ASSERT_TRUE(files::WriteFileAtomic(file, "x", 0600));

  EXPECT_EQ(ToUtf8(ToNative(file)), file);
  EXPECT_EQ(ToUtf8(ToNative(file).filename()), "\u043a\u043b\u044e\u0447.txt");
  auto read = files::ReadFile(file);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, "x");
}

}  // namespace
}  // namespace kelto::paths
