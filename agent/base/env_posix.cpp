/*
 * Implements Lookup, Set and Unset with the C library environment calls, wrapping errno into
 * errors prefixed by the call and the name.
 */
#include <cerrno>
#include <cstdlib>

#include "agent/base/env.h"

namespace kelto::env {

std::optional<std::string> Lookup(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Status Set(const std::string& name, const std::string& value) {
  // The 1 overwrites an existing value; a name containing '=' fails with EINVAL.
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    return Fail("setenv " + name, Error::FromErrno(errno));
  }
  return {};
}

Status Unset(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) return Fail("unsetenv " + name, Error::FromErrno(errno));
  return {};
}

}  // namespace kelto::env
