#include "agent/pki/csr.h"

#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include <string>
#include <utility>

#include "agent/pki/ossl.h"

namespace kelto::pki {

namespace {

constexpr char kCommonNamePrefix[] = "user:";

Result<std::string> signedRequestPem(std::string_view identity_id, EVP_PKEY* key) {
  const std::string common_name = kCommonNamePrefix + std::string(identity_id);
  ossl::Req req(X509_REQ_new());
  ossl::Name subject(X509_NAME_new());
  ossl::Bio out(BIO_new(BIO_s_mem()));
  // The name is set as a UTF8String directly: the MBSTRING path would also enforce the
  // 64-character upper bound of a common name, and the identity is taken as it comes.
  if (!req || !subject || !out ||
      X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1 ||
      X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_subject_name(req.get(), subject.get()) != 1 ||
      X509_REQ_set_pubkey(req.get(), key) != 1 ||
      X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0 ||
      PEM_write_bio_X509_REQ(out.get(), req.get()) != 1) {
    return Fail(TakeOpenSSLError());
  }
  BUF_MEM* pem = nullptr;
  BIO_get_mem_ptr(out.get(), &pem);
  return std::string(pem->data, pem->length);
}

}  // namespace

Result<std::string> BuildCsr(std::string_view identity_id, const Key& key) {
  auto pem = signedRequestPem(identity_id, key.get());
  if (!pem) return Fail("pki: create CSR", std::move(pem.error()));
  return pem;
}

}  // namespace kelto::pki
