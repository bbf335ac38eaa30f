#include "agent/pki/pem_certs.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>

namespace kelto::pki {

std::vector<ossl::Cert> ParsePemCertificates(std::string_view pem) {
  std::vector<ossl::Cert> certs;
  ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (bio == nullptr) return certs;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      const unsigned char* next = data;
      ossl::Cert cert(d2i_X509(nullptr, &next, length));
      // Trailing bytes after the certificate make the block invalid, as in a strict DER reader.
      if (cert != nullptr && next == data + length) certs.push_back(std::move(cert));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // The loop ends on "no start line" (or a broken block); that entry must not linger on this
  // thread's error queue.
  ERR_clear_error();
  return certs;
}

}  // namespace kelto::pki
