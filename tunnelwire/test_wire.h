#pragma once

// For the frame tests: a real connected socket pair, the code under test on one end and the
// test playing the peer on the other.

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "agent/base/socket_pair.h"

namespace kelto::tunnelwire {

// Bytes from a literal that may hold NUL bytes: Bytes("\0\0\0\x02").
template <std::size_t N>
std::string Bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

class Wire {
 public:
  using Socket = SocketPair::Socket;

  Wire() {
    auto pair = MakeSocketPair(io_.get_executor());
    if (!pair) throw std::runtime_error(pair.error().message());
    ours_.emplace(std::move(pair->first));
    peer_.emplace(std::move(pair->second));
  }

  Socket& ours() { return *ours_; }
  // What reached the peer, complete once Run has returned.
  const std::string& received() const { return received_; }

  // Runs `op` on our end to its result, then closes our end. Meanwhile the peer sends
  // `peer_sends`, ends its sending side when `peer_closes`, and takes in all that arrives.
  // Once per Wire: our end stays closed.
  template <class T>
  T Run(boost::asio::awaitable<T> op, std::string peer_sends = "", bool peer_closes = false) {
    std::optional<T> result;
    boost::asio::co_spawn(io_, PlayPeer(std::move(peer_sends), peer_closes), Rethrow);
    boost::asio::co_spawn(io_, RunOurs(std::move(op), result), Rethrow);
    io_.run();
    return std::move(*result);
  }

  // The peer is gone before anything is written to it.
  void ClosePeer() { peer_->close(); }

 private:
  static void Rethrow(std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  }

  template <class T>
  boost::asio::awaitable<void> RunOurs(boost::asio::awaitable<T> op, std::optional<T>& result) {
    result.emplace(co_await std::move(op));
    ours_->close();
  }

  boost::asio::awaitable<void> PlayPeer(std::string sends, bool closes) {
    namespace asio = boost::asio;
    if (!peer_->is_open()) co_return;
    // A failed send (our end gave up and closed) leaves the rest to the reading below.
    co_await asio::async_write(*peer_, asio::buffer(sends), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    if (closes) peer_->shutdown(Socket::shutdown_send, ignored);
    std::array<char, 4096> chunk;
    for (;;) {
      auto [ec, n] =
          co_await peer_->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      received_.append(chunk.data(), n);
      if (ec) co_return;
    }
  }

  boost::asio::io_context io_;
  std::optional<Socket> ours_;
  std::optional<Socket> peer_;
  std::string received_;
};

}  // namespace kelto::tunnelwire
