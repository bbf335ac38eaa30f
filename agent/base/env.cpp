/*
 * Builds Get and ScopedSet from the per-platform Lookup, Set and Unset.
 */
#include "agent/base/env.h"

#include <utility>

namespace kelto::env {

std::string Get(const std::string& name) { return Lookup(name).value_or(""); }

// Failures of Set and Unset are discarded, both here and in the destructor.
ScopedSet::ScopedSet(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), saved_(Lookup(name_)) {
  (void)(value ? Set(name_, *value) : Unset(name_));
}

ScopedSet::~ScopedSet() { (void)(saved_ ? Set(name_, *saved_) : Unset(name_)); }

}  // namespace kelto::env
