/*
 * Measures a yamux transfer between a server and a client session inside this process. The server
 * runs on its own io_context and thread, accepts one loopback connection, optionally completes a
 * TLS handshake and reads every stream, checking the bytes. The client connects from the calling
 * thread and writes each stream's share concurrently. Wall and process CPU time are sampled when
 * the client starts opening streams and when the server has read them all, giving MiB/s and CPU
 * seconds. TaskGroup gathers the per-stream coroutines on each side and keeps the first error.
 */
#include "bench/our_transfer.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "agent/httpc/testkit/test_pki.h"
#include "yamux/session.h"
#include "yamux/waker.h"

namespace kelto::bench {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A moment of the transfer: on the wall clock, and in CPU time of the whole process.
struct Instant {
  Clock::time_point wall;
  std::clock_t cpu = 0;

  // The difference between two Instants gives both the wall time and the CPU time of a span.
  static Instant Now() { return {Clock::now(), std::clock()}; }
};
using yamux::Session;
using yamux::Stream;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// Go's first choice where the CPU has AES instructions; OpenSSL would pick AES-256 first.
constexpr const char* kCipherSuites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// Prefixes an Asio error code with the step that failed.
Error ErrorFrom(std::string_view what, boost::system::error_code ec) {
  return Error::Wrap(what, Error::FromCode(ec));
}

Result<ssl::context> MakeContext(ssl::context::method method) {
  ssl::context context(method);
  // Any setting that does not return 1 fails the whole context.
  if (SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(context.native_handle(), kCipherSuites) != 1) {
    return Fail("tls: context settings refused");
  }
  return context;
}

Result<ssl::context> ServerContext(const httpc::testkit::TestPki& pki) {
  Result<ssl::context> context = MakeContext(ssl::context::tls_server);
  if (!context) return context;
  boost::system::error_code ec;
  // The key is loaded only if the chain loaded, so ec reports whichever step failed first.
  context->use_certificate_chain(asio::buffer(pki.server_cert_pem), ec);
  if (!ec) context->use_private_key(asio::buffer(pki.server_key_pem), ssl::context::pem, ec);
  if (ec) return Fail(ErrorFrom("tls: server certificate", ec));
  return context;
}

Result<ssl::context> ClientContext(const httpc::testkit::TestPki& pki) {
  Result<ssl::context> context = MakeContext(ssl::context::tls_client);
  if (!context) return context;
  boost::system::error_code ec;
  context->add_certificate_authority(asio::buffer(pki.ca_cert_pem), ec);
  if (!ec) context->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Fail(ErrorFrom("tls: client roots", ec));
  context->set_verify_callback(ssl::host_name_verification("127.0.0.1"));
  return context;
}

yamux::Config SessionConfig(const Transfer& transfer) {
  yamux::Config config;
  // Only the stream window comes from the transfer; everything else keeps yamux's defaults.
  config.max_stream_window = transfer.window;
  return config;
}

// Coroutines on one single-threaded executor, waited for together; the first failure counts.
class TaskGroup {
 public:
  explicit TaskGroup(asio::any_io_executor executor) : executor_(executor), finished_(executor) {}

  // Wait must be awaited before the group is destroyed, since each completion handler uses this.
  void Spawn(asio::awaitable<Status> task) {
    // The count rises before the spawn, so a Wait that starts afterwards sees every task.
    ++running_;
    asio::co_spawn(executor_, std::move(task), [this](std::exception_ptr, Status status) {
      // Only the first failing status is kept; later errors are dropped.
      if (!status && !failure_) failure_ = status.error();
      --running_;
      finished_.Notify();
    });
  }

  // Re-checks the count after each wake and returns once every spawned task has finished.
  asio::awaitable<Status> Wait() {
    while (running_ > 0) co_await finished_.Wait();
    if (failure_) co_return Fail(*failure_);
    co_return Status{};
  }

 private:
  asio::any_io_executor executor_;
  yamux::Waker finished_;
  // Tasks spawned and not yet finished.
  int running_ = 0;
  // The first error any task returned.
  std::optional<Error> failure_;
};

asio::awaitable<Status> Send(Session& session, const Transfer& transfer) {
  Result<std::shared_ptr<Stream>> stream = co_await session.Open();
  if (!stream) co_return Fail("open", stream.error());
  // The receiver derives the same index from the same stream id, so both sides agree on the share
  // and the pattern.
  const std::uint64_t index = StreamIndex((*stream)->id());
  const std::uint64_t size = Share(transfer, index);
  std::vector<std::uint8_t> buffer(transfer.chunk);
  for (std::uint64_t offset = 0; offset < size; offset += buffer.size()) {
    // The last chunk shrinks to what is left: a share of 10 with chunk 4 is written as 4, 4 and 2
    // bytes.
    buffer.resize(std::min<std::uint64_t>(transfer.chunk, size - offset));
    // The pattern depends on offset and stream index, so the receiver can check every byte's
    // position.
    FillPattern(buffer, offset, index);
    if (Status written = co_await (*stream)->Write(asio::buffer(buffer)); !written) {
      co_return Fail("write", written.error());
    }
  }
  // Closing is what lets the receiver's Read report ErrEOF and finish.
  co_return co_await (*stream)->Close();
}

// Reads one stream to its end, checking every full buffer.
asio::awaitable<Status> Receive(std::shared_ptr<Stream> stream, const Transfer& transfer) {
  const std::uint64_t index = StreamIndex(stream->id());
  std::vector<std::uint8_t> buffer(transfer.chunk);
  std::uint64_t offset = 0;
  // Bytes gathered since the last check; reads may return less than asked, so checks run only on a
  // full buffer or at the end.
  std::size_t filled = 0;
  while (true) {
    Result<std::size_t> n =
        co_await stream->Read(asio::buffer(buffer.data() + filled, buffer.size() - filled));
    // ErrEOF is the normal end of the stream; any other error fails the read.
    const bool end = !n && n.error().Is(ErrEOF);
    if (!n && !end) co_return Fail("read", n.error());
    if (n) filled += *n;
    // With chunk 4 and a share of 10, checks run at offsets 0 and 4 on full buffers, then on the
    // last 2 bytes at offset 8 when EOF comes.
    if (filled == buffer.size() || (end && filled > 0)) {
      if (!CheckPattern(std::span(buffer.data(), filled), offset, index)) {
        co_return Fail(fmt::format("stream {}: wrong bytes near offset {}", index, offset));
      }
      offset += filled;
      filled = 0;
    }
    if (end) break;
  }
  // A stream whose length differs from its share fails even when every byte checked matched.
  if (offset != Share(transfer, index)) {
    co_return Fail(
        fmt::format("stream {}: {} bytes, want {}", index, offset, Share(transfer, index)));
  }
  co_return co_await stream->Close();
}

// Reads every stream the client opens to its end; `finished` is when the last did.
asio::awaitable<Status> ReadStreams(Session& session, const Transfer& transfer, Instant& finished) {
  // Readers run on this coroutine's executor, the single-threaded server context, so the group's
  // counters need no locking.
  TaskGroup readers(co_await asio::this_coro::executor);
  for (int i = 0; i < transfer.streams; ++i) {
    Result<std::shared_ptr<Stream>> stream = co_await session.Accept();
    if (!stream) co_return Fail("accept stream", stream.error());
    // Each reader is spawned as its stream is accepted, so streams are read concurrently.
    readers.Spawn(Receive(*stream, transfer));
  }
  Status received = co_await readers.Wait();
  // Taken after the last reader is done and before the session closes, so teardown is not timed.
  finished = Instant::Now();
  // Closing the session is what lets the client's session.Wait return.
  co_await session.Close();
  co_return received;
}

// Opens every stream and writes its share; `started` is when the first opened.
asio::awaitable<Status> WriteStreams(Session& session, const Transfer& transfer, Instant& started) {
  // Taken before any stream opens, so opening streams counts in the time.
  started = Instant::Now();
  TaskGroup writers(co_await asio::this_coro::executor);
  for (int i = 0; i < transfer.streams; ++i) writers.Spawn(Send(session, transfer));
  Status sent = co_await writers.Wait();
  // On failure the client closes its own session instead of relying on the server to close it.
  if (!sent) co_await session.Close();
  // The server closes the session once it has read everything.
  co_await session.Wait();
  co_return sent;
}

// Accepts one connection and serves a session over it.
asio::awaitable<Status> Serve(tcp::acceptor& acceptor, ssl::context& context,
                              const Transfer& transfer, Instant& finished) {
  // Only one connection is accepted per run.
  auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
  if (ec) co_return Fail(ErrorFrom("accept", ec));
  // Go's sockets send without delay; ours match them.
  socket.set_option(tcp::no_delay(true), ec);
  Result<std::shared_ptr<Session>> session;
  if (transfer.tls) {
    ssl::stream<tcp::socket> tls(std::move(socket), context);
    if (auto [handshake] = co_await tls.async_handshake(ssl::stream_base::server, kAsTuple);
        handshake) {
      co_return Fail(ErrorFrom("server handshake", handshake));
    }
    // The TLS stream is moved into the session, which owns the connection from here on.
    session = Session::Server(std::move(tls), SessionConfig(transfer));
  } else {
    session = Session::Server(std::move(socket), SessionConfig(transfer));
  }
  if (!session) co_return Fail(session.error());
  // The server's outcome is the readers' outcome.
  co_return co_await ReadStreams(**session, transfer, finished);
}

// Connects and runs a client session over the connection.
asio::awaitable<Status> Run(tcp::endpoint server, ssl::context& context, const Transfer& transfer,
                            Instant& started, std::string& cipher) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (auto [ec] = co_await socket.async_connect(server, kAsTuple); ec) {
    co_return Fail(ErrorFrom("connect", ec));
  }
  boost::system::error_code ignored;
  // The client disables Nagle's algorithm too, matching the server side.
  socket.set_option(tcp::no_delay(true), ignored);
  Result<std::shared_ptr<Session>> session;
  if (transfer.tls) {
    ssl::stream<tcp::socket> tls(std::move(socket), context);
    if (auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, kAsTuple); ec) {
      co_return Fail(ErrorFrom("client handshake", ec));
    }
    // The negotiated cipher name is reported with the measurement; plain TCP reports "none".
    cipher = SSL_get_cipher_name(tls.native_handle());
    session = Session::Client(std::move(tls), SessionConfig(transfer));
  } else {
    cipher = "none";
    session = Session::Client(std::move(socket), SessionConfig(transfer));
  }
  if (!session) co_return Fail(session.error());
  co_return co_await WriteStreams(**session, transfer, started);
}

// Spawns `body` on `context`, stopping the context when it ends, so that nothing the body left
// behind keeps the context running.
void SpawnStopping(
    asio::io_context& context, asio::awaitable<Status> body, Status& outcome,
    std::function<void()> on_failure = [] {}) {
  // outcome and context are taken by reference and must outlive the context's run; on_failure is
  // copied, since the default argument is a temporary.
  asio::co_spawn(context, std::move(body), [&, on_failure](std::exception_ptr, Status status) {
    if (!status) on_failure();
    outcome = std::move(status);
    // Stopping ends run() even while other coroutines, such as the peer's readers or pending
    // session work, are still waiting.
    context.stop();
  });
}

}  // namespace

Result<Measurement> RunOurTransfer(const Transfer& transfer) {
  // A fresh throw-away PKI per run: the server gets its certificate and key, and the client trusts
  // its CA.
  const httpc::testkit::TestPki pki = httpc::testkit::MakeTestPki();
  Result<ssl::context> server_context = ServerContext(pki);
  if (!server_context) return Fail(server_context.error());
  Result<ssl::context> client_context = ClientContext(pki);
  if (!client_context) return Fail(client_context.error());

  asio::io_context server_io;
  tcp::acceptor acceptor(server_io);
  // Port 0 lets the system choose a free port; local_endpoint reads it back for the client.
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  boost::system::error_code ec;
  acceptor.open(loopback.protocol(), ec);
  if (!ec) acceptor.bind(loopback, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  const tcp::endpoint server = acceptor.local_endpoint(ec);
  if (ec) return Fail(ErrorFrom("listen", ec));

  Instant started, finished;
  Measurement measurement;
  // Both start as failures, so a side whose coroutine never completes still reports one.
  Status served = Fail("server did not finish");
  Status ran = Fail("client did not finish");
  SpawnStopping(server_io, Serve(acceptor, *server_context, transfer, finished), served);
  asio::io_context client_io;
  // A client that never connects leaves the server waiting in accept.
  SpawnStopping(client_io, Run(server, *client_context, transfer, started, measurement.cipher), ran,
                [&] { asio::post(server_io, [&] { acceptor.close(); }); });
  // The server runs on a second thread and the client on this one; the failure hook posts
  // acceptor.close to server_io so the acceptor is only touched on its own thread.
  std::thread server_thread([&] { server_io.run(); });
  client_io.run();
  server_thread.join();

  // A server error is reported before a client error.
  if (!served) return Fail("server", served.error());
  if (!ran) return Fail("client", ran.error());
  // Wall time spans from just before the first stream opened to just after the server read its
  // last byte.
  const double seconds = std::chrono::duration<double>(finished.wall - started.wall).count();
  // 1 GiB in 2 seconds gives 1073741824 / 1048576 / 2 = 512 MiB/s.
  measurement.mib_per_s = static_cast<double>(transfer.bytes) / (1 << 20) / seconds;
  // clock ticks become seconds; both threads' CPU time is included.
  measurement.cpu_seconds = static_cast<double>(finished.cpu - started.cpu) / CLOCKS_PER_SEC;
  return measurement;
}

}  // namespace kelto::bench
