#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "agent/base/error.h"

namespace kelto::yamux {

inline constexpr std::uint8_t kProtocolVersion = 0;
inline constexpr std::size_t kHeaderSize = 12;
// Every stream starts with this much window in each direction, without announcing it.
inline constexpr std::uint32_t kInitialStreamWindow = 256 * 1024;

enum class FrameType : std::uint8_t {
  // Followed by `length` bytes of the stream's data.
  kData = 0,
  // `length` is the increase of the sender's receive window.
  kWindowUpdate = 1,
  // Stream id 0; `length` is an opaque value the answer echoes.
  kPing = 2,
  // Stream id 0; `length` is a GoAwayCode.
  kGoAway = 3,
};

// Bits of Header::flags.
namespace flags {
inline constexpr std::uint16_t kSYN = 1 << 0;  // opens a stream; a ping asking for an answer
inline constexpr std::uint16_t kACK = 1 << 1;  // accepts a stream; a ping's answer
inline constexpr std::uint16_t kFIN = 1 << 2;  // half-closes: the sender writes no more
inline constexpr std::uint16_t kRST = 1 << 3;  // ends the stream at once in both directions
}  // namespace flags

enum class GoAwayCode : std::uint32_t {
  kNormal = 0,
  kProtocolError = 1,
  kInternalError = 2,
};

struct Header {
  FrameType type = FrameType::kData;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;

  bool operator==(const Header&) const = default;
};

using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

// Version, type, flags, stream id and length, all big-endian; the version is always ours.
HeaderBytes EncodeHeader(const Header& header);
// Fails with ErrInvalidVersion or ErrInvalidMsgType; unknown flag bits are left to the session.
Result<Header> DecodeHeader(std::span<const std::uint8_t, kHeaderSize> bytes);

}  // namespace kelto::yamux
