/*
 * Encodes and parses SSH key material: base64 through OpenSSL's block codecs, SSH length-prefixed
 * strings, SHA-256 fingerprints, and the first key of an authorized-keys text. ParseAuthorizedKey
 * splits lines, skips blank and comment lines, and hands a line to ParseKey, which splits fields
 * with NextField and, through WireType and ReadString, checks that the named type matches the
 * decoded encoding.
 */
#include "agent/session/wire.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>

namespace kelto::session {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Splits off the next field of an authorized-keys line; double quotes may hold spaces.
std::string_view NextField(std::string_view& line) {
  std::size_t start = 0;
  while (start < line.size() && IsSpace(line[start])) ++start;
  std::size_t end = start;
  // A backslash inside quotes skips the next character, so an escaped quote does not end the
  // quoted part; `command="a b" ssh-ed25519 AAAA` yields `command="a b"` first.
  for (bool quoted = false; end < line.size() && (quoted || !IsSpace(line[end])); ++end) {
    if (line[end] == '\\' && quoted && end + 1 < line.size()) {
      ++end;
    } else if (line[end] == '"') {
      quoted = !quoted;
    }
  }
  const std::string_view field = line.substr(start, end - start);
  // The line keeps what follows the field, separators included; the next call skips them.
  line.remove_prefix(end);
  return field;
}

// The type name at the start of a wire encoding.
std::string WireType(const Bytes& wire) {
  std::size_t at = 0;
  const std::optional<Bytes> type = ReadString(wire, at);
  // An unreadable encoding gives an empty name, which never equals the non-empty type ParseKey
  // checks.
  return type ? std::string(type->begin(), type->end()) : std::string();
}

// The key of a "<type> <base64> [comment]" text, or nothing when it is not one.
Result<AuthorizedKey> ParseKey(std::string_view rest) {
  const std::string_view type = NextField(rest);
  const std::string_view encoded = NextField(rest);
  if (type.empty() || encoded.empty()) return Fail("ssh: no key found");
  Result<Bytes> wire = Base64Decode(encoded);
  if (!wire) return Fail("ssh: no key found");
  if (WireType(*wire) != type) return Fail("ssh: no key found");
  return AuthorizedKey{std::string(type), std::move(*wire), std::string(encoded)};
}

}  // namespace

std::string Base64Encode(const std::uint8_t* data, std::size_t size) {
  // Four characters per started group of three bytes: a 32-byte digest needs 4 * 11 = 44.
  std::string text(4 * ((size + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data, static_cast<int>(size));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

Result<Bytes> Base64Decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return Fail("illegal base64 data");
  Bytes data(text.size() / 4 * 3);
  const int written =
      EVP_DecodeBlock(data.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (written < 0) return Fail("illegal base64 data");
  // EVP_DecodeBlock keeps the bytes that padding stands for as zeros.
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  // For "QQ==", written is 3 and the two padding characters remove two bytes, leaving one.
  data.resize(static_cast<std::size_t>(written) - padding);
  return data;
}

void AppendUint32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void AppendString(Bytes& out, const std::uint8_t* data, std::size_t size) {
  AppendUint32(out, static_cast<std::uint32_t>(size));
  out.insert(out.end(), data, data + size);
}

std::optional<Bytes> ReadString(const Bytes& wire, std::size_t& at) {
  // When `at` is past the end the subtraction wraps to a large value, so the second test is what
  // rejects it.
  if (wire.size() - at < 4 || at > wire.size()) return std::nullopt;
  const std::uint32_t length = (std::uint32_t{wire[at]} << 24) |
                               (std::uint32_t{wire[at + 1]} << 16) |
                               (std::uint32_t{wire[at + 2]} << 8) | wire[at + 3];
  // Compared with what remains after the length field, so at + 4 + length cannot pass the end.
  if (length > wire.size() - at - 4) return std::nullopt;
  Bytes value(wire.begin() + at + 4, wire.begin() + at + 4 + length);
  at += 4 + length;
  return value;
}

std::string Fingerprint(const Bytes& wire) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(wire.data(), wire.size(), digest);
  std::string text = Base64Encode(digest, sizeof digest);
  while (!text.empty() && text.back() == '=') text.pop_back();
  // The 44 characters for a 32-byte digest end in one '=', removed above, leaving 43.
  return "SHA256:" + text;
}

Result<AuthorizedKey> ParseAuthorizedKey(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t first = 0;
    while (first < line.size() && IsSpace(line[first])) ++first;
    // Only the first line with content is parsed; if it fails, the lines after it are not tried.
    if (first == line.size() || line[first] == '#') continue;
    // Without options the line starts with the key; otherwise the options come first.
    if (Result<AuthorizedKey> key = ParseKey(line)) return key;
    std::string_view rest = line;
    // One options field is dropped; the key must be the next field.
    NextField(rest);
    return ParseKey(rest);
  }
  return Fail("ssh: no key found");
}

}  // namespace kelto::session
