/*
 * Tests a yamux Session end to end, either as two sessions joined by a socket pair or as one
 * session facing raw bytes that the test writes and reads on the other socket. Paired tests start
 * an echoing acceptor on the server and drive streams from the client. Raw tests build incoming
 * frames with Frame and Append, or as header byte arrays, and compare the exact frames the session
 * sends back. Most tests run inside RunCoroutine on one io_context and wait on Wait before
 * returning, so no session loop outlives its test. The last two drive io_contexts directly, to
 * test lifetime and threads.
 */
#include "yamux/session.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "agent/base/socket_pair.h"
#include "yamux/errors.h"
#include "yamux/test_helpers.h"

namespace kelto::yamux {
namespace {

using namespace std::chrono_literals;
using test::Pattern;
using test::RunCoroutine;

using Socket = SocketPair::Socket;

// A frame as the peer sends it, with `payload` bytes of data.
std::vector<std::uint8_t> Frame(const Header& header, std::size_t payload = 0) {
  // The header is encoded first and the payload follows it, as on the wire.
  const HeaderBytes bytes = EncodeHeader(header);
  std::vector<std::uint8_t> frame(bytes.begin(), bytes.end());
  // The payload is filler: only its length matters to the session. For example, a payload of 64 *
  // 1024 gives the header bytes followed by 65536 copies of 'x'.
  frame.resize(frame.size() + payload, 'x');
  return frame;
}

// Joins frames into one byte run, so that a test can hand the session several frames in a single
// write.
void Append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

struct SessionPair {
  std::shared_ptr<Session> client;
  std::shared_ptr<Session> server;
};

// Both sessions share the test's io_context, and each takes one end of one socket pair. The
// EXPECTs record a failure but do not stop the helper, which goes on to dereference both results.
SessionPair MakeSessions(asio::io_context& context, Config config = {}) {
  Result<SocketPair> sockets = MakeSocketPair(context.get_executor());
  EXPECT_TRUE(sockets.has_value());
  auto client = Session::Client(std::move(sockets->first), config);
  auto server = Session::Server(std::move(sockets->second), config);
  EXPECT_TRUE(client.has_value() && server.has_value());
  // The returned handles are the only owners of the sessions, so a test that drops one closes that
  // session.
  return {*client, *server};
}

// Closes the client and waits until both sessions have ended, so that no loop outlives a test.
asio::awaitable<void> CloseBoth(const SessionPair& sessions) {
  // Closing the client tells the server too, and each Wait returns only once that side has ended.
  co_await sessions.client->Close();
  co_await sessions.client->Wait();
  co_await sessions.server->Wait();
}

asio::awaitable<void> EchoEverything(std::shared_ptr<Session> session) {
  // Echo coroutines are spawned on the acceptor's own executor, so they run where the test runs.
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    Result<std::shared_ptr<Stream>> stream = co_await session->Accept();
    // Accept fails only once the session has ended, which ends this loop.
    if (!stream) co_return;
    // Detached, so that one slow stream never holds up accepting the next.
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
    // Wait always completes with an error, so a value here would mean it returned too early.
    EXPECT_FALSE(ended.has_value());
    co_await sessions.client->Wait();
  });
}

TEST(YamuxSession, ResetWakesAWriterThatTheWindowHolds) {
  RunCoroutine([](asio::io_context& context) -> asio::awaitable<void> {
    SessionPair sessions = MakeSessions(context);
    Result<std::shared_ptr<Stream>> stream = co_await sessions.client->Open();
    Result<std::shared_ptr<Stream>> accepted = co_await sessions.server->Accept();
    // The server never reads: a write larger than the window cannot finish.
    std::optional<Status> written;
    // Twice the initial window. With no reader on the server, only the first window's worth can
    // ever be sent.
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
    co_await CloseBoth(sessions);
  });
}

TEST(YamuxSession, HalfCloseKeepsTheOtherDirectionOpen) {
  RunCoroutine([](asio::io_context& context) -> asio::awaitable<void> {
    SessionPair sessions = MakeSessions(context);
    Result<std::shared_ptr<Stream>> stream = co_await sessions.client->Open();
    // A half-close before the server has accepted the stream. The server must still see the
    // stream, and then EOF on it.
    EXPECT_TRUE((co_await (*stream)->Close()).has_value());
    Result<std::shared_ptr<Stream>> accepted = co_await sessions.server->Accept();
    std::array<std::uint8_t, 4> buffer{};
    Result<std::size_t> read = co_await (*accepted)->Read(asio::buffer(buffer));
    EXPECT_TRUE(!read && read.error().Is(ErrEOF));
    // The server may still write after the client's half-close, and the client may still read it.
    EXPECT_TRUE((co_await (*accepted)->Write(asio::buffer("late", 4))).has_value());
    read = co_await (*stream)->Read(asio::buffer(buffer));
    EXPECT_EQ(read.value_or(0), 4u);
    // The client half-closed, so it can no longer write, even though reading still works.
    Status again = co_await (*stream)->Write(asio::buffer("x", 1));
    EXPECT_TRUE(!again && again.error().Is(ErrStreamClosed));
    co_await CloseBoth(sessions);
  });
}

TEST(YamuxSession, CloseEndsEveryWaiterOnBothSides) {
  RunCoroutine([](asio::io_context& context) -> asio::awaitable<void> {
    SessionPair sessions = MakeSessions(context);
    Result<std::shared_ptr<Stream>> stream = co_await sessions.client->Open();
    std::optional<Result<std::size_t>> read;
    std::optional<Result<std::shared_ptr<Stream>>> accepted;
    // Both waiters are started before the server closes, so they are already suspended on the
    // strand when the client session ends.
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
    // The server closed the connection, so the client's reason is the peer's EOF, not
    // ErrSessionShutdown.
    EXPECT_TRUE(!ended && ended.error().Is(ErrEOF)) << ended.error().message();
    EXPECT_TRUE(sessions.client->IsClosed());
    while (!read || !accepted) co_await asio::post(context, asio::use_awaitable);
    EXPECT_TRUE(!*read && read->error().Is(ErrSessionShutdown));
    EXPECT_TRUE(!*accepted && accepted->error().Is(ErrSessionShutdown));
    // Once a session has ended, new calls fail at once rather than wait.
    Result<std::shared_ptr<Stream>> opened = co_await sessions.client->Open();
    EXPECT_TRUE(!opened && opened.error().Is(ErrSessionShutdown));
    co_await sessions.server->Wait();
  });
}

// A raw peer: our session on one end of a socket pair, the test's bytes on the other.
TEST(YamuxSession, ProtocolFaultsEndTheSessionWithAGoAway) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> sent;
    // A reference is enough here, since each case names an error object that outlives the loop.
    const Error& want;
  };
  std::vector<std::uint8_t> over_window = {0, 0, 0, 1, 0, 0, 0, 2, 0, 4, 0, 1};
  // A whole window in frames of 64 KiB, which nobody reads, and then one byte more.
  std::vector<std::uint8_t> window_then_one_more =
      Frame({FrameType::kWindowUpdate, flags::kSYN, 1, 0});
  // Adds 64 KiB frames until their total reaches at least the initial window. With a window of 256
  // KiB, for instance, that is four frames. Nobody reads the stream, so the window never opens
  // again.
  for (std::uint32_t sent = 0; sent < kInitialStreamWindow; sent += 64 * 1024) {
    Append(window_then_one_more, Frame({FrameType::kData, 0, 1, 64 * 1024}, 64 * 1024));
  }
  // This one byte is the only data past the window.
  Append(window_then_one_more, Frame({FrameType::kData, 0, 1, 1}, 1));
  const Case cases[] = {
      {"version 1", {1, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0}, ErrInvalidVersion},
      {"type 9", {0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ErrInvalidMsgType},
      {"data beyond the window", over_window, ErrRecvWindowExceeded},
      {"one byte beyond a window that was never read", window_then_one_more, ErrRecvWindowExceeded},
      {"the same stream opened twice",
       {0, 1, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0},
       ErrDuplicateStream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh io_context, socket pair and session, so that one fault cannot affect
    // the next case.
    RunCoroutine([&](asio::io_context& context) -> asio::awaitable<void> {
      Result<SocketPair> sockets = MakeSocketPair(context.get_executor());
      auto session = Session::Server(std::move(sockets->first));
      // The whole case is written in one go; the session's read loop meets the fault somewhere
      // inside it.
      co_await asio::async_write(sockets->second, asio::buffer(c.sent), asio::use_awaitable);
      Status ended = co_await (*session)->Wait();
      EXPECT_TRUE(!ended && ended.error().Is(c.want)) << ended.error().message();
      HeaderBytes go_away{};
      // The session must send its go-away frame before dropping the connection, so exactly one
      // header is read back and compared.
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
    // Three SYNs against a backlog of two, and none of them accepted yet.
    for (std::uint8_t id : {1, 3, 5}) {
      const HeaderBytes syn{0, 1, 0, 1, 0, 0, 0, id, 0, 0, 0, 0};
      co_await asio::async_write(sockets->second, asio::buffer(syn), asio::use_awaitable);
    }
    HeaderBytes reset{};
    // The refusal is read before any Accept, so it goes out without waiting for the accepting
    // side. Only the third stream is refused.
    co_await asio::async_read(sockets->second, asio::buffer(reset), asio::use_awaitable);
    EXPECT_EQ(reset, (HeaderBytes{0, 1, 0, 8, 0, 0, 0, 5, 0, 0, 0, 0}));
    // The two within the backlog are accepted with an ACK and no extra window.
    for (std::uint8_t id : {1, 3}) {
      Result<std::shared_ptr<Stream>> stream = co_await (*session)->Accept();
      EXPECT_EQ(stream ? (*stream)->id() : 0u, id);
      HeaderBytes ack{};
      // Each ACK is read only after its Accept, so the acknowledgement follows the Accept.
      co_await asio::async_read(sockets->second, asio::buffer(ack), asio::use_awaitable);
      EXPECT_EQ(ack, (HeaderBytes{0, 1, 0, 2, 0, 0, 0, id, 0, 0, 0, 0}));
    }
    co_await (*session)->Close();
    co_await (*session)->Wait();
  });
}

TEST(YamuxSession, AnUnansweredKeepAliveEndsTheSession) {
  RunCoroutine([](asio::io_context& context) -> asio::awaitable<void> {
    Result<SocketPair> sockets = MakeSocketPair(context.get_executor());
    Config config;
    // A short interval and write time-out keep the test quick. The peer reads the ping but never
    // answers it.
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

TEST(YamuxSession, AStreamThePeerNeverAcknowledgesEndsTheSession) {
  RunCoroutine([](asio::io_context& context) -> asio::awaitable<void> {
    Result<SocketPair> sockets = MakeSocketPair(context.get_executor());
    Config config;
    config.stream_open_timeout = 50ms;
    auto session = Session::Client(std::move(sockets->first), config);
    // Open returns before the peer acknowledges the stream, so it succeeds even though nothing
    // answers.
    Result<std::shared_ptr<Stream>> stream = co_await (*session)->Open();
    EXPECT_TRUE(stream.has_value());
    HeaderBytes syn{};
    co_await asio::async_read(sockets->second, asio::buffer(syn), asio::use_awaitable);
    EXPECT_EQ(syn, (HeaderBytes{0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}));
    Status ended = co_await (*session)->Wait();
    // An open that is never acknowledged ends the whole session, not just its stream.
    EXPECT_TRUE(!ended && ended.error().Is(ErrTimeout)) << ended.error().message();
    std::array<std::uint8_t, 1> byte{};
    Result<std::size_t> read = co_await (*stream)->Read(asio::buffer(byte));
    // The stream object still exists, but its calls now report the session's end.
    EXPECT_TRUE(!read && read.error().Is(ErrSessionShutdown));
  });
}

TEST(YamuxSession, AHalfClosedStreamThePeerNeverClosesIsReset) {
  RunCoroutine([](asio::io_context& context) -> asio::awaitable<void> {
    Result<SocketPair> sockets = MakeSocketPair(context.get_executor());
    Config config;
    config.stream_close_timeout = 50ms;
    auto session = Session::Client(std::move(sockets->first), config);
    Result<std::shared_ptr<Stream>> stream = co_await (*session)->Open();
    // The acknowledgement moves the stream out of the open phase, so only the close time-out can
    // end it.
    const HeaderBytes ack = EncodeHeader({FrameType::kWindowUpdate, flags::kACK, 1, 0});
    co_await asio::async_write(sockets->second, asio::buffer(ack), asio::use_awaitable);
    EXPECT_TRUE((co_await (*stream)->Close()).has_value());
    // A reader waiting on the stream is woken by the reset.
    std::array<std::uint8_t, 1> byte{};
    // The read completes only once the close time-out acts, because the peer never sends anything.
    Result<std::size_t> read = co_await (*stream)->Read(asio::buffer(byte));
    EXPECT_TRUE(!read && read.error().Is(ErrEOF)) << read.error().message();
    // The frames in the order the session sent them: the opening SYN, our FIN, and the reset sent
    // when the close time-out fired.
    std::array<HeaderBytes, 3> sent{};
    co_await asio::async_read(sockets->second, asio::buffer(sent), asio::use_awaitable);
    EXPECT_EQ(sent[0], EncodeHeader({FrameType::kWindowUpdate, flags::kSYN, 1, 0}));
    EXPECT_EQ(sent[1], EncodeHeader({FrameType::kWindowUpdate, flags::kFIN, 1, 0}));
    EXPECT_EQ(sent[2], EncodeHeader({FrameType::kWindowUpdate, flags::kRST, 1, 0}));
    // The session itself lives on.
    EXPECT_FALSE((*session)->IsClosed());
    co_await (*session)->Close();
    co_await (*session)->Wait();
  });
}

TEST(YamuxSession, APeerThatFloodsPingsWithoutReadingIsHeldBack) {
  RunCoroutine([](asio::io_context& context) -> asio::awaitable<void> {
    Result<SocketPair> sockets = MakeSocketPair(context.get_executor());
    Config config;
    config.enable_keep_alive = false;
    auto session = Session::Server(std::move(sockets->first), config);
    // Far more pings than the socket buffers and our bounded queue of answers take in.
    const HeaderBytes ping = EncodeHeader({FrameType::kPing, flags::kSYN, 0, 7});
    // Rounds 64 MiB down to a whole number of headers, so the flood never ends in a partial frame.
    std::vector<std::uint8_t> flood(((64 << 20) / kHeaderSize) * kHeaderSize);
    for (std::size_t at = 0; at < flood.size(); at += kHeaderSize) {
      std::copy(ping.begin(), ping.end(), flood.begin() + static_cast<std::ptrdiff_t>(at));
    }
    // Not a bound on speed: a session that kept reading would let the flood through at once; one
    // that holds back never does.
    asio::steady_timer pause(context, 1s);
    using namespace asio::experimental::awaitable_operators;
    auto first =
        co_await (asio::async_write(sockets->second, asio::buffer(flood), asio::use_awaitable) ||
                  pause.async_wait(asio::use_awaitable));
    // Index 1 means the timer finished first: the write still could not complete, because the
    // session stopped reading while its answers went unsent.
    EXPECT_EQ(first.index(), 1u);
    // The answers wait, in order, for the peer to read them.
    HeaderBytes answer{};
    co_await asio::async_read(sockets->second, asio::buffer(answer), asio::use_awaitable);
    // The first answer to arrive echoes the ping's value with ACK, so queued answers are kept in
    // order.
    EXPECT_EQ(answer, EncodeHeader({FrameType::kPing, flags::kACK, 0, 7}));
    // Closing our end ends the session, and that also frees its pending answers.
    sockets->second.close();
    Status ended = co_await (*session)->Wait();
    EXPECT_FALSE(ended.has_value());
  });
}

TEST(YamuxSession, DroppingTheLastHandleClosesTheSession) {
  RunCoroutine([](asio::io_context& context) -> asio::awaitable<void> {
    SessionPair sessions = MakeSessions(context);
    Result<std::shared_ptr<Stream>> stream = co_await sessions.client->Open();
    EXPECT_TRUE((co_await (*stream)->Write(asio::buffer("data", 4))).has_value());
    Result<std::shared_ptr<Stream>> accepted = co_await sessions.server->Accept();
    // A stream that only the session holds goes with it.
    std::weak_ptr<Stream> unheld = (co_await sessions.client->Open()).value_or(nullptr);
    EXPECT_FALSE(unheld.expired());
    // Drops the last handle, which closes the client session just as Close would.
    sessions.client.reset();
    Status ended = co_await sessions.server->Wait();
    EXPECT_TRUE(!ended && ended.error().Is(ErrEOF)) << ended.error().message();
    // The ended session let go of its streams, and no one else held this one.
    EXPECT_TRUE(unheld.expired());
    // Streams the caller holds outlive their sessions; what arrived can still be read.
    std::array<std::uint8_t, 8> buffer{};
    // The four bytes arrived before the session ended, so they can still be read.
    Result<std::size_t> read = co_await (*accepted)->Read(asio::buffer(buffer));
    EXPECT_EQ(read.value_or(0), 4u);
    read = co_await (*accepted)->Read(asio::buffer(buffer));
    // Once the buffered data is used up, the session's end is reported rather than EOF.
    EXPECT_TRUE(!read && read.error().Is(ErrSessionShutdown));
    Status written = co_await (*stream)->Write(asio::buffer("more", 4));
    EXPECT_TRUE(!written && written.error().Is(ErrSessionShutdown));
  });
}

TEST(YamuxSession, DestroyingTheIoContextFreesSessionsAndStreams) {
  // Declared outside the block, so they can be checked after the io_context is destroyed.
  std::weak_ptr<Stream> ours;
  std::weak_ptr<Stream> theirs;
  {
    asio::io_context context;
    SessionPair sessions = MakeSessions(context);
    bool waiting = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          Result<std::shared_ptr<Stream>> stream = co_await sessions.client->Open();
          Result<std::shared_ptr<Stream>> accepted = co_await sessions.server->Accept();
          ours = *stream;
          theirs = *accepted;
          // Left waiting when the io_context goes: a writer at the window, a reader for data.
          auto data = std::make_shared<std::vector<std::uint8_t>>(2 * kInitialStreamWindow);
          asio::co_spawn(
              context,
              [stream = *stream, data]() -> asio::awaitable<void> {
                co_await stream->Write(asio::buffer(*data));
              },
              asio::detached);
          // Round trips that give the writer time to fill its window before the reader parks.
          for (int i = 0; i < 3; ++i) co_await sessions.client->Ping();
          waiting = true;
          std::array<std::uint8_t, 1> byte{};
          co_await (*stream)->Read(asio::buffer(byte));
        },
        asio::detached);
    while (!waiting) context.run_one();
  }
  // Destroying the io_context freed the suspended coroutines, and with them every owner of both
  // streams.
  EXPECT_TRUE(ours.expired());
  EXPECT_TRUE(theirs.expired());
}

TEST(YamuxSession, CallersOnOtherThreadsShareOneSession) {
  asio::io_context session_context;
  // Keeps session_context.run from returning while no work is queued, for example before the
  // callers start.
  auto work = asio::make_work_guard(session_context);
  SessionPair sessions = MakeSessions(session_context);
  asio::co_spawn(session_context, EchoEverything(sessions.server), asio::detached);
  std::thread session_thread([&] { session_context.run(); });
  // Each caller runs an io_context of its own on its own thread, until its work runs out: a
  // call holds work on the caller's io_context until its completion is handed over, so the
  // io_context must not be stopped and destroyed before.
  auto run_to_end = [](asio::awaitable<void> body) {
    asio::io_context context;
    // Rethrows any exception from the coroutine, so that a failure stops the thread instead of
    // being lost.
    asio::co_spawn(context, std::move(body), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    // Returns only once every call has handed over its completion, so the context is not destroyed
    // too early.
    context.run();
  };
  auto caller = [&] {
    run_to_end(test::EchoManyStreams(50, 1 << 20, [&] { return sessions.client->Open(); }));
  };
  std::thread first(caller);
  std::thread second(caller);
  first.join();
  second.join();
  // Runs on the main thread's own io_context, which is a third caller thread for the session.
  run_to_end(CloseBoth(sessions));
  // Once the sessions' loops have ended, session_context runs out of work and the session thread
  // returns.
  work.reset();
  session_thread.join();
}

}  // namespace
}  // namespace kelto::yamux
