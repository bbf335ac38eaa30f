#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace kelto {

// Runs a blocking call (a Controller request, a file write under a lock) on `pool` and resumes
// the awaiting coroutine on its own executor, so the I/O thread never blocks.
template <class Executor, class Fn>
auto RunBlocking(const Executor& pool, Fn fn) -> boost::asio::awaitable<decltype(fn())> {
  co_return co_await boost::asio::co_spawn(
      pool,
      [fn = std::move(fn)]() mutable -> boost::asio::awaitable<decltype(fn())> { co_return fn(); },
      boost::asio::use_awaitable);
}

}  // namespace kelto
