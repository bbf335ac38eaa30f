#pragma once

#include <openssl/x509.h>

#include <string_view>
#include <vector>

#include "agent/base/error.h"
#include "agent/base/openssl_handles.h"

namespace kelto::tunnel {

// The only certificates a Gateway's certificate may chain to.
using RootPool = std::vector<ossl::Cert>;

// The agent's TLS identity: its certificate first, then any intermediates, and the private key
// that belongs to the first.
struct ClientCertificate {
  std::vector<ossl::Cert> chain;
  ossl::Pkey key;

  X509* leaf() const { return chain.front().get(); }
};

// The certificates of `cert_pem` and the first private key of `key_pem` (PKCS#1, PKCS#8 or
// SEC 1), which must belong to the first certificate.
Result<ClientCertificate> ParseClientCertificate(std::string_view cert_pem,
                                                 std::string_view key_pem);

}  // namespace kelto::tunnel
