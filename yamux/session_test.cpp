#include "yamux/session.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "agent/base/socket_pair.h"
#include "yamux/errors.h"
#include "yamux/test_helpers.h"

namespace kelto::yamux {
namespace {

using namespace std::chrono_literals;
using test::Pattern;
using test::RunCoroutine;

using Socket = SocketPair::Socket;

struct SessionPair {
  std::shared_ptr<Session> client;
  std::shared_ptr<Session> server;
};

SessionPair MakeSessions(asio::io_context& context, Config config = {}) {
  Result<SocketPair> sockets = MakeSocketPair(context.get_executor());
  EXPECT_TRUE(sockets.has_value());
  auto client = Session::Client(std::move(sockets->first), config);
  auto server = Session::Server(std::move(sockets->second), config);
  EXPECT_TRUE(client.has_value() && server.has_value());
  return {*client, *server};
}

asio::awaitable<void> EchoEverything(std::shared_ptr<Session> session) {
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    Result<std::shared_ptr<Stream>> stream = co_await session->Accept();
    if (!stream) co_return;
    asio::co_spawn(executor, test::Echo(*stream), asio::detached);
  }
}

TEST(YamuxSession, ConcurrentStreamsEchoByteForByte) {
  RunCoroutine([](asio::io_context& context) -> asio::awaitable<void> {
    SessionPair sessions = MakeSessions(context);
    asio::co_spawn(context, EchoEverything(sessions.server), asio::detached);
    // More streams than the backlog, and transfers of many windows, side by side.
    co_await test::EchoManyStreams(300, 3 << 20, [&] { return sessions.client->Open(); });
    co_await sessions.client->Close();
    Status ended = co_await sessions.server->Wait();
    EXPECT_FALSE(ended.has_value());
  });
}

TEST(YamuxSession, ResetWakesAWriterThatTheWindowHolds) {
  RunCoroutine([](asio::io_context& context) -> asio::awaitable<void> {
    SessionPair sessions = MakeSessions(context);
    Result<std::shared_ptr<Stream>> stream = co_await sessions.client->Open();
    Result<std::shared_ptr<Stream>> accepted = co_await sessions.server->Accept();
    // The server never reads: a write larger than the window cannot finish.
    std::optional<Status> written;
    const auto data = Pattern(1, 2 * kInitialStreamWindow);
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> { written = co_await (*stream)->Write(asio::buffer(data)); },
        asio::detached);
    // Round trips after the write began: everything the window allows has been sent.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE((co_await sessions.client->Ping()).has_value());
    EXPECT_FALSE(written.has_value());
    co_await (*accepted)->Reset();
    while (!written) EXPECT_TRUE((co_await sessions.client->Ping()).has_value());
    EXPECT_TRUE(!*written && written->error().Is(ErrStreamReset));
    // The reset side gets it too, and may no longer write.
    std::array<std::uint8_t, 1> byte{};
    Result<std::size_t> read = co_await (*accepted)->Read(asio::buffer(byte));
    EXPECT_TRUE(!read && read.error().Is(ErrStreamReset));
    co_await sessions.client->Close();
  });
}

TEST(YamuxSession, HalfCloseKeepsTheOtherDirectionOpen) {
  RunCoroutine([](asio::io_context& context) -> asio::awaitable<void> {
    SessionPair sessions = MakeSessions(context);
    Result<std::shared_ptr<Stream>> stream = co_await sessions.client->Open();
    EXPECT_TRUE((co_await (*stream)->Close()).has_value());
    Result<std::shared_ptr<Stream>> accepted = co_await sessions.server->Accept();
    std::array<std::uint8_t, 4> buffer{};
    Result<std::size_t> read = co_await (*accepted)->Read(asio::buffer(buffer));
    EXPECT_TRUE(!read && read.error().Is(ErrEOF));
    EXPECT_TRUE((co_await (*accepted)->Write(asio::buffer("late", 4))).has_value());
    read = co_await (*stream)->Read(asio::buffer(buffer));
    EXPECT_EQ(read.value_or(0), 4u);
    Status again = co_await (*stream)->Write(asio::buffer("x", 1));
    EXPECT_TRUE(!again && again.error().Is(ErrStreamClosed));
    co_await sessions.client->Close();
  });
}

TEST(YamuxSession, CloseEndsEveryWaiterOnBothSides) {
  RunCoroutine([](asio::io_context& context) -> asio::awaitable<void> {
    SessionPair sessions = MakeSessions(context);
    Result<std::shared_ptr<Stream>> stream = co_await sessions.client->Open();
    std::optional<Result<std::size_t>> read;
    std::optional<Result<std::shared_ptr<Stream>>> accepted;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          std::array<std::uint8_t, 1> byte{};
          read = co_await (*stream)->Read(asio::buffer(byte));
        },
        asio::detached);
    asio::co_spawn(
        context, [&]() -> asio::awaitable<void> { accepted = co_await sessions.client->Accept(); },
        asio::detached);
    co_await sessions.server->Close();
    Status ended = co_await sessions.client->Wait();
    EXPECT_TRUE(!ended && ended.error().Is(ErrEOF)) << ended.error().message();
    EXPECT_TRUE(sessions.client->IsClosed());
    while (!read || !accepted) co_await asio::post(context, asio::use_awaitable);
    EXPECT_TRUE(!*read && read->error().Is(ErrSessionShutdown));
    EXPECT_TRUE(!*accepted && accepted->error().Is(ErrSessionShutdown));
    Result<std::shared_ptr<Stream>> opened = co_await sessions.client->Open();
    EXPECT_TRUE(!opened && opened.error().Is(ErrSessionShutdown));
  });
}

// A raw peer: our session on one end of a socket pair, the test's bytes on the other.
TEST(YamuxSession, ProtocolFaultsEndTheSessionWithAGoAway) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> sent;
    const Error& want;
  };
  std::vector<std::uint8_t> over_window = {0, 0, 0, 1, 0, 0, 0, 2, 0, 4, 0, 1};
  const Case cases[] = {
      {"version 1", {1, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0}, ErrInvalidVersion},
      {"type 9", {0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ErrInvalidMsgType},
      {"data beyond the window", over_window, ErrRecvWindowExceeded},
      {"the same stream opened twice",
       {0, 1, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0},
       ErrDuplicateStream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunCoroutine([&](asio::io_context& context) -> asio::awaitable<void> {
      Result<SocketPair> sockets = MakeSocketPair(context.get_executor());
      auto session = Session::Server(std::move(sockets->first));
      co_await asio::async_write(sockets->second, asio::buffer(c.sent), asio::use_awaitable);
      Status ended = co_await (*session)->Wait();
      EXPECT_TRUE(!ended && ended.error().Is(c.want)) << ended.error().message();
      HeaderBytes go_away{};
      co_await asio::async_read(sockets->second, asio::buffer(go_away), asio::use_awaitable);
      EXPECT_EQ(go_away, (HeaderBytes{0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    });
  }
}

TEST(YamuxSession, StreamsBeyondTheBacklogAreReset) {
  RunCoroutine([](asio::io_context& context) -> asio::awaitable<void> {
    Result<SocketPair> sockets = MakeSocketPair(context.get_executor());
    Config config;
    config.accept_backlog = 2;
    auto session = Session::Server(std::move(sockets->first), config);
    for (std::uint8_t id : {1, 3, 5}) {
      const HeaderBytes syn{0, 1, 0, 1, 0, 0, 0, id, 0, 0, 0, 0};
      co_await asio::async_write(sockets->second, asio::buffer(syn), asio::use_awaitable);
    }
    HeaderBytes reset{};
    co_await asio::async_read(sockets->second, asio::buffer(reset), asio::use_awaitable);
    EXPECT_EQ(reset, (HeaderBytes{0, 1, 0, 8, 0, 0, 0, 5, 0, 0, 0, 0}));
    // The two within the backlog are accepted with an ACK and no extra window.
    for (std::uint8_t id : {1, 3}) {
      Result<std::shared_ptr<Stream>> stream = co_await (*session)->Accept();
      EXPECT_EQ(stream ? (*stream)->id() : 0u, id);
      HeaderBytes ack{};
      co_await asio::async_read(sockets->second, asio::buffer(ack), asio::use_awaitable);
      EXPECT_EQ(ack, (HeaderBytes{0, 1, 0, 2, 0, 0, 0, id, 0, 0, 0, 0}));
    }
    co_await (*session)->Close();
  });
}

TEST(YamuxSession, AnUnansweredKeepAliveEndsTheSession) {
  RunCoroutine([](asio::io_context& context) -> asio::awaitable<void> {
    Result<SocketPair> sockets = MakeSocketPair(context.get_executor());
    Config config;
    config.keep_alive_interval = 20ms;
    config.connection_write_timeout = 100ms;
    auto session = Session::Client(std::move(sockets->first), config);
    // The other end reads the ping but never answers.
    HeaderBytes ping{};
    co_await asio::async_read(sockets->second, asio::buffer(ping), asio::use_awaitable);
    EXPECT_EQ(ping, (HeaderBytes{0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    Status ended = co_await (*session)->Wait();
    EXPECT_TRUE(!ended && ended.error().Is(ErrKeepAliveTimeout)) << ended.error().message();
  });
}

}  // namespace
}  // namespace kelto::yamux
