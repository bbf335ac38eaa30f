#pragma once

// Frames on the Gateway tunnel's streams: a 4-byte big-endian body length, then the body, one
// compact JSON object. The operations take any Asio asynchronous byte stream (a socket in
// tests, a yamux stream in the tunnel). One frame is two writes, so a stream that carries
// frames must have one writer at a time. After any framing error the stream's position is
// unknown to the peer: callers close it.

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "agent/base/error.h"
#include "agent/base/json.h"
#include "agent/base/limits.h"

namespace kelto::tunnelwire {

// ---- Pieces of the operations below, not meant for callers outside this package ----

using LengthPrefix = std::array<unsigned char, 4>;

LengthPrefix EncodeLength(std::uint32_t length);
std::uint32_t DecodeLength(const LengthPrefix& prefix);
// "tunnelwire: frame too large (N bytes)".
Error FrameTooLarge(std::uint64_t length);
// The cause of a read that failed after `got` bytes: a stream that ended before any byte
// gives ErrEOF, one that ended later ErrUnexpectedEOF.
Error ReadFailure(const boost::system::error_code& ec, std::size_t got);

// GCC 12 takes the coroutine frame's own operator new and delete for a mismatch once they are
// inlined into a template (GCC bug 109224).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

template <class Stream>
boost::asio::awaitable<Status> readExactly(Stream& stream, boost::asio::mutable_buffer into) {
  namespace asio = boost::asio;
  auto [ec, got] = co_await asio::async_read(stream, into, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(ReadFailure(ec, got));
  co_return Status{};
}

// A body longer than the bound is refused with nothing written.
template <class Stream>
boost::asio::awaitable<Status> writeFrameBody(Stream& stream, std::string body) {
  namespace asio = boost::asio;
  if (body.size() > limits::kMaxTunnelFrameBytes) co_return Fail(FrameTooLarge(body.size()));
  const LengthPrefix prefix = EncodeLength(static_cast<std::uint32_t>(body.size()));
  auto [length_ec, length_n] =
      co_await asio::async_write(stream, asio::buffer(prefix), asio::as_tuple(asio::use_awaitable));
  if (length_ec) co_return Fail("tunnelwire: write frame length", Error::FromCode(length_ec));
  auto [body_ec, body_n] =
      co_await asio::async_write(stream, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
  if (body_ec) co_return Fail("tunnelwire: write frame body", Error::FromCode(body_ec));
  co_return Status{};
}

// ---- The frame operations ----

// Returns the body of the next frame. A length above the bound is refused with nothing of the
// body consumed.
template <class Stream>
boost::asio::awaitable<Result<std::string>> ReadRawFrame(Stream& stream) {
  LengthPrefix prefix;
  const Status length_read = co_await readExactly(stream, boost::asio::buffer(prefix));
  if (!length_read) co_return Fail("tunnelwire: read frame length", length_read.error());
  const std::uint32_t length = DecodeLength(prefix);
  if (length > limits::kMaxTunnelFrameBytes) co_return Fail(FrameTooLarge(length));
  std::string body(length, '\0');
  const Status body_read = co_await readExactly(stream, boost::asio::buffer(body));
  if (!body_read) co_return Fail("tunnelwire: read frame body", body_read.error());
  co_return body;
}

// Reads one frame and decodes its body as a `Record`; errors of ReadRawFrame pass unchanged.
template <json::Record Record, class Stream>
boost::asio::awaitable<Result<Record>> readFrame(Stream& stream) {
  Result<std::string> body = co_await ReadRawFrame(stream);
  if (!body) co_return Fail(std::move(body.error()));
  Result<Record> record = json::Unmarshal<Record>(*body);
  if (!record) co_return Fail("tunnelwire: decode frame", std::move(record.error()));
  co_return std::move(*record);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Writes `record` as one frame. It is encoded at once, so the record need not outlive the
// returned operation. (Encoding cannot fail: invalid UTF-8 is written as U+FFFD.)
template <class Stream, json::Record Record>
boost::asio::awaitable<Status> writeFrame(Stream& stream, const Record& record) {
  return writeFrameBody(stream, json::Marshal(record));
}

}  // namespace kelto::tunnelwire
