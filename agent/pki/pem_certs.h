#pragma once

// PEM certificate parsing, one for every reader of certificate files, so that a file check
// accepts exactly what a TLS client will trust.

#include <string_view>
#include <vector>

#include "agent/base/openssl_handles.h"

namespace kelto::pki {

// Every "CERTIFICATE" block of `pem` that parses; other blocks and text around them are
// skipped.
std::vector<ossl::Cert> ParsePemCertificates(std::string_view pem);

}  // namespace kelto::pki
