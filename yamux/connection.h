#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <span>

namespace kelto::yamux {

namespace asio = boost::asio;

// The byte stream a session runs over, with its type erased so that one session serves TCP,
// TLS and local sockets alike.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual asio::any_io_executor executor() = 0;
  virtual asio::awaitable<boost::system::error_code> ReadExactly(asio::mutable_buffer buffer) = 0;
  virtual asio::awaitable<boost::system::error_code> WriteAll(
      std::span<const asio::const_buffer> buffers) = 0;
  // Ends pending reads and writes; idempotent.
  virtual void Close() = 0;
};

// Any Asio stream with a lowest layer that can be closed: a socket or an ssl::stream over one.
template <class AsyncStream>
class ConnectionOf final : public Connection {
 public:
  explicit ConnectionOf(AsyncStream stream) : stream_(std::move(stream)) {}

  asio::any_io_executor executor() override { return stream_.get_executor(); }

  asio::awaitable<boost::system::error_code> ReadExactly(asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await asio::async_read(stream_, buffer, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  asio::awaitable<boost::system::error_code> WriteAll(
      std::span<const asio::const_buffer> buffers) override {
    auto [ec, n] =
        co_await asio::async_write(stream_, buffers, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  void Close() override {
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

 private:
  AsyncStream stream_;
};

}  // namespace kelto::yamux
