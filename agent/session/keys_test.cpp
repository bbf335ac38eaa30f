#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "agent/base/openssl_handles.h"
#include "agent/session/session.h"
#include "agent/session/wire.h"
#include "tests/support/test_sshd.h"

namespace kelto::session {
namespace {

using test::SshKeyType;

TEST(SessionKeys, EphemeralKeypairIsEd25519InBothForms) {
  Result<EphemeralKeypair> pair = GenerateEphemeralKeypair();
  ASSERT_TRUE(pair) << pair.error().message();
  const auto& bytes = pair->private_key->bytes();
  ASSERT_FALSE(pair->private_key->wiped());

  // The second half is the public key of the seed in the first.
  const ossl::Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes.data(), 32));
  ASSERT_TRUE(pkey);
  std::array<std::uint8_t, 32> derived{};
  std::size_t size = derived.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(pkey.get(), derived.data(), &size), 1);
  EXPECT_TRUE(std::equal(derived.begin(), derived.end(), bytes.begin() + 32));

  // The text is "ssh-ed25519 <base64 of the wire encoding>", nothing after it.
  ASSERT_TRUE(pair->public_key.starts_with("ssh-ed25519 "));
  Result<AuthorizedKey> parsed = ParseAuthorizedKey(pair->public_key);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Text(), pair->public_key);
  Bytes expected;
  AppendString(expected, "ssh-ed25519");
  AppendString(expected, derived.data(), derived.size());
  EXPECT_EQ(parsed->wire, expected);

  Result<EphemeralKeypair> other = GenerateEphemeralKeypair();
  ASSERT_TRUE(other);
  EXPECT_NE(other->public_key, pair->public_key);

  pair->private_key->Wipe();
  EXPECT_TRUE(pair->private_key->wiped());
}

class SessionCertificates : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<EphemeralKeypair> pair = GenerateEphemeralKeypair();
    ASSERT_TRUE(pair);
    pair_ = std::move(*pair);
  }
  test::UserCa ca_;
  EphemeralKeypair pair_;
};

TEST_F(SessionCertificates, ParseCertificateTakesOneEntry) {
  const std::string cert = ca_.Sign(pair_.public_key, "alice");
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {"bare", cert, ""},
      {"comment", cert + " alice@laptop", ""},
      {"options", "no-pty,command=\"echo a b\" " + cert + " alice", ""},
      {"surrounding lines", "\n# a comment\n  " + cert + "\n", ""},
      {"plain key", pair_.public_key,
       "session: expected an ssh certificate, got a plain public key"},
      {"garbage", "not a key at all", "session: parse ssh certificate: ssh: no key found"},
      {"empty", "", "session: parse ssh certificate: ssh: no key found"},
      {"type does not match the encoding",
       "ssh-rsa-cert-v01@openssh.com " + cert.substr(cert.find(' ') + 1),
       "session: parse ssh certificate: ssh: no key found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Certificate> parsed = ParseCertificate(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << parsed.error().message();
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), c.error);
    }
  }
}

TEST_F(SessionCertificates, SignerNeedsTheCertificateOfItsKey) {
  Result<Certificate> own = ParseCertificate(ca_.Sign(pair_.public_key, "alice"));
  ASSERT_TRUE(own);
  Result<Signer> signer = CertSigner(*pair_.private_key, *own);
  EXPECT_TRUE(signer) << signer.error().message();

  Result<EphemeralKeypair> stranger = GenerateEphemeralKeypair();
  ASSERT_TRUE(stranger);
  Result<Certificate> foreign = ParseCertificate(ca_.Sign(stranger->public_key, "alice"));
  ASSERT_TRUE(foreign);
  Result<Signer> refused = CertSigner(*pair_.private_key, *foreign);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("session: build certificate signer: "))
      << refused.error().message();
}

}  // namespace
}  // namespace kelto::session
