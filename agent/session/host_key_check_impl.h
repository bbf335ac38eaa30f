#pragma once

// The state of a HostKeyCheck, and the check that the shell's thread runs after key exchange.

#include <mutex>
#include <optional>

#include "agent/session/session.h"
#include "agent/session/wire.h"

namespace kelto::session {

struct HostKeyCheck::Impl {
  std::optional<AuthorizedKey> pinned;

  mutable std::mutex mutex;
  std::optional<AuthorizedKey> observed;  // guarded by mutex
};

// Records `presented` (an authorized-key text) as observed and, with a pin it does not match,
// reports it through OnMismatch and returns the refusal. Runs before any credential is sent.
Status VerifyHostKey(HostKeyCheck& check, const AuthorizedKey& presented);

// The refusal for a handshake that found no host-key algorithm in common with a pinned check.
Error NoLongerOffersPinnedType();

}  // namespace kelto::session
