/*
 * Builds the agent's TLS identity from PEM text: every certificate of the chain, then the first
 * private key, which OpenSSL must confirm matches the leaf.
 */
#include "agent/tunnel/credentials.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "agent/pki/pem_certs.h"

namespace kelto::tunnel {

Result<ClientCertificate> ParseClientCertificate(std::string_view cert_pem,
                                                 std::string_view key_pem) {
  ClientCertificate certificate{.chain = pki::ParsePemCertificates(cert_pem), .key = nullptr};
  if (certificate.chain.empty()) {
    return Fail("tls: failed to find any PEM data in certificate input");
  }
  // A memory BIO reads key_pem in place; a failed allocation leaves the key null and reaches the
  // same error.
  ossl::Bio bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  if (bio != nullptr) {
    certificate.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  }
  // A failed read leaves its reason on this thread's queue; it must not show up later.
  ERR_clear_error();
  if (certificate.key == nullptr) return Fail("tls: failed to find any PEM data in key input");
  // X509_check_private_key returns 1 only on a match.
  if (X509_check_private_key(certificate.leaf(), certificate.key.get()) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  return certificate;
}

}  // namespace kelto::tunnel
