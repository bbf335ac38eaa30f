/*
 * Tests the Windows console-event side of the shutdown signals. One test checks the table that
 * maps each control event to its request name. The other raises a real Ctrl+C in the test's own
 * console and expects it to reach a ShutdownSignals that is waiting.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>

#include "agent/base/signals.h"
#include "agent/base/win32.h"

namespace kelto {
namespace {

TEST(SignalsWindows, ConsoleEventsNameTheShutdownRequest) {
  const struct {
    DWORD event;
    std::string_view want;
  } cases[] = {
      {CTRL_C_EVENT, "interrupt"},
      {CTRL_BREAK_EVENT, "interrupt"},
      {CTRL_CLOSE_EVENT, "terminated"},
      {CTRL_LOGOFF_EVENT, "terminated"},
      {CTRL_SHUTDOWN_EVENT, "terminated"},
      {3, ""},
      {7, ""},
  };
  // Events 3 and 7 are not among the five handled events, so they map to an empty name; the `<<
  // c.event` part names the case that failed.
  for (const auto& c : cases) EXPECT_EQ(win32::ConsoleEventSignalName(c.event), c.want) << c.event;
}

TEST(SignalsWindows, CtrlCArrivesAsInterrupt) {
  boost::asio::io_context io;
  ShutdownSignals signals(io.get_executor());
  // Raised before anyone waits: kept, and the process lives on.
  if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
    GTEST_SKIP() << "no console to raise Ctrl+C in: " << win32::LastError().message();
  }
  // The event was posted before Wait started, so Wait either finds `received` already set or is
  // woken when the posted handler runs on io.
  auto name = boost::asio::co_spawn(io, signals.Wait(), boost::asio::use_future);
  io.run_for(std::chrono::seconds(30));
  // run_for caps the run at 30 seconds, and the zero-timeout wait_for then checks readiness
  // without blocking.
  ASSERT_EQ(name.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(name.get(), "interrupt");
}

}  // namespace
}  // namespace kelto
