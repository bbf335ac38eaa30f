#pragma once

// What a Certificate and a Signer hold: libssh keys, read-only once built.

#include "agent/session/libssh_handles.h"
#include "agent/session/session.h"
#include "agent/session/wire.h"

namespace kelto::session {

struct Certificate::Impl {
  KeyHandle cert;
  // The certificate's wire encoding.
  Bytes wire;
};

struct Signer::Impl {
  // The private key with the certificate attached: libssh then authenticates with the
  // certificate's algorithm and signs with the key.
  KeyHandle key;
};

}  // namespace kelto::session
