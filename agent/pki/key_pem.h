#pragma once

// Internal to the package: the codec of the agent.key file.

#include <string>
#include <string_view>

#include "agent/base/error.h"
#include "agent/pki/keypair.h"

namespace kelto::pki {

// Parses the first PEM block of `file_bytes` (text before it and its type label ignored) as a
// PKCS#1 RSAPrivateKey.
Result<Key> loadPrivateKeyPem(std::string_view file_bytes);

// `key` as one PEM block "RSA PRIVATE KEY" holding its PKCS#1 DER.
Result<std::string> encodePrivateKeyPem(const Key& key);

}  // namespace kelto::pki
