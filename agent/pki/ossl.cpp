#include "agent/pki/ossl.h"

#include <openssl/err.h>

#include "agent/base/ascii.h"

namespace kelto::pki {

Error TakeOpenSSLError() {
  unsigned long code = ERR_peek_error();
  ERR_clear_error();
  const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
  return Error(ascii::ToLower(reason != nullptr ? reason : "unknown openssl error"));
}

}  // namespace kelto::pki
