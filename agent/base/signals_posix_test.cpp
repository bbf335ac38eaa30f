#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <optional>

#include "agent/base/signals.h"

namespace kelto {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> WaitInto(ShutdownSignals& signals, std::optional<std::string>& name) {
  name = co_await signals.Wait();
}

// The signal is raised before anything waits: it must be kept for the wait, not end the test.
TEST(ShutdownSignals, NamesTheFirstRequestEvenWhenItCameBeforeTheWait) {
  for (const auto& [signal_number, expected] :
       {std::pair{SIGINT, "interrupt"}, std::pair{SIGTERM, "terminated"}}) {
    asio::io_context io;
    ShutdownSignals signals(io.get_executor());
    std::raise(signal_number);
    std::optional<std::string> name;
    asio::co_spawn(io, WaitInto(signals, name), asio::detached);
    io.run();
    EXPECT_EQ(name, expected);
  }
}

}  // namespace
}  // namespace kelto
