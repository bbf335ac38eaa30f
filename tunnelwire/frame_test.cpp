/*
 * Runs the frame reader and writer against a real socket pair: bodies up to the bound of 65536
 * bytes, refusal of longer ones in both directions, how a stream's end is classified, and how a
 * failed write is named.
 */
#include "tunnelwire/frame.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <string>
#include <system_error>
#include <utility>

#include "tunnelwire/control.h"
#include "tunnelwire/test_wire.h"

namespace kelto::tunnelwire {
namespace {

namespace asio = boost::asio;

// Exactly the bound's size, so the largest read case and the oversized cases sit right at the
// limit.
const std::string kMaxBody(limits::kMaxTunnelFrameBytes, 'x');

TEST(ReadRawFrame, ReturnsBodiesUpToTheBound) {
  const struct {
    std::string sent;
    std::string body;
  } cases[] = {
      {Bytes("\0\0\0\0"), ""},  // valid as a frame, though no record decodes from it
      {Bytes("\0\0\0\x02") + "{}" + Bytes("\0\0\0\x01") + "x", "{}"},
      {Bytes("\0\x01\0\0") + kMaxBody, kMaxBody},
  };
  for (const auto& c : cases) {
    Wire wire;
    // Only the first frame is read; in the second case the frame after it stays on the socket.
    auto body = wire.Run(ReadRawFrame(wire.ours()), c.sent);
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, c.body);
  }
}

TEST(ReadRawFrame, RefusesALongerLengthAndLeavesTheBodyUnread) {
  const struct {
    std::string length;
    std::string message;
  } cases[] = {
      {Bytes("\0\x01\0\x01"), "tunnelwire: frame too large (65537 bytes)"},
      {Bytes("\xff\xff\xff\xff"), "tunnelwire: frame too large (4294967295 bytes)"},
  };
  for (const auto& c : cases) {
    Wire wire;
    auto read_then_next =
        [](Wire::Socket& socket) -> asio::awaitable<std::pair<Result<std::string>, std::string>> {
      Result<std::string> body = co_await ReadRawFrame(socket);
      std::string next(4, '\0');
      // Reading the next four bytes shows that the refused read stopped right after the prefix.
      co_await asio::async_read(socket, asio::buffer(next), asio::use_awaitable);
      co_return std::pair{std::move(body), std::move(next)};
    };
    auto [body, next] = wire.Run(read_then_next(wire.ours()), c.length + "body" + kMaxBody);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message(), c.message);
    EXPECT_EQ(next, "body");
  }
}

TEST(ReadRawFrame, TellsAStreamThatEndsBetweenFramesFromOneCutShort) {
  const struct {
    std::string sent;
    std::string message;
    bool clean_end;  // ErrEOF as cause, rather than ErrUnexpectedEOF
  } cases[] = {
      {"", "tunnelwire: read frame length: EOF", true},
      {Bytes("\0\0"), "tunnelwire: read frame length: unexpected EOF", false},
      {Bytes("\0\0\0\x05"), "tunnelwire: read frame body: EOF", true},
      {Bytes("\0\0\0\x05") + "{}", "tunnelwire: read frame body: unexpected EOF", false},
  };
  for (const auto& c : cases) {
    Wire wire;
    // The peer ends its sending side, so each case ends in eof rather than a hang; a length
    // followed by nothing is still a clean end, because the body read saw zero bytes.
    auto body = wire.Run(ReadRawFrame(wire.ours()), c.sent, /*peer_closes=*/true);
    ASSERT_FALSE(body) << c.message;
    EXPECT_EQ(body.error().message(), c.message);
    EXPECT_EQ(body.error().Is(ErrEOF), c.clean_end) << c.message;
    EXPECT_EQ(body.error().Is(ErrUnexpectedEOF), !c.clean_end) << c.message;
  }
}

// A control message whose JSON, {"type":"..."}, is `size` bytes long.
ControlMessage MessageOfSize(std::size_t size) {
  // Subtracts the 11 bytes of {"type":""} and fills the type with x, so `size` must be at least
  // 11.
  return ControlMessage{.Type = std::string(size - std::string_view(R"({"type":""})").size(), 'x')};
}

TEST(WriteFrame, WritesABodyOfTheBoundThatReadsBack) {
  const ControlMessage message = MessageOfSize(limits::kMaxTunnelFrameBytes);
  const std::string json = json::Marshal(message);
  // Guards the premise: if marshalling added bytes, the frame would not sit at the bound.
  ASSERT_EQ(json.size(), limits::kMaxTunnelFrameBytes);

  Wire writer;
  auto written = writer.Run(WriteControlMessage(writer.ours(), message));
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(writer.received(), Bytes("\0\x01\0\0") + json);

  Wire reader;
  // Feeds the written bytes back to a reader to show that a maximal frame round-trips.
  auto body = reader.Run(ReadRawFrame(reader.ours()), writer.received(), /*peer_closes=*/true);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, json);
}

TEST(WriteFrame, RefusesALongerBodyWritingNothing) {
  Wire wire;
  auto written =
      wire.Run(WriteControlMessage(wire.ours(), MessageOfSize(limits::kMaxTunnelFrameBytes + 1)));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "tunnelwire: frame too large (65537 bytes)");
  // The size check comes before the prefix is written, so the peer receives nothing.
  EXPECT_EQ(wire.received(), "");
}

TEST(WriteFrame, NamesTheFailedWriteAndKeepsItsCause) {
  Wire wire;
  // With the peer closed first, the length write is the one that fails, hence its name in the
  // message.
  wire.ClosePeer();
  auto written = wire.Run(WriteControlMessage(wire.ours(), ControlMessage{.Type = "hello"}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "tunnelwire: write frame length: broken pipe");
  // The wrapped error still matches the original broken_pipe code.
  EXPECT_TRUE(
      written.error().Is(Error::FromCode(boost::system::error_code(asio::error::broken_pipe))));
}

}  // namespace
}  // namespace kelto::tunnelwire
