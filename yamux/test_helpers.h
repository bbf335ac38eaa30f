#pragma once

// Shared by the yamux tests: running a coroutine to its end, test data, and echo on a stream.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

#include "yamux/session.h"

namespace kelto::yamux::test {

// Runs `body` on `context` (single-threaded) until it returns; the io_context stops then, so
// that a session the body left open cannot keep the test waiting.
inline void RunCoroutine(asio::io_context& context,
                         std::function<asio::awaitable<void>(asio::io_context&)> body) {
  std::exception_ptr failure;
  asio::co_spawn(context, body(context), [&](std::exception_ptr e) {
    failure = e;
    context.stop();
  });
  context.run();
  if (failure) std::rethrow_exception(failure);
}

inline void RunCoroutine(std::function<asio::awaitable<void>(asio::io_context&)> body) {
  asio::io_context context;
  RunCoroutine(context, std::move(body));
}

// Bytes that differ from stream to stream, so that a mixed-up stream shows.
inline std::vector<std::uint8_t> Pattern(std::uint32_t seed, std::size_t size) {
  std::vector<std::uint8_t> data(size);
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : data) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return data;
}

// Reads until the peer half-closes.
inline asio::awaitable<Result<std::vector<std::uint8_t>>> ReadAll(Stream& stream) {
  std::vector<std::uint8_t> all;
  std::vector<std::uint8_t> chunk(64 * 1024);
  while (true) {
    Result<std::size_t> n = co_await stream.Read(asio::buffer(chunk));
    if (!n) {
      if (n.error().Is(ErrEOF)) co_return all;
      co_return Fail(n.error());
    }
    all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Writes `data` and half-closes while reading the answer to its end, so that neither side
// waits for the other's window.
inline asio::awaitable<Result<std::vector<std::uint8_t>>> Exchange(std::shared_ptr<Stream> stream,
                                                                   std::vector<std::uint8_t> data) {
  auto writer = [](std::shared_ptr<Stream> stream,
                   std::vector<std::uint8_t> data) -> asio::awaitable<Status> {
    if (Status written = co_await stream->Write(asio::buffer(data)); !written) co_return written;
    co_return co_await stream->Close();
  };
  using namespace asio::experimental::awaitable_operators;
  auto [written, answer] = co_await (writer(stream, std::move(data)) && ReadAll(*stream));
  if (!written) co_return Fail(written.error());
  co_return answer;
}

// Echoes one stream: reads to its end, sending every chunk back, then half-closes.
inline asio::awaitable<void> Echo(std::shared_ptr<Stream> stream) {
  std::vector<std::uint8_t> chunk(32 * 1024);
  while (true) {
    Result<std::size_t> n = co_await stream->Read(asio::buffer(chunk));
    if (!n) break;
    if (!co_await stream->Write(asio::buffer(chunk.data(), *n))) co_return;
  }
  co_await stream->Close();
}

// Echoes `count` streams side by side, every tenth of `large` bytes and the rest small, each
// checked byte for byte. `open` opens one stream ready for echo.
inline asio::awaitable<void> EchoManyStreams(
    int count, std::size_t large,
    std::function<asio::awaitable<Result<std::shared_ptr<Stream>>>()> open) {
  auto executor = co_await asio::this_coro::executor;
  int done = 0;
  Waker finished(executor);
  auto one = [&](std::uint32_t seed, std::size_t size) -> asio::awaitable<void> {
    Result<std::shared_ptr<Stream>> stream = co_await open();
    EXPECT_TRUE(stream.has_value());
    if (stream) {
      const auto data = Pattern(seed, size);
      Result<std::vector<std::uint8_t>> echo = co_await Exchange(*stream, data);
      EXPECT_TRUE(echo.has_value()) << echo.error().message();
      EXPECT_TRUE(echo && *echo == data) << "stream " << seed;
    }
    ++done;
    finished.Notify();
  };
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(executor, one(i, i % 10 == 0 ? large : 10000 + i), asio::detached);
  }
  while (done < count) co_await finished.Wait();
}

}  // namespace kelto::yamux::test
