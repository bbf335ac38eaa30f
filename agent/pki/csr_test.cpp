/*
 * Checks BuildCsr against one 2048-bit RSA key generated for the whole suite. It checks the PEM
 * layout, then reads the request back and checks the version, a single common-name entry, no
 * attributes, a SHA-256 RSA signature, and the public key and signature matching the key.
 * Identities pass through unchanged, including empty, punctuated and 200-character ones. A null
 * key fails with the "pki: create CSR" prefix.
 */
#include "agent/pki/csr.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sstream>
#include <string>

#include "agent/base/openssl_handles.h"

namespace kelto::pki {
namespace {

// Yields a null Req when the text does not parse, which callers assert against.
ossl::Req parseRequest(const std::string& pem) {
  ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return ossl::Req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
}

// Reads only the first subject entry, which is the common name when the subject has one entry; the
// raw bytes are returned without conversion.
std::string commonName(X509_REQ* req) {
  const X509_NAME_ENTRY* entry = X509_NAME_get_entry(X509_REQ_get_subject_name(req), 0);
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     ASN1_STRING_length(value));
}

class CsrTest : public testing::Test {
 protected:
  // Generated once for the suite and shared by every test, none of which changes it.
  static void SetUpTestSuite() { key_ = new Key(EVP_RSA_gen(2048)); }
  static void TearDownTestSuite() { delete key_; }
  static Key* key_;
};

Key* CsrTest::key_ = nullptr;

TEST_F(CsrTest, SignsRequestForUserCommonNameOnly) {
  auto pem = BuildCsr("abc", *key_);
  ASSERT_TRUE(pem.has_value()) << pem.error().message();

  // One standard PEM block: 64-column base64, every line closed by a newline.
  std::istringstream lines(*pem);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "-----BEGIN CERTIFICATE REQUEST-----");
  // Base64 is cut into 64-column lines, so only the last body line may be shorter.
  size_t short_lines = 0;
  while (std::getline(lines, line) && !line.starts_with("-----")) {
    EXPECT_LE(line.size(), 64u);
    if (line.size() < 64) ++short_lines;
  }
  EXPECT_EQ(line, "-----END CERTIFICATE REQUEST-----");
  EXPECT_LE(short_lines, 1u);
  EXPECT_TRUE(pem->ends_with("-----END CERTIFICATE REQUEST-----\n"));

  ossl::Req req = parseRequest(*pem);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(X509_REQ_get_version(req.get()), X509_REQ_VERSION_1);
  ASSERT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(req.get())), 1);
  const X509_NAME_ENTRY* entry = X509_NAME_get_entry(X509_REQ_get_subject_name(req.get()), 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
  EXPECT_EQ(commonName(req.get()), "user:abc");
  EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 0);
  EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(req.get()), key_->get()), 1);
  EXPECT_EQ(X509_REQ_verify(req.get(), key_->get()), 1);
}

TEST_F(CsrTest, TakesIdentityUnchanged) {
  for (const std::string& identity :
       {std::string(), std::string("Zoë, \"ops\"/+=<>"), std::string(200, 'x')}) {
    auto pem = BuildCsr(identity, *key_);
    ASSERT_TRUE(pem.has_value()) << identity << ": " << pem.error().message();
    ossl::Req req = parseRequest(*pem);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(commonName(req.get()), "user:" + identity);
  }
}

TEST_F(CsrTest, ReportsSigningFailure) {
  // A null key makes BuildCsr fail. Only the prefix is checked, because the rest is OpenSSL's
  // message.
  auto pem = BuildCsr("abc", Key(nullptr));
  ASSERT_FALSE(pem.has_value());
  EXPECT_TRUE(pem.error().message().starts_with("pki: create CSR: ")) << pem.error().message();
}

}  // namespace
}  // namespace kelto::pki
