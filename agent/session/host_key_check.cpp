#include <fmt/format.h>

#include "agent/session/host_key_check_impl.h"

namespace kelto::session {
namespace {

// What we accept from a target we have never pinned: no bare "ssh-rsa" (SHA-1 signatures) and
// no certificate host keys, as the pin is the key itself.
constexpr char kUnpinnedAlgorithms[] =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
    "rsa-sha2-256";
// An "ssh-rsa" key signs with any of these; the SHA-2 ones are preferred.
constexpr char kRsaAlgorithms[] = "rsa-sha2-512,rsa-sha2-256,ssh-rsa";

bool IsBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

}  // namespace

HostKeyCheck::HostKeyCheck(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HostKeyCheck::~HostKeyCheck() = default;

bool HostKeyCheck::Pinned() const { return impl_->pinned.has_value(); }

std::string HostKeyCheck::Algorithms() const {
  if (!impl_->pinned) return kUnpinnedAlgorithms;
  if (impl_->pinned->type == "ssh-rsa") return kRsaAlgorithms;
  return impl_->pinned->type;
}

std::string HostKeyCheck::Observed() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->observed ? impl_->observed->Text() : std::string();
}

std::pair<std::string, std::string> HostKeyCheck::Fingerprints() const {
  const std::lock_guard lock(impl_->mutex);
  return {impl_->pinned ? Fingerprint(impl_->pinned->wire) : std::string(),
          impl_->observed ? Fingerprint(impl_->observed->wire) : std::string()};
}

Result<std::unique_ptr<HostKeyCheck>> NewHostKeyCheck(std::string_view pinned_authorized_key) {
  auto impl = std::make_unique<HostKeyCheck::Impl>();
  if (!IsBlank(pinned_authorized_key)) {
    Result<AuthorizedKey> pinned = ParseAuthorizedKey(pinned_authorized_key);
    if (!pinned) {
      return Fail("session: the pinned SSH host key for this device is unreadable", pinned.error());
    }
    impl->pinned = std::move(*pinned);
  }
  return std::make_unique<HostKeyCheck>(std::move(impl));
}

Status VerifyHostKey(HostKeyCheck& check, const AuthorizedKey& presented) {
  HostKeyCheck::Impl& impl = check.impl();
  {
    const std::lock_guard lock(impl.mutex);
    impl.observed = presented;
  }
  if (!impl.pinned || impl.pinned->wire == presented.wire) return {};
  if (check.OnMismatch) check.OnMismatch(check.Observed());
  const auto [pinned_fingerprint, observed_fingerprint] = check.Fingerprints();
  return Fail(
      Error(fmt::format("{}: the target presented {} but this device is pinned to {}; the "
                        "connection was aborted before any credentials were sent",
                        ErrHostKeyChanged.message(), observed_fingerprint, pinned_fingerprint),
            ErrHostKeyChanged.code()));
}

Error NoLongerOffersPinnedType() {
  return Error(
      ErrHostKeyChanged.message() + ": the target no longer offers the pinned host key type",
      ErrHostKeyChanged.code());
}

}  // namespace kelto::session
