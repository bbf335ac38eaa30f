#pragma once

// A yamux stream seen as an Asio asynchronous byte stream (async_read_some, async_write_some),
// so that the generic Asio operations (async_read, async_write) and code written for sockets
// run over it unchanged.

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <utility>

#include "agent/base/error.h"
#include "yamux/session.h"

namespace kelto::yamux {

// The error code of a stream error: the end of the stream becomes Asio's eof, which the Asio
// operations and their callers know; anything else keeps its identity.
boost::system::error_code StreamErrorCode(const Error& error);

class AsioStream {
 public:
  using executor_type = asio::any_io_executor;

  // `executor` is where completions run when the handler has no executor of its own.
  AsioStream(std::shared_ptr<Stream> stream, executor_type executor)
      : stream_(std::move(stream)), executor_(std::move(executor)) {}

  executor_type get_executor() const { return executor_; }
  Stream& stream() const { return *stream_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer buffer) {
          spawn(
              [stream = stream_, buffer]() -> asio::awaitable<Outcome> {
                Result<std::size_t> read = co_await stream->Read(buffer);
                if (!read) co_return Outcome{StreamErrorCode(read.error()), 0};
                co_return Outcome{{}, *read};
              },
              std::move(handler));
        },
        token, firstBuffer<asio::mutable_buffer>(buffers));
  }

  // Writes the whole first non-empty buffer: a yamux write waits for window, never partly.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer buffer) {
          spawn(
              [stream = stream_, buffer]() -> asio::awaitable<Outcome> {
                Status written = co_await stream->Write(buffer);
                if (!written) co_return Outcome{StreamErrorCode(written.error()), 0};
                co_return Outcome{{}, buffer.size()};
              },
              std::move(handler));
        },
        token, firstBuffer<asio::const_buffer>(buffers));
  }

 private:
  using Outcome = std::pair<boost::system::error_code, std::size_t>;

  // One operation moves one buffer, as a socket's may; the Asio operations loop for the rest.
  template <class Buffer, class Buffers>
  static Buffer firstBuffer(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      if (Buffer buffer(*it); buffer.size() != 0) return buffer;
    }
    return Buffer();
  }

  template <class Operation, class Handler>
  void spawn(Operation operation, Handler handler) {
    asio::co_spawn(
        executor_, std::move(operation),
        [handler = std::move(handler)](std::exception_ptr failed, Outcome outcome) mutable {
          // Only allocation can throw in the operations.
          if (failed) outcome = {asio::error::no_memory, 0};
          std::move(handler)(outcome.first, outcome.second);
        });
  }

  std::shared_ptr<Stream> stream_;
  executor_type executor_;
};

}  // namespace kelto::yamux
