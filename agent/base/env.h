#pragma once

// The process environment as UTF-8 text. The Windows half converts to and from the wide
// environment.

#include <optional>
#include <string>

#include "agent/base/error.h"

namespace kelto::env {

// The value of `name`; std::nullopt when it is not set.
std::optional<std::string> Lookup(const std::string& name);

// The value of `name`; empty when it is not set.
std::string Get(const std::string& name);

Status Set(const std::string& name, const std::string& value);
Status Unset(const std::string& name);

// Sets `name` to `value` (unsets it for std::nullopt) while it lives, then puts back what was
// there. For tests: the environment is shared by every thread of the process.
class ScopedSet {
 public:
  ScopedSet(std::string name, const std::optional<std::string>& value);
  ~ScopedSet();
  ScopedSet(const ScopedSet&) = delete;
  ScopedSet& operator=(const ScopedSet&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace kelto::env
