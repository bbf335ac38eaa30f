/*
 * Splits an address into host and port text by checking its brackets and colons. Each failure
 * returns an Error whose message names the address and the reason. The last colon always starts
 * the port. A leading '[' selects the bracketed form, whose ']' must come right before that colon.
 */
#include "agent/base/host_port.h"

#include <fmt/format.h>

namespace kelto {
namespace {

Error addressError(std::string_view address, std::string_view why) {
  return Error(fmt::format("address {}: {}", address, why));
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  // The last colon separates the port, so "[::1]:80" splits after ']'. With no colon there can be
  // no port.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return Fail(addressError(address, "missing port in address"));
  std::string_view host;
  if (address.starts_with('[')) {
    const std::size_t end = address.find(']');
    if (end == std::string_view::npos) return Fail(addressError(address, "missing ']' in address"));
    if (end + 1 == address.size()) return Fail(addressError(address, "missing port in address"));
    // The byte after ']' must be that last colon. In "[::1]x:80" it is 'x', so the port is
    // missing. If it is a ':' but a later colon exists, the address has two separators, which is
    // too many colons.
    if (end + 1 != colon) {
      return Fail(addressError(address, address[end + 1] == ':' ? "too many colons in address"
                                                                : "missing port in address"));
    }
    // The bracketed host may itself contain colons, which is the reason for brackets.
    host = address.substr(1, end - 1);
    if (host.find_first_of("[]") != std::string_view::npos ||
        address.substr(end + 1).find_first_of("[]") != std::string_view::npos) {
      return Fail(addressError(address, "unexpected '[' in address"));
    }
  } else {
    host = address.substr(0, colon);
    // An unbracketed host cannot hold a colon, so "::1:80" fails here.
    if (host.find(':') != std::string_view::npos) {
      return Fail(addressError(address, "too many colons in address"));
    }
    // A stray bracket anywhere, as in "a]:80", is refused. When both brackets occur, '[' is the
    // one named.
    if (address.find_first_of("[]") != std::string_view::npos) {
      return Fail(addressError(address, address.find('[') != std::string_view::npos
                                            ? "unexpected '[' in address"
                                            : "unexpected ']' in address"));
    }
  }
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

}  // namespace kelto
