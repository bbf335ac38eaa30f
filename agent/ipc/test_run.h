#pragma once

// Lets a test drive a coroutine from plain code.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace kelto::ipc {

// Runs `task` on `io` until it ends and returns its result. `io` must have no other work.
template <class T>
T RunToEnd(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  // Spawned as a void task: co_spawn would need a T to default-construct (a Conn has none).
  auto run = [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); };
  boost::asio::co_spawn(io, run(), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  io.restart();
  io.run();
  return std::move(*result);
}

}  // namespace kelto::ipc
