#pragma once

#include <string>
#include <string_view>

#include "agent/base/error.h"
#include "agent/pki/keypair.h"

namespace kelto::pki {

// A PKCS#10 request for `key` with the subject CN "user:" + identity_id, signed SHA-256 with RSA,
// as PEM text of type "CERTIFICATE REQUEST".
Result<std::string> BuildCsr(std::string_view identity_id, const Key& key);

}  // namespace kelto::pki
