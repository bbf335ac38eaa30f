#pragma once

// PEM certificate parsing shared by ReadCAFile and the Client's extra roots, so that the file
// check accepts exactly what the client will trust.

#include <openssl/x509.h>

#include <memory>
#include <string_view>
#include <vector>

namespace kelto::httpc {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Every "CERTIFICATE" block of `pem` that parses; other blocks and text around them are
// skipped.
std::vector<X509Ptr> ParsePemCertificates(std::string_view pem);

}  // namespace kelto::httpc
