/*
 * Runs a multiplexed session over one Connection. A read loop decodes frames and dispatches them
 * to streams, ping handling and go-away handling; a write loop sends queued frames in batches
 * under a time-out; an optional keep-alive loop pings at a fixed interval. All state is touched
 * only on one strand: public calls hop onto it, and Wakers on that strand hand control between
 * loops and callers. Shutdown takes effect once, records the first reason, closes the connection,
 * ends every stream and wakes every waiter, after which each loop and wait returns. Start hands
 * out a shared_ptr whose last release closes the session.
 */
#include "yamux/session.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agent/base/limits.h"
#include "agent/base/log.h"
#include "yamux/errors.h"

namespace kelto::yamux {
namespace {

// Frames written in one go when several are queued.
constexpr std::size_t kMaxWriteBatch = 64;

// Go-away travels on stream 0 with its code in the length field.
Header GoAwayHeader(GoAwayCode code) {
  return {FrameType::kGoAway, 0, 0, static_cast<std::uint32_t>(code)};
}

Error ConnectionError(boost::system::error_code ec) {
  // End of file maps to the ErrEOF sentinel so an orderly end can be tested by identity; other
  // codes are wrapped as they are.
  if (ec == asio::error::eof) return ErrEOF;
  return Error::FromCode(ec);
}

// A connection that ends, is reset or is closed by us is the ordinary end of a session; anything
// else (a TLS alert from the peer, say) is worth a line, as it is the only word of the cause.
bool IsOrdinaryEnd(boost::system::error_code ec) {
  return ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor || ec == asio::error::connection_reset;
}

}  // namespace

// Clients number their streams from 1 and servers from 2, both in steps of two, so the two sides
// never pick the same id.
Session::Session(std::unique_ptr<Connection> connection, Config config, bool client)
    : connection_(std::move(connection)),
      config_(config),
      strand_(asio::make_strand(connection_->executor())),
      next_stream_id_(client ? 1 : 2),
      acknowledged_(strand_),
      acceptable_(strand_),
      write_queued_(strand_),
      written_(strand_),
      ping_answered_(strand_),
      ended_(strand_),
      keep_alive_timer_(strand_) {}

Session::~Session() = default;

// Runs when the last shared_ptr from Start goes away; the spawned coroutine takes the session's
// own pointer, keeping it alive until CloseOnStrand finishes on the strand.
Session::Owner::~Owner() {
  Strand strand = session->strand_;
  asio::co_spawn(
      std::move(strand),
      [](std::shared_ptr<Session> self) -> asio::awaitable<void> {
        co_await self->CloseOnStrand();
      }(std::move(session)),
      asio::detached);
}

Result<std::shared_ptr<Session>> Session::Start(std::unique_ptr<Connection> connection,
                                                Config config, bool client) {
  // A bad config fails before the session or any loop exists.
  if (Status valid = VerifyConfig(config); !valid) return Fail(valid.error());
  auto session = std::make_shared<Session>(std::move(connection), config, client);
  // Each loop holds its own shared_ptr to the session; the keep-alive loop exists only when it is
  // enabled.
  Spawn(session, &Session::ReadLoop);
  Spawn(session, &Session::WriteLoop);
  if (config.enable_keep_alive) Spawn(session, &Session::KeepAliveLoop);
  auto owner = std::make_shared<Owner>(std::move(session));
  // Aliasing constructor: callers get a Session pointer but share ownership of the Owner, whose
  // destructor closes the session; the loops' pointers do not count toward it.
  return std::shared_ptr<Session>(owner, owner->session.get());
}

void Session::Spawn(std::shared_ptr<Session> self, asio::awaitable<void> (Session::*loop)()) {
  auto strand = self->strand_;
  // The loop keeps the session alive until it ends, which every loop does on shutdown. When the
  // io_context is destroyed first, so is the loop's frame, and the session with it.
  asio::co_spawn(
      strand,
      [self = std::move(self), loop]() -> asio::awaitable<void> { co_await (self.get()->*loop)(); },
      asio::detached);
}

void Session::Arm(asio::steady_timer& timer, std::chrono::milliseconds after,
                  std::function<void()> on_expiry) {
  timer.expires_after(after);
  // Only a timer that actually expired runs the callback, since a cancel or re-arm delivers
  // operation_aborted; binding to the strand lets the callback touch session state.
  timer.async_wait(asio::bind_executor(
      strand_, [on_expiry = std::move(on_expiry)](boost::system::error_code ec) {
        if (!ec) on_expiry();
      }));
}

// ---- Public calls: each runs on the strand ----

asio::awaitable<Result<std::shared_ptr<Stream>>> Session::Open() {
  co_return co_await OnStrand(strand_, OpenOnStrand());
}

asio::awaitable<Result<std::shared_ptr<Stream>>> Session::Accept() {
  co_return co_await OnStrand(strand_, AcceptOnStrand());
}

asio::awaitable<Result<std::chrono::nanoseconds>> Session::Ping() {
  co_return co_await OnStrand(strand_, PingOnStrand());
}

asio::awaitable<void> Session::Close() { co_await OnStrand(strand_, CloseOnStrand()); }

asio::awaitable<Status> Session::Wait() {
  // Loops until a shutdown reason exists, then reports it as a failure, even after an orderly
  // Close.
  co_return co_await OnStrand(strand_,
                              [](std::shared_ptr<Session> self) -> asio::awaitable<Status> {
                                while (!self->shutdown_reason_) co_await self->ended_.Wait();
                                co_return Fail(*self->shutdown_reason_);
                              }(shared_from_this()));
}

asio::awaitable<Result<std::shared_ptr<Stream>>> Session::OpenOnStrand() {
  if (shutdown_reason_) co_return Fail(ErrSessionShutdown);
  if (remote_go_away_) co_return Fail(ErrRemoteGoAway);
  // At most accept_backlog of our streams may await the peer's ACK; with the default 256, the
  // 257th Open waits here until an ACK or a removal frees a slot.
  while (unacknowledged_ >= static_cast<std::size_t>(config_.accept_backlog)) {
    co_await acknowledged_.Wait();
    if (shutdown_reason_) co_return Fail(ErrSessionShutdown);
  }
  // next_stream_id_ is wider than 32 bits so the step past the last id is visible: after a
  // client's id 4294967295 the counter reaches 4294967297, and every later Open fails.
  if (next_stream_id_ > UINT32_MAX) co_return Fail(ErrStreamsExhausted);
  const auto id = static_cast<std::uint32_t>(next_stream_id_);
  next_stream_id_ += 2;

  // Registered before the SYN is sent, so a reply handled while this coroutine waits in Send finds
  // the stream.
  auto stream = std::make_shared<Stream>(*this, id, true);
  streams_[id] = stream;
  stream->awaiting_ack_ = true;
  ++unacknowledged_;
  // Armed before the SYN goes out, so that an ACK or the session's end while it is written
  // cancels it rather than leaving it behind.
  if (config_.stream_open_timeout > std::chrono::milliseconds::zero()) {
    // A peer that never acknowledges a stream is a dead peer: end the session as a whole.
    Arm(stream->open_timer_, config_.stream_open_timeout,
        [self = shared_from_this(), weak = std::weak_ptr<Stream>(stream)] {
          auto stream = weak.lock();
          // An ACK or a removal clears awaiting_ack_ first, so a timer that fires late does
          // nothing.
          if (!stream || !stream->awaiting_ack_) return;
          log::Printf("[ERR] yamux: aborted stream open: {}", ErrTimeout);
          self->Shutdown(ErrTimeout);
        });
  }
  if (Status sent = co_await Send(*stream->WindowUpdate(flags::kSYN)); !sent) {
    // Unregistering also releases the stream's backlog slot through StreamAcknowledged.
    RemoveStream(id);
    co_return Fail(sent.error());
  }
  co_return stream;
}

asio::awaitable<Result<std::shared_ptr<Stream>>> Session::AcceptOnStrand() {
  // Shutdown empties the queue, so after it every Accept fails; a wake without a new stream just
  // waits again.
  while (accept_queue_.empty()) {
    if (shutdown_reason_) co_return Fail(ErrSessionShutdown);
    co_await acceptable_.Wait();
  }
  std::shared_ptr<Stream> stream = std::move(accept_queue_.front());
  accept_queue_.pop_front();
  // Only a stream still in kSynReceived becomes established; one whose state changed while queued
  // keeps that state.
  if (stream->state_ == Stream::State::kSynReceived) stream->state_ = Stream::State::kEstablished;
  // No ACK goes out for a stream already reset or closed while it waited in the queue.
  if (stream->state_ != Stream::State::kReset && stream->state_ != Stream::State::kClosed) {
    SendNoWait(*stream->WindowUpdate(flags::kACK));
  }
  co_return stream;
}

asio::awaitable<Result<std::chrono::nanoseconds>> Session::PingOnStrand() {
  // Ping ids wrap at 2^32; the id travels in the length field and the answer echoes it.
  const std::uint32_t id = next_ping_id_++;
  // Registered before sending, so an answer handled while Send waits is not dropped by HandlePing.
  pings_[id] = false;
  const auto start = std::chrono::steady_clock::now();
  if (Status sent = co_await Send({FrameType::kPing, flags::kSYN, 0, id}); !sent) {
    pings_.erase(id);
    co_return Fail(sent.error());
  }
  // Shared with the timer's handler, which may run after this call has returned.
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer deadline(strand_);
  // The write time-out doubles as the ping's time-out; expiry wakes the waiter, which fails with
  // ErrTimeout unless the answer or the shutdown came first.
  Arm(deadline, config_.connection_write_timeout, [self = shared_from_this(), timed_out] {
    *timed_out = true;
    self->ping_answered_.Notify();
  });
  while (!pings_[id] && !*timed_out && !shutdown_reason_) co_await ping_answered_.Wait();
  // Read before the erase; an answer that arrives together with the time-out still counts as
  // answered.
  const bool answered = pings_[id];
  pings_.erase(id);
  if (answered) co_return std::chrono::steady_clock::now() - start;
  if (shutdown_reason_) co_return Fail(ErrSessionShutdown);
  co_return Fail(ErrTimeout);
}

asio::awaitable<void> Session::CloseOnStrand() {
  if (shutdown_reason_) co_return;
  // Set before the go-away is sent, so any SYN handled meanwhile is refused with RST by
  // AcceptIncoming.
  local_go_away_ = true;
  // Best effort: the peer learns the end was orderly; the write time-out bounds the wait.
  co_await Send(GoAwayHeader(GoAwayCode::kNormal));
  Shutdown(ErrSessionShutdown);
}

// ---- The loops ----

asio::awaitable<void> Session::ReadLoop() {
  HeaderBytes bytes;
  while (true) {
    // While too many answers sit queued but unwritten, the loop stops reading, so answers to the
    // peer's frames cannot pile up faster than they are written.
    while (answers_unsent_ >= limits::kYamuxMaxUnsentAnswers && !shutdown_reason_) {
      co_await written_.Wait();
    }
    if (shutdown_reason_) co_return;
    // A failed read ends the session; failures after our own shutdown, and ordinary ends, are not
    // logged.
    if (boost::system::error_code ec = co_await connection_->ReadExactly(asio::buffer(bytes))) {
      if (!shutdown_reason_ && !IsOrdinaryEnd(ec)) {
        log::Printf("[ERR] yamux: Failed to read header: {}", ConnectionError(ec));
      }
      Shutdown(ConnectionError(ec));
      co_return;
    }
    Status handled;
    if (Result<Header> header = DecodeHeader(bytes); !header) {
      handled = Fail(header.error());
    } else if (header->type == FrameType::kPing) {
      HandlePing(*header);
    } else if (header->type == FrameType::kGoAway) {
      handled = HandleGoAway(*header);
    } else {
      handled = co_await HandleStreamFrame(*header);
    }
    // Any failure, whether a decode error, a bad stream frame or a peer's error go-away, ends the
    // session.
    if (!handled) {
      co_await EndOnError(handled.error());
      co_return;
    }
  }
}

asio::awaitable<void> Session::EndOnError(Error error) {
  // Only these protocol faults get a protocol-error go-away; other errors end the session without
  // one.
  for (const Error* fault : {&ErrInvalidVersion, &ErrInvalidMsgType, &ErrRecvWindowExceeded,
                             &ErrDuplicateStream, &ErrUnexpectedFlag}) {
    if (!error.Is(*fault)) continue;
    log::Printf("[ERR] yamux: {}", error);
    // The peer learns why before the connection closes; the write time-out bounds the wait.
    co_await Send(GoAwayHeader(GoAwayCode::kProtocolError));
    break;
  }
  Shutdown(std::move(error));
}

asio::awaitable<void> Session::WriteLoop() {
  std::vector<std::shared_ptr<PendingWrite>> batch;
  std::vector<asio::const_buffer> buffers;
  asio::steady_timer deadline(strand_);
  while (true) {
    while (write_queue_.empty() && !shutdown_reason_) co_await write_queued_.Wait();
    if (shutdown_reason_) break;
    batch.clear();
    buffers.clear();
    // Up to 64 frames per batch, each as its header buffer plus its payload when non-empty, so one
    // WriteAll sends them together.
    while (!write_queue_.empty() && batch.size() < kMaxWriteBatch) {
      batch.push_back(std::move(write_queue_.front()));
      write_queue_.pop_front();
      buffers.push_back(asio::buffer(batch.back()->header));
      if (batch.back()->payload.size() > 0) buffers.push_back(batch.back()->payload);
    }
    // Closing the connection on time-out ends the write. The handler may run after a write
    // that finished just in time, so it checks that this write is still the one in flight.
    const std::uint64_t this_write = ++writes_started_;
    Arm(deadline, config_.connection_write_timeout, [self = shared_from_this(), this_write] {
      if (self->writes_finished_ < this_write) self->Shutdown(ErrConnectionWriteTimeout);
    });
    const boost::system::error_code ec = co_await connection_->WriteAll(buffers);
    writes_finished_ = this_write;
    deadline.cancel();
    for (auto& write : batch) {
      if (write->answer) --answers_unsent_;
      write->done = true;
      // Each frame of a failed batch gets the session's reason if one is already recorded, such as
      // the write time-out, else the connection error.
      if (ec) write->error = shutdown_reason_.value_or(ConnectionError(ec));
    }
    // Wakes the senders waiting on these frames and the read loop waiting for answers_unsent_ to
    // drop.
    written_.Notify();
    if (ec) {
      if (!shutdown_reason_)
        log::Printf("[ERR] yamux: Failed to write frames: {}", ConnectionError(ec));
      Shutdown(ConnectionError(ec));
      break;
    }
  }
  // Frames still queued at shutdown fail with ErrSessionShutdown so no sender waits forever; the
  // counter is zeroed since those answers will never be written.
  for (auto& write : write_queue_) {
    write->done = true;
    write->error = ErrSessionShutdown;
  }
  write_queue_.clear();
  answers_unsent_ = 0;
  written_.Notify();
}

asio::awaitable<void> Session::KeepAliveLoop() {
  while (!shutdown_reason_) {
    // Each wait starts after the previous ping finished, so pings are at least one interval apart.
    keep_alive_timer_.expires_after(config_.keep_alive_interval);
    // as_tuple makes Shutdown's cancel return here as an error code rather than an exception.
    co_await keep_alive_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (shutdown_reason_) break;
    // Calls PingOnStrand directly, since this loop already runs on the strand.
    Result<std::chrono::nanoseconds> rtt = co_await PingOnStrand();
    // A failure caused by the session's own end is not reported as a keep-alive time-out.
    if (!rtt && !shutdown_reason_) {
      log::Printf("[ERR] yamux: keepalive failed: {}", rtt.error());
      Shutdown(ErrKeepAliveTimeout);
    }
  }
}

// ---- Incoming frames ----

asio::awaitable<Status> Session::HandleStreamFrame(const Header& header) {
  if (header.flags & flags::kSYN) {
    // A SYN registers the stream first, so the same frame's flags and data then apply to it; a
    // refused SYN leaves no entry, and the frame is discarded below.
    if (Status accepted = AcceptIncoming(header.stream_id); !accepted) co_return accepted;
  }
  auto found = streams_.find(header.stream_id);
  if (found == streams_.end()) {
    // A stream we already let go of: its remaining data means nothing.
    if (header.type == FrameType::kData && header.length > 0) {
      // The payload still has to be read off the connection to reach the next header.
      if (boost::system::error_code ec = co_await Discard(header.length))
        co_return Fail(ConnectionError(ec));
    }
    co_return Status{};
  }
  std::shared_ptr<Stream> stream = found->second;
  if (Status processed = stream->ProcessFlags(*this, header.flags); !processed) co_return processed;
  if (header.type == FrameType::kWindowUpdate) {
    // The length is an increment to the send window, not a total; the wake lets a blocked writer
    // continue.
    stream->send_window_ += header.length;
    stream->writable_.Notify();
    co_return Status{};
  }
  if (header.length == 0) co_return Status{};
  // Example: with 1000 bytes of window left, a 1001-byte frame fails with ErrRecvWindowExceeded,
  // which EndOnError answers with a protocol-error go-away.
  if (header.length > stream->recv_window_) {
    co_return Fail(fmt::format("stream {}: {} bytes with {} left", stream->id_, header.length,
                               stream->recv_window_),
                   ErrRecvWindowExceeded);
  }
  // Read aside first: the stream's reader may consume its buffer while this read waits. The
  // window shrinks only on delivery, so that a window update computed meanwhile does not count
  // these bytes as read.
  payload_.resize(header.length);
  if (boost::system::error_code ec = co_await connection_->ReadExactly(asio::buffer(payload_))) {
    co_return Fail(ConnectionError(ec));
  }
  stream->Deliver(payload_);
  co_return Status{};
}

asio::awaitable<boost::system::error_code> Session::Discard(std::uint32_t length) {
  payload_.resize(length);
  co_return co_await connection_->ReadExactly(asio::buffer(payload_));
}

Status Session::AcceptIncoming(std::uint32_t id) {
  const Header reset{FrameType::kWindowUpdate, flags::kRST, id, 0};
  // After our go-away every new stream is refused with RST rather than failing the session.
  if (local_go_away_) {
    SendAnswer(reset);
    return {};
  }
  // A SYN for an id already in use is a protocol fault and ends the session.
  if (streams_.contains(id)) {
    return Fail(fmt::format("stream {}", id), ErrDuplicateStream);
  }
  // The backlog counts streams queued but not yet accepted; with the default 256, a 257th waiting
  // stream is refused with RST while the session carries on.
  if (accept_queue_.size() >= static_cast<std::size_t>(config_.accept_backlog)) {
    log::Printf("[WARN] yamux: backlog exceeded, forcing connection reset");
    SendAnswer(reset);
    return {};
  }
  auto stream = std::make_shared<Stream>(*this, id, false);
  streams_[id] = stream;
  accept_queue_.push_back(std::move(stream));
  acceptable_.Notify();
  return {};
}

void Session::HandlePing(const Header& header) {
  if (header.flags & flags::kSYN) {
    // Echoes the ping's value, queued as an answer so it counts toward the read loop's
    // back-pressure.
    SendAnswer({FrameType::kPing, flags::kACK, 0, header.length});
  } else if (auto found = pings_.find(header.length); found != pings_.end()) {
    found->second = true;
    ping_answered_.Notify();
  }
}

Status Session::HandleGoAway(const Header& header) {
  // A normal go-away only stops new Opens; the other codes end the session.
  switch (static_cast<GoAwayCode>(header.length)) {
    case GoAwayCode::kNormal:
      remote_go_away_ = true;
      return {};
    case GoAwayCode::kProtocolError:
      log::Printf("[ERR] yamux: received protocol error go away");
      return Fail("yamux protocol error");
    case GoAwayCode::kInternalError:
      log::Printf("[ERR] yamux: received internal error go away");
      return Fail("remote yamux internal error");
  }
  // Reached for codes outside the enum, since the cast accepts any number.
  log::Printf("[ERR] yamux: received unexpected go away");
  return Fail("unexpected go away received");
}

// ---- Writing ----

asio::awaitable<Status> Session::Send(const Header& header, asio::const_buffer payload) {
  if (shutdown_reason_) co_return Fail(ErrSessionShutdown);
  auto write = std::make_shared<PendingWrite>(EncodeHeader(header), payload);
  write_queue_.push_back(write);
  write_queued_.Notify();
  while (!write->done) co_await written_.Wait();
  if (write->error) co_return Fail(*write->error);
  co_return Status{};
}

// The frame is queued without waiting, so a write error shows only through the session's end.
void Session::SendNoWait(const Header& header) {
  if (shutdown_reason_) return;
  write_queue_.push_back(std::make_shared<PendingWrite>(EncodeHeader(header)));
  write_queued_.Notify();
}

void Session::SendAnswer(const Header& header) {
  if (shutdown_reason_) return;
  SendNoWait(header);
  // Marks the frame just queued; the write loop decrements answers_unsent_ once it has been
  // written.
  write_queue_.back()->answer = true;
  ++answers_unsent_;
}

// ---- Stream bookkeeping ----

void Session::StreamAcknowledged(Stream& stream) {
  // Safe to repeat: RemoveStream calls it for every stream, acknowledged or not.
  if (!stream.awaiting_ack_) return;
  stream.awaiting_ack_ = false;
  stream.open_timer_.cancel();
  --unacknowledged_;
  acknowledged_.Notify();
}

void Session::RemoveStream(std::uint32_t id) {
  auto found = streams_.find(id);
  if (found == streams_.end()) return;
  // Releases the backlog slot of a stream removed before its ACK.
  StreamAcknowledged(*found->second);
  found->second->close_timer_.cancel();
  streams_.erase(found);
}

void Session::Shutdown(Error reason) {
  // Only the first reason is kept; later calls, such as those from other loops as they end, do
  // nothing.
  if (shutdown_reason_) return;
  shutdown_reason_ = std::move(reason);
  closed_.store(true);
  // Closing the connection ends the pending read and write, which then find shutdown_reason_
  // already set.
  connection_->Close();
  keep_alive_timer_.cancel();
  // The session lets go of its streams; those the caller still holds learn that it ended.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, stream] : streams) stream->EndWithSession();
  accept_queue_.clear();
  // Each waiter re-checks its condition on waking: shutdown_reason_ now ends the loops, and
  // senders are released once the write loop marks their frames done.
  for (Waker* waker :
       {&acknowledged_, &acceptable_, &write_queued_, &written_, &ping_answered_, &ended_}) {
    waker->Notify();
  }
}

}  // namespace kelto::yamux
