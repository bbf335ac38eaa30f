/*
 * Checks the header a terminal stream opens with and the Gateway's answer: the written ticket
 * frame and its escaping, and how ReadHeaderAck folds every read or decode failure into a refusal
 * while leaving the bytes after the ack unread.
 */
#include "tunnelwire/header.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <string>
#include <utility>

#include "tunnelwire/test_wire.h"

namespace kelto::tunnelwire {
namespace {

namespace asio = boost::asio;

TEST(WriteAgentSessionHeader, WritesOneFrameOfTheTicket) {
  const struct {
    std::string ticket;
    std::string frame;
  } cases[] = {
      {"tk-1", Bytes("\0\0\0\x11") + R"({"ticket":"tk-1"})"},
      {"", Bytes("\0\0\0\x0d") + R"({"ticket":""})"},  // always written
      {"a<b>&c", Bytes("\0\0\0\x22") + R"({"ticket":"a\u003cb\u003e\u0026c"})"},
  };
  for (const auto& c : cases) {
    Wire wire;
    // The header is gone before the operation runs: the operation keeps what it writes.
    auto write = WriteAgentSessionHeader(wire.ours(), {.Ticket = c.ticket});
    // The operation holds the already encoded body, because writeFrame marshals before the
    // coroutine first suspends.
    auto written = wire.Run(std::move(write));
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(wire.received(), c.frame);
  }
}

TEST(ReadHeaderAck, TurnsEveryFailureIntoARefusalThatSaysWhy) {
  const struct {
    std::string sent;
    bool ok;
    std::string reason;
  } cases[] = {
      {Bytes("\0\0\0\x0b") + R"({"ok":true})", true, ""},
      {Bytes("\0\0\0\x26") + R"({"ok":false,"reason":"ticket expired"})", false, "ticket expired"},
      // Member names match in any case; unknown members are ignored.
      {Bytes("\0\0\0\x1a") + R"({"OK":true,"gateway":"g1"})", true, ""},
      {Bytes("\0\0\0\x02") + "{}", false, ""},            // no "ok": a refusal without a reason
      {"", false, "tunnelwire: read frame length: EOF"},  // the Gateway hung up unanswered
      {Bytes("\0\0\0\0"), false, "tunnelwire: decode frame: json: incomplete JSON"},
      {Bytes("\0\0\0\x0c") + R"({"ok":"yes"})", false,
       R"(tunnelwire: decode frame: json: member "ok": cannot read string into boolean)"},
      {Bytes("\0\x01\0\x01"), false, "tunnelwire: frame too large (65537 bytes)"},
  };
  for (const auto& c : cases) {
    Wire wire;
    // The peer closes after sending, so empty or short input ends in EOF; the reason then carries
    // the framing or decoding error's full text.
    HeaderAck ack = wire.Run(ReadHeaderAck(wire.ours()), c.sent, /*peer_closes=*/true);
    EXPECT_EQ(ack.OK, c.ok) << c.sent;
    // A missing "ok" keeps the field's false default, which gives a refusal with an empty reason.
    EXPECT_EQ(ack.Reason, c.reason) << c.sent;
  }
}

TEST(ReadHeaderAck, LeavesTheSSHBytesBehindTheAckUnread) {
  Wire wire;
  auto ack_then_rest =
      [](Wire::Socket& socket) -> asio::awaitable<std::pair<HeaderAck, std::string>> {
    HeaderAck ack = co_await ReadHeaderAck(socket);
    std::string rest(8, '\0');
    // Reads exactly the eight bytes after the ack: ReadHeaderAck consumed only its own frame.
    co_await asio::async_read(socket, asio::buffer(rest), asio::use_awaitable);
    co_return std::pair{std::move(ack), std::move(rest)};
  };
  auto [ack, rest] =
      wire.Run(ack_then_rest(wire.ours()), Bytes("\0\0\0\x0b") + R"({"ok":true})" + "SSH-2.0-");
  EXPECT_TRUE(ack.OK) << ack.Reason;
  EXPECT_EQ(rest, "SSH-2.0-");
}

}  // namespace
}  // namespace kelto::tunnelwire
