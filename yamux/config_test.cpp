/*
 * Checks the default Config against fixed values, then runs VerifyConfig over a table of
 * single-field changes, each applied to a fresh default Config. A case with an empty expected text
 * must verify. Any other case must fail with exactly that message, so the table also fixes which
 * check VerifyConfig reports for each setting.
 */
#include "yamux/config.h"

#include <gtest/gtest.h>

#include <functional>

namespace kelto::yamux {
namespace {

using namespace std::chrono_literals;

TEST(YamuxConfig, DefaultsAreTheTunnelClientsSettings) {
  const Config config;
  EXPECT_EQ(config.accept_backlog, 256);
  EXPECT_TRUE(config.enable_keep_alive);
  EXPECT_EQ(config.keep_alive_interval, 30s);
  EXPECT_EQ(config.connection_write_timeout, 10s);
  EXPECT_EQ(config.max_stream_window, 262144u);
  EXPECT_EQ(config.stream_open_timeout, 75s);
  EXPECT_EQ(config.stream_close_timeout, 5min);
  // The defaults must pass verification, which the table below relies on by starting every case
  // from them.
  EXPECT_TRUE(VerifyConfig(config).has_value());
}

TEST(YamuxConfig, VerifyNamesTheFirstBadSetting) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    const char* want;  // empty when the settings are valid
  };
  const Case cases[] = {
      {"zero backlog", [](Config& c) { c.accept_backlog = 0; }, "yamux: backlog must be positive"},
      {"negative backlog", [](Config& c) { c.accept_backlog = -1; },
       "yamux: backlog must be positive"},
      {"zero keep-alive", [](Config& c) { c.keep_alive_interval = 0s; },
       "yamux: keep-alive interval must be positive"},
      {"zero keep-alive, keep-alive off",
       [](Config& c) {
         // The case expects a zero interval to pass once keep-alive is disabled, so the interval
         // is only checked when it is in use.
         c.enable_keep_alive = false;
         c.keep_alive_interval = 0s;
       },
       ""},
      {"zero write timeout", [](Config& c) { c.connection_write_timeout = 0s; },
       "yamux: connection write timeout must be positive"},
      {"window below the initial one", [](Config& c) { c.max_stream_window = 262143; },
       "yamux: max stream window must be at least 262144"},
      {"larger window", [](Config& c) { c.max_stream_window = 16 << 20; }, ""},
      {"open timeout off", [](Config& c) { c.stream_open_timeout = 0s; }, ""},
      {"negative open timeout", [](Config& c) { c.stream_open_timeout = -1s; },
       "yamux: stream open timeout must not be negative"},
      {"negative close timeout", [](Config& c) { c.stream_close_timeout = -1ms; },
       "yamux: stream close timeout must not be negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh default, so one case's change never carries into the next.
    Config config;
    c.change(config);
    const Status status = VerifyConfig(config);
    // An empty want marks a valid case; checking its first byte for the terminator is the whole
    // test.
    if (*c.want == '\0') {
      EXPECT_TRUE(status.has_value()) << status.error().message();
    } else {
      // ASSERT stops the case here, so error() is only read on a status already known to have
      // failed.
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace kelto::yamux
