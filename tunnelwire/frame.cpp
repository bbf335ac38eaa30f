/*
 * Helpers of the frame operations: the big-endian length prefix, and the errors for oversized
 * frames and failed reads.
 */
#include "tunnelwire/frame.h"

#include <fmt/format.h>

#include <boost/asio/error.hpp>

namespace kelto::tunnelwire {

LengthPrefix EncodeLength(std::uint32_t length) {
  return {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
          static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
}

// Each byte is widened before shifting so that 0xff << 24 is not computed in int; {0,1,0,0}
// decodes to 65536.
std::uint32_t DecodeLength(const LengthPrefix& prefix) {
  return std::uint32_t{prefix[0]} << 24 | std::uint32_t{prefix[1]} << 16 |
         std::uint32_t{prefix[2]} << 8 | std::uint32_t{prefix[3]};
}

Error FrameTooLarge(std::uint64_t length) {
  return Error(fmt::format("tunnelwire: frame too large ({} bytes)", length));
}

Error ReadFailure(const boost::system::error_code& ec, std::size_t got) {
  // `got` counts only this read's bytes, so a stream ending right after a length prefix is a clean
  // EOF for the body read.
  if (ec == boost::asio::error::eof) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
  return Error::FromCode(ec);
}

}  // namespace kelto::tunnelwire
