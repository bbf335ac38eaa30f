#include "agent/pki/ossl.h"

#include <openssl/err.h>

#include <cctype>
#include <string>

namespace kelto::pki::ossl {

Error TakeError() {
  unsigned long code = ERR_peek_error();
  ERR_clear_error();
  const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
  std::string text = reason != nullptr ? reason : "unknown openssl error";
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Error(std::move(text));
}

}  // namespace kelto::pki::ossl
