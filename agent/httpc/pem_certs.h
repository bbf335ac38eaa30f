#pragma once

// PEM certificate parsing shared by ReadCAFile and the Client's extra roots, so that the file
// check accepts exactly what the client will trust.

#include <string_view>
#include <vector>

#include "agent/base/openssl_handles.h"

namespace kelto::httpc {

using X509Ptr = ossl::Cert;

// Every "CERTIFICATE" block of `pem` that parses; other blocks and text around them are
// skipped.
std::vector<X509Ptr> ParsePemCertificates(std::string_view pem);

}  // namespace kelto::httpc
