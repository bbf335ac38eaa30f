/*
 * Drives OneShot on a single io_context in three cases: waiters parked before a Fire from another
 * thread, a wait started after Fire, and a Fire just before the signal is destroyed.
 */
#include "agent/base/oneshot.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace kelto {
namespace {

asio::awaitable<void> WaitAndCount(OneShot& signal, int& woken) {
  co_await signal.Wait();
  ++woken;
}

TEST(OneShot, WakesEveryWaiterWhenFiredFromAnotherThread) {
  asio::io_context io;
  OneShot signal(io.get_executor());
  int woken = 0;
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, WaitAndCount(signal, woken), asio::detached);
  // poll runs the three coroutines until each is parked on the timer, and it does not block.
  io.poll();
  EXPECT_EQ(woken, 0);
  EXPECT_FALSE(signal.Fired());

  std::thread firer([&] {
    signal.Fire();
    signal.Fire();  // idempotent
  });
  firer.join();
  EXPECT_TRUE(signal.Fired());
  // Fire only posted the cancel, so the waiters wake here and not on the firing thread.
  io.run();  // returns only once every waiter has finished
  EXPECT_EQ(woken, 3);
}

TEST(OneShot, WaitAfterFireReturnsAtOnce) {
  asio::io_context io;
  OneShot signal(io.get_executor());
  signal.Fire();
  int woken = 0;
  asio::co_spawn(io, WaitAndCount(signal, woken), asio::detached);
  io.run();
  EXPECT_EQ(woken, 1);
}

TEST(OneShot, FiringThenDestroyingIsSafe) {
  asio::io_context io;
  int woken = 0;
  {
    OneShot signal(io.get_executor());
    asio::co_spawn(io, WaitAndCount(signal, woken), asio::detached);
    // The waiter is parked first, so the posted cancel, which holds the shared state, must outlive
    // the OneShot.
    io.poll();
    signal.Fire();
  }
  io.run();
  EXPECT_EQ(woken, 1);
}

}  // namespace
}  // namespace kelto
