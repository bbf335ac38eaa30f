#pragma once

// Reads one JSON value from any asynchronous byte stream (an IPC connection, and later a
// WebSocket bridge or a session stream) and keeps the bytes that arrived behind it.

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "agent/base/error.h"
#include "agent/base/json.h"

namespace kelto::ipc {

// A value that needs more bytes than the reader may take; the message names the bound.
inline const Error ErrValueTooLarge = Error::Sentinel("json: value too large");

struct ValueAndRest {
  boost::json::value value;
  std::string rest;  // bytes that arrived behind the value: the start of a terminal stream
};

// GCC 12 takes the coroutine frame's own operator new and delete for a mismatch once they are
// inlined into a template (GCC bug 109224).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Reads one JSON value of at most `max_bytes` (white space before it included). The end of the
// stream before any value gives ErrEOF, within a value ErrUnexpectedEOF; a syntax error gives
// the JSON reader's text, a longer value ErrValueTooLarge. It reads in small chunks and stops
// at the bound, so a sender that never ends its value costs no more than the bound.
template <class Stream>
boost::asio::awaitable<Result<ValueAndRest>> ReadValue(Stream& stream, std::size_t max_bytes) {
  namespace asio = boost::asio;
  json::StreamReader reader;
  bool started = false;  // seen anything but white space
  std::size_t taken = 0;
  std::array<char, 4096> buffer;
  for (;;) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    const std::string_view chunk(buffer.data(), n);
    if (!chunk.empty()) {
      const std::string_view allowed = chunk.substr(0, max_bytes - taken);
      taken += allowed.size();
      started = started || allowed.find_first_not_of(" \t\r\n") != std::string_view::npos;
      const std::size_t used = reader.Feed(allowed);
      if (reader.error()) co_return Fail(*reader.error());
      if (reader.done()) {
        ValueAndRest read{reader.Release(), std::string(chunk.substr(used))};
        co_return read;
      }
      if (allowed.size() < chunk.size()) {
        co_return Fail(Error(fmt::format("json: value larger than {} bytes", max_bytes),
                             ErrValueTooLarge.code()));
      }
    }
    // A named pipe reports its closed far end as a broken pipe: the same end of the stream.
    if (ec == asio::error::eof || ec == asio::error::broken_pipe) {
      if (!started) co_return Fail(ErrEOF);
      reader.Finish();  // a bare number is complete only at the end of the stream
      if (!reader.done()) co_return Fail(ErrUnexpectedEOF);
      ValueAndRest read{reader.Release(), ""};
      co_return read;
    }
    if (ec) co_return Fail(Error::FromCode(ec));
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace kelto::ipc
