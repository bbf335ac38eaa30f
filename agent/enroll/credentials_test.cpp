/*
 * Tests saving and loading enrollment credentials in a temporary data directory whose parent
 * directories do not exist yet. The checks cover the exact bytes and permission bits of each file,
 * and that a save replaces older files but keeps an earlier gateway address when none is sent.
 * They also cover that a failed write removes what that attempt wrote, and that the readers return
 * contents unchanged.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/enroll/enroll.h"
#include "tests/support/temp_dir.h"

namespace kelto::enroll {
namespace {

namespace fs = std::filesystem;
using Loaded = std::pair<std::string, bool>;

class CredentialsTest : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return data_dir_ + "/" + name; }
  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Keeps the permission bits, including setuid, setgid and sticky, and drops the file type. A
  // failed stat leaves st zeroed, so the result is 0.
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
  // Writes straight to the file, creating the data directory first, to set up state that
  // SaveCredentials did not write.
  void Put(const char* name, const std::string& text) {
    fs::create_directories(data_dir_);
    std::ofstream(Path(name), std::ios::binary) << text;
  }

  test::TempDir temp_;
  std::string root_ = temp_.path().string();
  std::string data_dir_ = root_ + "/home/.kelto-agent";  // parents missing too
  // The trailing newline and the CRLF let the checks show that nothing is trimmed or translated.
  const Result full_{"ua-1\n", "-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n",
                     "CA\r\nCA2", "gw.example:8443"};
};

TEST_F(CredentialsTest, WritesEachFileByteForByteWithItsMode) {
  ASSERT_TRUE(SaveCredentials(data_dir_, full_));

  // The created data directory and its missing parent both get mode 0700.
  EXPECT_EQ(Mode(data_dir_), 0700u);
  EXPECT_EQ(Mode(root_ + "/home"), 0700u);
  const struct {
    const char* name;
    std::string contents;
    unsigned mode;
  } files[] = {{"agent.crt", full_.CertificatePem, 0600},
               {"ca.crt", full_.CaCertificatePem, 0644},
               {"user-agent-id", full_.UserAgentID, 0600},
               {"gateway-addr", full_.GatewayAddress, 0644}};
  for (const auto& f : files) {
    EXPECT_EQ(Contents(Path(f.name)), f.contents) << f.name;
    EXPECT_EQ(Mode(Path(f.name)), f.mode) << f.name;
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(data_dir_)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());  // and no temporary file left behind
  EXPECT_EQ(names,
            (std::vector<std::string>{"agent.crt", "ca.crt", "gateway-addr", "user-agent-id"}));
  EXPECT_TRUE(IsEnrolled(data_dir_));
  EXPECT_EQ(LoadUserAgentID(data_dir_), Loaded("ua-1\n", true));
  EXPECT_EQ(LoadGatewayAddr(data_dir_), Loaded("gw.example:8443", true));
}

TEST_F(CredentialsTest, ReplacesEarlierFilesButKeepsTheGatewayAddressWhenNoneIsSent) {
  // Longer than the new certificate, so any leftover tail would show if the file were not replaced
  // as a whole.
  Put("agent.crt", "an older, longer certificate that must not leave a tail behind");
  Put("gateway-addr", "old.example:443");
  Result without_gateway = full_;
  without_gateway.GatewayAddress = "";

  ASSERT_TRUE(SaveCredentials(data_dir_, without_gateway));

  EXPECT_EQ(Contents(Path("agent.crt")), full_.CertificatePem);
  EXPECT_EQ(Contents(Path("gateway-addr")), "old.example:443");
}

// A directory in a file's place makes that write fail, as a full disk would. The files this
// attempt wrote before it are removed again, so the device is plainly not enrolled, and a retry
// once the obstacle is gone succeeds.
TEST_F(CredentialsTest, AFailedWriteLeavesNoPartialCredentialsAndARetryWorks) {
  const char* order[] = {"agent.crt", "ca.crt", "user-agent-id", "gateway-addr"};
  const char* steps[] = {"enroll: write agent cert", "enroll: write CA cert",
                         "enroll: write user agent id", "enroll: write gateway address"};
  // Blocks each file in turn with a directory in its place, so that file's write fails at the
  // rename. For blocked = 2, agent.crt and ca.crt were already written and must be gone again.
  for (int blocked = 0; blocked < 4; ++blocked) {
    fs::remove_all(data_dir_);
    fs::create_directories(Path(order[blocked]));

    auto saved = SaveCredentials(data_dir_, full_);

    ASSERT_FALSE(saved) << order[blocked];
    // The message joins the step name, the failing rename and the path, e.g. "enroll: write CA
    // cert: rename <data dir>/ca.crt: is a directory".
    EXPECT_EQ(saved.error().message(), std::string(steps[blocked]) + ": rename " +
                                           Path(order[blocked]) + ": is a directory");
    for (int i = 0; i < 4; ++i) {
      if (i == blocked) continue;
      EXPECT_FALSE(fs::exists(Path(order[i]))) << order[i] << " with " << order[blocked];
    }
    // Removing the empty blocking directory lets the retry write that file.
    fs::remove(Path(order[blocked]));
    EXPECT_FALSE(IsEnrolled(data_dir_)) << order[blocked];
    ASSERT_TRUE(SaveCredentials(data_dir_, full_)) << order[blocked];
    EXPECT_TRUE(IsEnrolled(data_dir_));
    EXPECT_EQ(Contents(Path("ca.crt")), full_.CaCertificatePem);
  }
}

TEST_F(CredentialsTest, DataDirThatCannotBeCreated) {
  std::ofstream(root_ + "/file") << "x";
  // Creation fails because a regular file sits where a parent directory should be.
  auto saved = SaveCredentials(root_ + "/file/data", full_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(),
            "enroll: create data dir: mkdir " + root_ + "/file: not a directory");
}

TEST_F(CredentialsTest, ReadersTakeContentsUnchanged) {
  EXPECT_FALSE(IsEnrolled(data_dir_));
  EXPECT_EQ(LoadUserAgentID(data_dir_), Loaded("", false));
  EXPECT_EQ(LoadGatewayAddr(data_dir_), Loaded("", false));

  Put("agent.crt", "");
  Put("user-agent-id", "");
  Put("gateway-addr", "");
  EXPECT_TRUE(IsEnrolled(data_dir_));  // existence is enough
  EXPECT_EQ(LoadUserAgentID(data_dir_), Loaded("", true));
  // An empty gateway-addr counts as absent, while an empty user-agent-id loads as present.
  EXPECT_EQ(LoadGatewayAddr(data_dir_), Loaded("", false));

  Put("user-agent-id", " ua-9\n");
  Put("gateway-addr", "gw:1\n");
  // Leading spaces and trailing newlines are kept.
  EXPECT_EQ(LoadUserAgentID(data_dir_), Loaded(" ua-9\n", true));
  EXPECT_EQ(LoadGatewayAddr(data_dir_), Loaded("gw:1\n", true));

  fs::remove(Path("user-agent-id"));
  fs::create_directory(Path("user-agent-id"));  // there, but not readable as a file
  // A read failure gives ("", false), just as a missing file does.
  EXPECT_EQ(LoadUserAgentID(data_dir_), Loaded("", false));
}

}  // namespace
}  // namespace kelto::enroll
