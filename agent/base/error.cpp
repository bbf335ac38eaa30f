#include "agent/base/error.h"

#include <cctype>

namespace kelto {

Error Error::Wrap(std::string_view prefix, Error cause) {
  Error wrapped(std::string(prefix) + ": " + cause.message());
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

Error Error::FromCode(std::error_code code) {
  std::string text = code.message();
  // System texts start with a capital ("No such file or directory"); ours are lower-case.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return Error(std::move(text));
}

Error Error::FromErrno(int errno_value) {
  return FromCode(std::error_code(errno_value, std::generic_category()));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->message() == target.message()) return true;
  }
  return false;
}

Error PathError(std::string_view op, std::string_view path, std::error_code code) {
  return Error::Wrap(fmt::format("{} {}", op, path), Error::FromCode(code));
}

}  // namespace kelto
