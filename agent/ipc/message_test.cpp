#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>

#include "agent/ipc/transport.h"

namespace kelto::ipc {
namespace {

// A connected pair; `peer` gets `bytes` and, when `close` is set, closes its end.
struct Pair {
  asio::io_context io;
  Conn conn{io};
  Conn peer{io};
  Pair() { asio::local::connect_pair(conn, peer); }
  void Send(std::string_view bytes, bool close) {
    asio::write(peer, asio::buffer(bytes));
    if (close) peer.close();
  }
};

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
  };
  for (const auto& c : cases) {
    Pair pair;
    pair.Send(c.sent, c.close);
    auto read = ReadValue(pair.conn);
    ASSERT_TRUE(read) << c.sent << ": " << read.error().message();
    EXPECT_EQ(boost::json::serialize(read->value), c.value);
    EXPECT_EQ(read->rest, c.rest);
  }
}

TEST(ReadValue, ReportsTheEndOfTheStreamAndSyntaxErrors) {
  const struct {
    std::string sent;
    std::string error;
  } cases[] = {
      {"", "EOF"},
      {" \n", "EOF"},
      {"{\"ok\":", "unexpected EOF"},
      {"tru", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    Pair pair;
    pair.Send(c.sent, true);
    auto read = ReadValue(pair.conn);
    ASSERT_FALSE(read) << c.sent;
    EXPECT_EQ(read.error().message(), c.error) << c.sent;
  }
  Pair pair;
  pair.Send("}", false);
  auto read = ReadValue(pair.conn);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message().starts_with("json: ")) << read.error().message();
}

TEST(WriteResponse, WritesCompactJsonAndOneLineFeed) {
  Pair pair;
  const Response response{.OK = true, .UserAgentID = "<a&b>", .SessionID = "s"};
  asio::co_spawn(pair.io, WriteResponse(pair.conn, response), asio::detached);
  pair.io.run();
  pair.conn.close();
  std::string got;
  boost::system::error_code ec;
  asio::read(pair.peer, asio::dynamic_buffer(got), ec);
  EXPECT_EQ(got, "{\"ok\":true,\"userAgentId\":\"\\u003ca\\u0026b\\u003e\",\"sessionId\":\"s\"}\n");
}

}  // namespace
}  // namespace kelto::ipc
