/*
 * Drives ReadValue and WriteResponse over a connected pair of IPC connections on one io_context.
 * Each test writes the peer's bytes up front and may close the peer, then runs the read to its
 * end. The cases pin down what the read returns as rest, which end-of-stream errors it gives, how
 * the 1024-byte bound counts bytes, and the exact bytes a response puts on the wire.
 */
#include "agent/ipc/message.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>

#include "agent/ipc/read_value.h"
#include "agent/ipc/test_endpoint.h"
#include "agent/ipc/test_run.h"

namespace kelto::ipc {
namespace {

// The bound given to every read; the expected error text below spells out this number.
constexpr std::size_t kBound = 1024;

// A connected pair; `peer` gets `bytes` and, when `close` is set, closes its end.
struct Pair {
  asio::io_context io;
  Conn conn{io};
  Conn peer{io};
  Pair() { test::ConnectPair(io, conn, peer); }
  // The write is synchronous and completes before any read runs, so every case's bytes are already
  // queued when ReadValue starts.
  void Send(std::string_view bytes, bool close) {
    asio::write(peer, asio::buffer(bytes));
    if (close) peer.close();
  }
  Result<ValueAndRest> Read(std::size_t max_bytes = kBound) {
    return RunToEnd(io, ReadValue(conn, max_bytes));
  }
};

// With kBound - 2 spaces, "{}" ends at exactly 1024 bytes, so the read succeeds although 2000 more
// bytes follow; those bytes come back as rest.
TEST(ReadValue, ReturnsTheValueAndTheBytesBehindIt) {
  const struct {
    std::string sent;
    bool close;
    std::string value;
    std::string rest;
  } cases[] = {
      {"{\"ok\":true,\"sessionId\":\"s\"}\nterminal", false, R"({"ok":true,"sessionId":"s"})",
       "\nterminal"},
      {"  {\"ok\":false}", false, R"({"ok":false})", ""},
      {"42", true, "42", ""},  // a bare number ends with the stream
      // The bound counts the value and the white space before it, never the bytes behind it.
      {std::string(kBound - 2, ' ') + "{}" + std::string(2000, 'x'), false, "{}",
       std::string(2000, 'x')},
      {std::string(kBound - 2, ' ') + "42", true, "42", ""},
  };
  for (const auto& c : cases) {
    Pair pair;
    pair.Send(c.sent, c.close);
    auto read = pair.Read();
    ASSERT_TRUE(read) << c.sent << ": " << read.error().message();
    EXPECT_EQ(boost::json::serialize(read->value), c.value);
    EXPECT_EQ(read->rest, c.rest);
  }
}

// "" and " \n" give ErrEOF because nothing but white space arrived; "tru" and "{\"ok\":" had
// started a value and give ErrUnexpectedEOF.
TEST(ReadValue, ReportsTheEndOfTheStreamAndSyntaxErrors) {
  const struct {
    std::string sent;
    Error error;
  } cases[] = {
      {"", ErrEOF},
      {" \n", ErrEOF},
      {"{\"ok\":", ErrUnexpectedEOF},
      {"tru", ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    Pair pair;
    pair.Send(c.sent, true);
    auto read = pair.Read();
    ASSERT_FALSE(read) << c.sent;
    EXPECT_EQ(read.error().message(), c.error.message()) << c.sent;
    EXPECT_TRUE(read.error().Is(c.error)) << c.sent;
  }
  // A stray "}" fails with the JSON reader's own text, not a sentinel, even though the peer stays
  // open.
  Pair pair;
  pair.Send("}", false);
  auto read = pair.Read();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message().starts_with("json: ")) << read.error().message();
}

// Each case needs 1025 bytes or more: kBound - 1 spaces plus "42" is one byte over even though the
// stream ends right behind it.
TEST(ReadValue, StopsReadingAtTheBound) {
  const struct {
    std::string sent;
    bool close;
  } cases[] = {
      {"\"" + std::string(64 << 10, 'x'), false},  // a string that never ends
      {std::string(kBound + 1, ' ') + "{}", true},
      {std::string(kBound - 1, ' ') + "42", true},  // one byte too many, however it ends
      {std::string(kBound, '[') + "]", false},
  };
  for (const auto& c : cases) {
    Pair pair;
    pair.Send(c.sent, c.close);
    auto read = pair.Read();
    ASSERT_FALSE(read) << c.sent.substr(0, 16);
    EXPECT_TRUE(read.error().Is(ErrValueTooLarge)) << read.error().message();
    EXPECT_EQ(read.error().message(), "json: value larger than 1024 bytes");

    // What lies beyond the bound is still unread, but for the rest of one small chunk.
    std::string unread;
    // Closing the peer lets the blocking read below stop at the end of the stream.
    pair.peer.close();
    boost::system::error_code ec;
    asio::read(pair.conn, asio::dynamic_buffer(unread), ec);
    // ReadValue may have taken at most the bound plus one 4096-byte chunk, so the unread bytes
    // plus that amount must cover everything sent.
    EXPECT_GE(unread.size() + kBound + 4096, c.sent.size());
  }
}

TEST(WriteResponse, WritesCompactJsonAndOneLineFeed) {
  Pair pair;
  const Response response{.OK = true, .UserAgentID = "<a&b>", .SessionID = "s"};
  asio::co_spawn(pair.io, WriteResponse(pair.conn, response), asio::detached);
  // run returns once the write is done, as nothing else is pending; closing conn then gives the
  // peer's blocking read an end of stream.
  pair.io.run();
  pair.conn.close();
  std::string got;
  boost::system::error_code ec;
  asio::read(pair.peer, asio::dynamic_buffer(got), ec);
  EXPECT_EQ(got, "{\"ok\":true,\"userAgentId\":\"\\u003ca\\u0026b\\u003e\",\"sessionId\":\"s\"}\n");
}

}  // namespace
}  // namespace kelto::ipc
