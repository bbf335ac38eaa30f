/*
 * Checks the exact bytes WriteControlMessage puts on a connected socket: a 4-byte big-endian
 * length, then the compact JSON with its members in declared order and empty optional ones left
 * out.
 */
#include "tunnelwire/control.h"

#include <gtest/gtest.h>

#include <string>

#include "tunnelwire/test_wire.h"

namespace kelto::tunnelwire {
namespace {

TEST(WriteControlMessage, WritesOneFrameWithTheMembersInOrder) {
  const struct {
    ControlMessage message;
    std::string frame;
  } cases[] = {
      {{.Type = "hello", .ConnectorID = "ua-7f3a", .Time = "2026-03-04T05:06:07Z"},
       Bytes("\0\0\0\x46") +
           R"({"type":"hello","connectorId":"ua-7f3a","time":"2026-03-04T05:06:07Z"})"},
      // A hello without a connector id leaves the member out.
      {{.Type = "hello", .Time = "2026-03-04T05:06:07Z"},
       Bytes("\0\0\0\x2e") + R"({"type":"hello","time":"2026-03-04T05:06:07Z"})"},
      {{.Type = "heartbeat", .ConnectorID = "ua-7f3a", .Time = "2026-03-04T05:06:22Z"},
       Bytes("\0\0\0\x4a") +
           R"({"type":"heartbeat","connectorId":"ua-7f3a","time":"2026-03-04T05:06:22Z"})"},
      {{}, Bytes("\0\0\0\x0b") + R"({"type":""})"},  // the type is always written
  };
  for (const auto& c : cases) {
    Wire wire;
    auto written = wire.Run(WriteControlMessage(wire.ours(), c.message));
    ASSERT_TRUE(written) << written.error().message();
    // Each prefix is its body's length: the first JSON is 70 bytes, 0x46, and the empty message
    // still writes its type as 11 bytes, 0x0b.
    EXPECT_EQ(wire.received(), c.frame);
  }
}

}  // namespace
}  // namespace kelto::tunnelwire
