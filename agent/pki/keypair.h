#pragma once

#include <string>

#include "agent/base/error.h"
#include "agent/base/openssl_handles.h"

namespace kelto::pki {

// The agent's RSA private key: sole owner of an OpenSSL key handle, movable, not copyable.
class Key {
 public:
  // Takes ownership of `pkey`.
  explicit Key(EVP_PKEY* pkey) : pkey_(pkey) {}

  // The handle stays owned by this Key; callers that keep it longer take their own reference
  // (EVP_PKEY_up_ref), as SSL_CTX_use_PrivateKey does.
  EVP_PKEY* get() const { return pkey_.get(); }

 private:
  ossl::Pkey pkey_;
};

// Loads the agent's key from agent.key in `data_dir`; when there is no such file, generates an
// RSA-2048 key and creates the file (and the directory), owner-only. An existing file is never
// rewritten.
Result<Key> EnsureKeypair(const std::string& data_dir);

}  // namespace kelto::pki
