/*
 * Makes a session ID from 16 bytes of OpenSSL randomness, hex-encoded. When RAND_bytes fails, the
 * error carries OpenSSL's reason text for the first error in its queue.
 */
#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>

#include "agent/base/hex.h"
#include "agent/daemon/agent.h"

namespace kelto::daemon {

Result<std::string> newSessionID() {
  std::array<unsigned char, 16> bytes;
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return Fail("daemon: generate session id", Error(reason));
  }
  return hex::Encode(bytes);
}

}  // namespace kelto::daemon
