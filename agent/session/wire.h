#pragma once

// The SSH wire encoding of keys and the authorized-keys line format around it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/error.h"

namespace kelto::session {

using Bytes = std::vector<std::uint8_t>;

std::string Base64Encode(const std::uint8_t* data, std::size_t size);
inline std::string Base64Encode(const Bytes& data) {
  return Base64Encode(data.data(), data.size());
}
// Standard alphabet with padding; anything else is an error.
Result<Bytes> Base64Decode(std::string_view text);

// Appends an SSH "string": a 32-bit big-endian length, then the bytes.
void AppendString(Bytes& out, const std::uint8_t* data, std::size_t size);
inline void AppendString(Bytes& out, std::string_view text) {
  AppendString(out, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}
void AppendUint32(Bytes& out, std::uint32_t value);

// Reads the SSH "string" at `at` of `wire` and moves `at` past it; nothing when `wire` ends
// first.
std::optional<Bytes> ReadString(const Bytes& wire, std::size_t& at);

// "SHA256:" and the unpadded base64 of the SHA-256 of a key's wire encoding.
std::string Fingerprint(const Bytes& wire);

// One authorized-keys entry: the key's type name, its wire encoding, and the base64 text of it.
struct AuthorizedKey {
  std::string type;
  Bytes wire;
  std::string base64;
  // "<type> <base64>", the form without options or comment.
  std::string Text() const { return type + " " + base64; }
};

// The first entry of `text` (blank and '#' lines skipped), options before the key and a comment
// after it allowed. The type named must be the one the encoding holds.
Result<AuthorizedKey> ParseAuthorizedKey(std::string_view text);

}  // namespace kelto::session
