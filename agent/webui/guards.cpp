/*
 * Guards for the local web UI: a byte comparison whose time does not depend on where two
 * equal-length strings differ, extraction of the host from an http Origin, a fixed set of security
 * headers, and the Server checks. Those checks accept only loopback Host values on the server's
 * current port, an absent or loopback Origin, and a Bearer token equal to the stored secret.
 */
#include "agent/webui/guards.h"

#include <fmt/format.h>

#include <array>
#include <string>

#include "agent/base/ascii.h"

namespace kelto::webui {

bool ConstantTimeEqual(std::string_view given, std::string_view want) {
  // Unequal lengths return at once. Within equal lengths the loop visits every byte and ORs the
  // XOR of each pair, so any mismatch leaves a nonzero bit.
  if (given.size() != want.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    differ |= static_cast<unsigned char>(given[i] ^ want[i]);
  }
  return differ == 0;
}

std::optional<std::string_view> OriginHost(std::string_view origin) {
  constexpr std::string_view kSeparator = "://";
  const std::size_t separator = origin.find(kSeparator);
  if (separator == std::string_view::npos) return std::nullopt;
  if (!ascii::EqualFold(origin.substr(0, separator), "http")) return std::nullopt;
  return origin.substr(separator + kSeparator.size());
}

void SetSecurityHeaders(HttpResponse& response, std::string_view host) {
  response.set("Content-Security-Policy",
               fmt::format("default-src 'self'; script-src 'self'; style-src 'self' "
                           "'unsafe-inline'; img-src 'self' data:; connect-src 'self' ws://{}; "
                           "frame-ancestors 'none'; base-uri 'none'; form-action 'none'; "
                           "object-src 'none'",
                           ascii::ToLower(std::string(host))));
  response.set("X-Frame-Options", "DENY");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  response.set("Cache-Control", "no-store");
  response.set("Cross-Origin-Opener-Policy", "same-origin");
  response.set("Cross-Origin-Resource-Policy", "same-origin");
}

bool Server::hostAllowed(std::string_view host) const {
  int port = 0;
  {
    // port_ is copied under mu_, and the lock is released before the strings are built.
    std::lock_guard lock(mu_);
    port = port_;
  }
  const std::string lower = ascii::ToLower(std::string(host));
  const std::array allowed{fmt::format("127.0.0.1:{}", port), fmt::format("localhost:{}", port),
                           fmt::format("[::1]:{}", port)};
  for (const std::string& candidate : allowed) {
    if (lower == candidate) return true;
  }
  return false;
}

bool Server::originAllowed(const HttpRequest& request) const {
  const auto found = request.find(http::field::origin);
  // A missing or empty Origin is accepted. A present one must be http and name an allowed host.
  if (found == request.end() || found->value().empty()) return true;
  const std::optional<std::string_view> host = OriginHost(found->value());
  return host && hostAllowed(*host);
}

bool Server::secretOK(const HttpRequest& request) const {
  constexpr std::string_view kScheme = "Bearer ";
  const auto found = request.find(http::field::authorization);
  if (found == request.end()) return false;
  const std::string_view value = found->value();
  // The scheme and its single space are matched with case, so "bearer x" fails.
  if (!value.starts_with(kScheme)) return false;
  return ConstantTimeEqual(value.substr(kScheme.size()), secret_);
}

}  // namespace kelto::webui
