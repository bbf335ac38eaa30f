#pragma once

// The OpenSSL error-queue reader of this package; the owning handles are in
// agent/base/openssl_handles.h.

#include "agent/base/error.h"
#include "agent/base/openssl_handles.h"

namespace kelto::pki {

// Takes the reason of the oldest error on this thread's OpenSSL error queue, lower-cased
// ("unsupported"), and empties the queue so that stale entries never leak into a later error.
Error TakeOpenSSLError();

}  // namespace kelto::pki
