// Our sessions against an independent Go peer, in both roles.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "yamux/errors.h"
#include "yamux/session.h"
#include "yamux/test_helpers.h"

namespace kelto::yamux {
namespace {

using asio::ip::tcp;
using test::Exchange;
using test::Pattern;
using test::RunCoroutine;

// The Go peer as a child process, its standard output read through a pipe.
class Peer {
 public:
  // Runs the peer command with the given arguments through popen; a failed start leaves pipe_
  // null, which ReadLine and Finish both tolerate.
  explicit Peer(const std::string& arguments)
      : pipe_(popen((std::string(KELTO_YAMUX_TESTPEER) + " " + arguments).c_str(), "r")) {}
  // Destroying a Peer waits for the child to exit, even when a test fails early.
  ~Peer() { Finish(); }

  std::string ReadLine() {
    std::array<char, 256> line{};
    // Reads one line of at most 255 characters, newline included; the end of output or a missing
    // pipe gives an empty string.
    if (pipe_ == nullptr || fgets(line.data(), line.size(), pipe_) == nullptr) return "";
    return line.data();
  }
  // Waits for the peer to exit and returns its status.
  int Finish() {
    if (pipe_ == nullptr) return -1;
    // pclose waits for the child and returns its wait status; zero means it exited normally with
    // status 0.
    const int status = pclose(pipe_);
    // Nulled so that a second Finish, such as the destructor's after a test's own call, returns -1
    // instead of closing twice.
    pipe_ = nullptr;
    return status;
  }

 private:
  FILE* pipe_;
};

// Starts the Go server and connects our client session to it.
asio::awaitable<std::shared_ptr<Session>> ConnectToGoServer(Peer& peer) {
  // The peer's first line announces its listening port as "port N".
  const std::string line = peer.ReadLine();
  EXPECT_TRUE(line.starts_with("port ")) << line;
  // substr(5) skips "port "; stoi stops at the trailing newline.
  const auto port = static_cast<unsigned short>(std::stoi(line.substr(5)));
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  Result<std::shared_ptr<Session>> session = Session::Client(std::move(socket));
  EXPECT_TRUE(session.has_value());
  co_return *session;
}

asio::awaitable<Result<std::shared_ptr<Stream>>> OpenCommand(Session& session, char command) {
  Result<std::shared_ptr<Stream>> stream = co_await session.Open();
  if (!stream) co_return stream;
  // The stream's first byte is a one-letter command to the peer; if that write fails, the stream
  // is dropped and only the error is returned.
  if (Status sent = co_await (*stream)->Write(asio::buffer(&command, 1)); !sent) {
    co_return Fail(sent.error());
  }
  co_return stream;
}

TEST(YamuxInterop, OurClientMovesManyStreamsThroughAGoServer) {
  Peer peer("server");
  RunCoroutine([&](asio::io_context&) -> asio::awaitable<void> {
    std::shared_ptr<Session> session = co_await ConnectToGoServer(peer);
    // More streams than the backlog, and transfers of many windows, side by side.
    co_await test::EchoManyStreams(300, 4 << 20, [&] { return OpenCommand(*session, 'e'); });
    EXPECT_TRUE((co_await session->Ping()).has_value());
    co_await session->Close();
    co_await session->Wait();
  });
  EXPECT_EQ(peer.Finish(), 0);
}

TEST(YamuxInterop, GoServerOpensStreamsAndSaysGoAway) {
  Peer peer("server");
  RunCoroutine([&](asio::io_context&) -> asio::awaitable<void> {
    std::shared_ptr<Session> session = co_await ConnectToGoServer(peer);
    // The server opens a stream of its own and echoes what we send on it.
    Result<std::shared_ptr<Stream>> ask = co_await OpenCommand(*session, 'o');
    Result<std::shared_ptr<Stream>> theirs = co_await session->Accept();
    EXPECT_TRUE(theirs.has_value());
    // Streams opened by the server side carry even ids, ours odd.
    EXPECT_EQ((*theirs)->id() % 2, 0u);
    const auto data = Pattern(7, 1 << 20);
    Result<std::vector<std::uint8_t>> echo = co_await Exchange(*theirs, data);
    EXPECT_TRUE(echo && *echo == data);

    // After its go-away, the stream in flight still works but no new one opens.
    Result<std::shared_ptr<Stream>> last = co_await OpenCommand(*session, 'g');
    echo = co_await Exchange(*last, Pattern(8, 1000));
    EXPECT_TRUE(echo && *echo == Pattern(8, 1000));
    // Open fails at once after the peer's go-away, before any SYN is written.
    Result<std::shared_ptr<Stream>> refused = co_await session->Open();
    EXPECT_TRUE(!refused && refused.error().Is(ErrRemoteGoAway));
    co_await session->Close();
    co_await session->Wait();
  });
  EXPECT_EQ(peer.Finish(), 0);
}

TEST(YamuxInterop, AGoServerThatStopsReadingHoldsOurWriterAtTheWindow) {
  Peer peer("server");
  RunCoroutine([&](asio::io_context& context) -> asio::awaitable<void> {
    std::shared_ptr<Session> session = co_await ConnectToGoServer(peer);
    Result<std::shared_ptr<Stream>> stalled = co_await OpenCommand(*session, 's');
    std::optional<Status> written;
    // Four times the initial window, so the write cannot finish unless the peer grants more
    // window.
    const auto data = Pattern(3, 4 * kInitialStreamWindow);
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          written = co_await (*stalled)->Write(asio::buffer(data));
        },
        asio::detached);
    // Answered pings show that the session's read and write loops keep running while this stream's
    // writer waits.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE((co_await session->Ping()).has_value());
    EXPECT_FALSE(written.has_value());
    // Other streams still flow meanwhile.
    Result<std::shared_ptr<Stream>> other = co_await OpenCommand(*session, 'e');
    Result<std::vector<std::uint8_t>> echo = co_await Exchange(*other, Pattern(4, 1 << 20));
    EXPECT_TRUE(echo && *echo == Pattern(4, 1 << 20));
    // Resetting our side must wake the blocked writer, which then fails with ErrStreamReset.
    co_await (*stalled)->Reset();
    while (!written) co_await asio::post(context, asio::use_awaitable);
    EXPECT_TRUE(!*written && written->error().Is(ErrStreamReset));
    co_await session->Close();
    co_await session->Wait();
  });
  EXPECT_EQ(peer.Finish(), 0);
}

TEST(YamuxInterop, AGoServerClosingEndsOurSession) {
  Peer peer("server");
  RunCoroutine([&](asio::io_context&) -> asio::awaitable<void> {
    std::shared_ptr<Session> session = co_await ConnectToGoServer(peer);
    Result<std::shared_ptr<Stream>> waiting = co_await OpenCommand(*session, 'e');
    co_await OpenCommand(*session, 'q');
    Status ended = co_await session->Wait();
    // Wait never succeeds; it reports the session's end reason as a failure.
    EXPECT_FALSE(ended.has_value());
    std::array<std::uint8_t, 1> byte{};
    Result<std::size_t> read = co_await (*waiting)->Read(asio::buffer(byte));
    // A stream still held after the session ends fails with ErrSessionShutdown.
    EXPECT_TRUE(!read && read.error().Is(ErrSessionShutdown));
  });
  EXPECT_EQ(peer.Finish(), 0);
}

TEST(YamuxInterop, AGoClientMovesManyStreamsThroughOurServer) {
  struct Case {
    int streams;
    int bytes;
  };
  // Many small streams, then a single stream of 16 << 20 bytes, which is 64 initial windows.
  for (const Case& c : {Case{300, 30000}, Case{1, 16 << 20}}) {
    SCOPED_TRACE(c.streams);
    asio::io_context context;
    // Port 0 picks a free port, which is passed to the peer on its command line.
    tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
    Peer peer(fmt::format("client {} {} {}", acceptor.local_endpoint().port(), c.streams, c.bytes));
    // The io_context runs on its own thread while this thread blocks on the peer's output.
    std::thread io([&] {
      RunCoroutine(context, [&](asio::io_context& run_context) -> asio::awaitable<void> {
        tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
        Result<std::shared_ptr<Session>> session = Session::Server(std::move(socket));
        while (true) {
          Result<std::shared_ptr<Stream>> stream = co_await (*session)->Accept();
          // Accept fails once the session ends, which ends the accept loop.
          if (!stream) break;
          // Each stream echoes on its own coroutine, so a slow stream does not hold up Accept.
          asio::co_spawn(run_context, test::Echo(*stream), asio::detached);
        }
      });
    });
    // The test passes on the peer's reporting ok and exiting with status 0.
    EXPECT_EQ(peer.ReadLine(), "ok\n");
    EXPECT_EQ(peer.Finish(), 0);
    // Joined only after the peer has exited.
    io.join();
  }
}

}  // namespace
}  // namespace kelto::yamux
