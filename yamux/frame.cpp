/*
 * Converts a frame header to and from its twelve wire bytes: version, type, two-byte flags,
 * four-byte stream id and four-byte length, each multi-byte field most significant byte first.
 * Encoding always writes our version. Decoding checks the version, then the type, and leaves
 * flags, id and length unchecked.
 */
#include "yamux/frame.h"

#include "yamux/errors.h"

namespace kelto::yamux {
namespace {

void PutUint16(std::uint8_t* out, std::uint16_t value) {
  // Big-endian: 0x1234 becomes the bytes 0x12, 0x34.
  out[0] = static_cast<std::uint8_t>(value >> 8);
  out[1] = static_cast<std::uint8_t>(value);
}

void PutUint32(std::uint8_t* out, std::uint32_t value) {
  PutUint16(out, static_cast<std::uint16_t>(value >> 16));
  PutUint16(out + 2, static_cast<std::uint16_t>(value));
}

std::uint16_t Uint16(const std::uint8_t* in) {
  return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}

std::uint32_t Uint32(const std::uint8_t* in) {
  // Two 16-bit halves, high half first: bytes 01 02 03 04 give (0x0102 << 16) | 0x0304 =
  // 0x01020304.
  return (std::uint32_t{Uint16(in)} << 16) | Uint16(in + 2);
}

}  // namespace

HeaderBytes EncodeHeader(const Header& header) {
  HeaderBytes bytes{};
  bytes[0] = kProtocolVersion;
  bytes[1] = static_cast<std::uint8_t>(header.type);
  PutUint16(&bytes[2], header.flags);
  PutUint32(&bytes[4], header.stream_id);
  PutUint32(&bytes[8], header.length);
  return bytes;
}

Result<Header> DecodeHeader(std::span<const std::uint8_t, kHeaderSize> bytes) {
  if (bytes[0] != kProtocolVersion) return Fail(ErrInvalidVersion);
  // Types 0 through 3 all map to FrameType values; anything above kGoAway is unknown.
  if (bytes[1] > static_cast<std::uint8_t>(FrameType::kGoAway)) return Fail(ErrInvalidMsgType);
  return Header{
      .type = static_cast<FrameType>(bytes[1]),
      .flags = Uint16(&bytes[2]),
      .stream_id = Uint32(&bytes[4]),
      .length = Uint32(&bytes[8]),
  };
}

}  // namespace kelto::yamux
