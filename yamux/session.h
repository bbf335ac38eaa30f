#pragma once

// A yamux session: many ordered byte streams over one connection, in the client or server role.
//
// Threads: every call on Session and Stream is thread-safe, and may come from any thread or
// executor. Each call hops onto the session's strand, does its work there and completes on the
// caller's executor; so state is only ever touched on the strand, and no lock is held while a
// call waits. IsClosed is an atomic read. Different calls may run at once (one coroutine
// reading a stream while another writes it, many opening streams); two Reads, or two Writes, on
// one stream at once are safe too, but share out the bytes in no set order. A buffer passed to
// Read or Write must stay valid until the call completes, and the caller's io_context until the
// call has handed its completion over (the call holds work on it until then).
//
// Lifetime: the handles that Client and Server return own the session. When the last of them
// is dropped, the session closes as Close does and then frees itself; it frees itself too when
// its io_context is destroyed. Streams do not keep a session open; they stay valid after it
// ends and their calls then fail with ErrSessionShutdown (data already received can still be
// read). A session that ends in any way lets go of its streams and wakes every waiter.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "agent/base/error.h"
#include "yamux/config.h"
#include "yamux/connection.h"
#include "yamux/frame.h"
#include "yamux/waker.h"

namespace kelto::yamux {

class Session;

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  std::uint32_t id() const { return id_; }

  // Reads at least one byte. ErrEOF once the peer has half-closed and everything it sent is
  // read; ErrStreamReset after a reset. Consuming data opens the peer's window again.
  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buffer);
  // Writes all of `data`, waiting for window as the peer reads; ErrStreamClosed after Close.
  asio::awaitable<Status> Write(asio::const_buffer data);
  // Half-closes: we write no more, and may read on until the peer closes too (within the
  // stream close time-out, after which the stream is reset).
  asio::awaitable<Status> Close();
  // Ends the stream at once in both directions.
  asio::awaitable<void> Reset();

  // Internal: made by Session only.
  Stream(Session& session, std::uint32_t id, bool opened_by_us);

 private:
  friend class Session;
  enum class State {
    kSynSent,
    kSynReceived,
    kEstablished,
    kLocalClose,
    kRemoteClose,
    kClosed,
    kReset
  };

  asio::awaitable<Result<std::size_t>> ReadOnStrand(asio::mutable_buffer buffer);
  asio::awaitable<Status> WriteOnStrand(asio::const_buffer data);
  asio::awaitable<Status> CloseOnStrand();
  asio::awaitable<void> ResetOnStrand();
  // The window update the peer is owed now that our reader consumed data, or nothing while that
  // is under half the window; with flags it is due in any case.
  std::optional<Header> WindowUpdate(std::uint16_t flags);
  // Applies ACK, FIN and RST of an incoming frame.
  Status ProcessFlags(Session& session, std::uint16_t flags);
  // Appends data the peer sent, unless the stream has ended meanwhile.
  void Deliver(std::span<const std::uint8_t> data);
  // The session has ended: no timer runs on and every waiter learns of it.
  void EndWithSession();
  void WakeAll();

  // Weak, so that a session and the streams it holds never keep each other alive.
  const std::weak_ptr<Session> session_;
  const asio::any_io_executor strand_;
  const std::uint32_t id_;
  const std::uint32_t max_window_;
  bool session_ended_ = false;
  State state_;
  // How much more the peer may send, and how much we may send.
  std::uint32_t recv_window_ = kInitialStreamWindow;
  std::uint32_t send_window_ = kInitialStreamWindow;
  std::vector<std::uint8_t> recv_buffer_;
  std::size_t recv_offset_ = 0;
  Waker readable_;
  Waker writable_;
  // Opened by us and not yet acknowledged: holds a place of the session's backlog.
  bool awaiting_ack_ = false;
  asio::steady_timer open_timer_;
  asio::steady_timer close_timer_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  template <class AsyncStream>
  static Result<std::shared_ptr<Session>> Client(AsyncStream stream, Config config = {}) {
    return Start(std::make_unique<ConnectionOf<AsyncStream>>(std::move(stream)), config, true);
  }
  template <class AsyncStream>
  static Result<std::shared_ptr<Session>> Server(AsyncStream stream, Config config = {}) {
    return Start(std::make_unique<ConnectionOf<AsyncStream>>(std::move(stream)), config, false);
  }

  ~Session();

  // Opens a stream; the peer learns of it with our first frame. Fails with ErrRemoteGoAway
  // after the peer's go-away.
  asio::awaitable<Result<std::shared_ptr<Stream>>> Open();
  // The next stream the peer opened.
  asio::awaitable<Result<std::shared_ptr<Stream>>> Accept();
  // The round trip of one ping; ErrTimeout past the connection write time-out.
  asio::awaitable<Result<std::chrono::nanoseconds>> Ping();
  // Tells the peer we take no new streams, then ends the session and every stream.
  asio::awaitable<void> Close();
  // Returns once the session has ended, always as an error: the reason it ended
  // (ErrSessionShutdown after Close, ErrEOF when the peer closed the connection).
  asio::awaitable<Status> Wait();
  bool IsClosed() const { return closed_.load(); }

  // Internal: use Client or Server.
  Session(std::unique_ptr<Connection> connection, Config config, bool client);

 private:
  friend class Stream;
  // The session's strand, made once and then only copied: every copy shares one target, whose
  // count alone says when it goes.
  using Strand = asio::any_io_executor;
  struct PendingWrite {
    HeaderBytes header;
    asio::const_buffer payload;
    // Queued by the read loop as an answer to the peer (see SendAnswer).
    bool answer = false;
    bool done = false;
    std::optional<Error> error;
  };
  // Shared by the handles that Client and Server hand out; the session's own loops, timers and
  // calls hold it apart from these, so the last handle dropped closes the session.
  struct Owner {
    std::shared_ptr<Session> session;
    ~Owner();
  };

  static Result<std::shared_ptr<Session>> Start(std::unique_ptr<Connection> connection,
                                                Config config, bool client);
  // Runs `body` on `strand` and completes on the caller's executor.
  template <class T>
  static asio::awaitable<T> OnStrand(Strand strand, asio::awaitable<T> body);

  static void Spawn(std::shared_ptr<Session> self, asio::awaitable<void> (Session::*loop)());
  // Calls `on_expiry` on the strand when `timer` expires after `after`, not when cancelled.
  void Arm(asio::steady_timer& timer, std::chrono::milliseconds after,
           std::function<void()> on_expiry);
  asio::awaitable<void> ReadLoop();
  // Ends the session after a read loop error, telling the peer first when it broke the protocol.
  asio::awaitable<void> EndOnError(Error error);
  asio::awaitable<void> WriteLoop();
  asio::awaitable<void> KeepAliveLoop();
  asio::awaitable<Status> HandleStreamFrame(const Header& header);
  void HandlePing(const Header& header);
  Status HandleGoAway(const Header& header);
  Status AcceptIncoming(std::uint32_t id);
  asio::awaitable<boost::system::error_code> Discard(std::uint32_t length);

  // Queues a frame and waits until it is written (or the session ends).
  asio::awaitable<Status> Send(const Header& header, asio::const_buffer payload = {});
  // Queues a frame without waiting: for frames the read loop must send without stalling.
  void SendNoWait(const Header& header);
  // Queues a frame the peer's own frame asks for (a ping's answer, a refused stream's reset).
  // The read loop reads no further while too many of these are unsent, so a peer that asks
  // without reading cannot grow our queue without end.
  void SendAnswer(const Header& header);
  void RemoveStream(std::uint32_t id);
  // The peer acknowledged a stream we opened: its place in the backlog is free.
  void StreamAcknowledged(Stream& stream);
  // Ends the session with `reason`, closes the connection and wakes every waiter; first reason
  // wins.
  void Shutdown(Error reason);
  asio::awaitable<Result<std::shared_ptr<Stream>>> OpenOnStrand();
  asio::awaitable<Result<std::shared_ptr<Stream>>> AcceptOnStrand();
  asio::awaitable<Result<std::chrono::nanoseconds>> PingOnStrand();
  asio::awaitable<void> CloseOnStrand();

  const std::unique_ptr<Connection> connection_;
  const Config config_;
  const Strand strand_;

  // All below only on the strand.
  // Wider than an id, so that running out of ids shows.
  std::uint64_t next_stream_id_;
  std::map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  // Streams we opened that the peer has not acknowledged yet; bounded by the accept backlog.
  std::size_t unacknowledged_ = 0;
  Waker acknowledged_;
  std::deque<std::shared_ptr<Stream>> accept_queue_;
  Waker acceptable_;
  std::deque<std::shared_ptr<PendingWrite>> write_queue_;
  // Answers in write_queue_ or in the write under way.
  std::size_t answers_unsent_ = 0;
  std::uint64_t writes_started_ = 0;
  std::uint64_t writes_finished_ = 0;
  // One frame's payload, read aside.
  std::vector<std::uint8_t> payload_;
  Waker write_queued_;
  Waker written_;
  std::uint32_t next_ping_id_ = 0;
  std::map<std::uint32_t, bool> pings_;  // id -> answered
  Waker ping_answered_;
  bool remote_go_away_ = false;
  bool local_go_away_ = false;
  std::optional<Error> shutdown_reason_;
  Waker ended_;
  asio::steady_timer keep_alive_timer_;
  std::atomic<bool> closed_{false};
};

template <class T>
asio::awaitable<T> Session::OnStrand(Strand strand, asio::awaitable<T> body) {
  co_return co_await asio::co_spawn(std::move(strand), std::move(body), asio::use_awaitable);
}

}  // namespace kelto::yamux
