#include <gtest/gtest.h>

#include "agent/session/session.h"
#include "tests/support/test_sshd.h"

namespace kelto::session {
namespace {

using test::MakeSshKey;
using test::SshKeyType;

constexpr char kUnpinned[] =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
    "rsa-sha2-256";

TEST(SessionHostKeyCheck, AlgorithmsFollowThePin) {
  test::TempDir dir;
  const std::string ed25519 = MakeSshKey(dir / "ed25519", SshKeyType::kEd25519).public_key_text();
  const std::string ecdsa = MakeSshKey(dir / "ecdsa", SshKeyType::kEcdsa).public_key_text();
  const std::string rsa = MakeSshKey(dir / "rsa", SshKeyType::kRsa).public_key_text();
  struct Case {
    std::string pin;
    bool pinned;
    std::string algorithms;
  };
  const std::vector<Case> cases = {
      {"", false, kUnpinned},
      {" \t\r\n ", false, kUnpinned},
      {ed25519, true, "ssh-ed25519"},
      {ed25519 + " root@device\n", true, "ssh-ed25519"},
      {ecdsa, true, "ecdsa-sha2-nistp256"},
      {rsa, true, "rsa-sha2-512,rsa-sha2-256,ssh-rsa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pin);
    Result<std::unique_ptr<HostKeyCheck>> check = NewHostKeyCheck(c.pin);
    ASSERT_TRUE(check) << check.error().message();
    EXPECT_EQ((*check)->Pinned(), c.pinned);
    EXPECT_EQ((*check)->Algorithms(), c.algorithms);
    EXPECT_EQ((*check)->Observed(), "");
  }
}

TEST(SessionHostKeyCheck, UnreadablePinIsRefused) {
  for (const std::string pin : {"garbage", "ssh-ed25519 !!!!", "ssh-ed25519 AAAA"}) {
    SCOPED_TRACE(pin);
    Result<std::unique_ptr<HostKeyCheck>> check = NewHostKeyCheck(pin);
    ASSERT_FALSE(check);
    EXPECT_TRUE(check.error().message().starts_with(
        "session: the pinned SSH host key for this device is unreadable: "))
        << check.error().message();
  }
}

TEST(SessionHostKeyCheck, FingerprintIsOpenSshs) {
  test::TempDir dir;
  const test::SshKeyFiles key = MakeSshKey(dir / "host", SshKeyType::kEcdsa);
  Result<std::unique_ptr<HostKeyCheck>> check = NewHostKeyCheck(key.public_key_text());
  ASSERT_TRUE(check);
  const test::RunResult listed =
      test::RunProgram({"ssh-keygen", "-l", "-E", "sha256", "-f", key.public_key().string()}, {});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // "256 SHA256:... comment (ECDSA)"
  const std::string expected = listed.out.substr(4, listed.out.find(' ', 4) - 4);
  EXPECT_EQ((*check)->Fingerprints().first, expected);
  EXPECT_EQ((*check)->Fingerprints().second, "");
}

}  // namespace
}  // namespace kelto::session
