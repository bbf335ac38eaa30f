/*
 * Implements one stream of a Session: Read, Write, Close and Reset hop onto the session's strand
 * and run their OnStrand versions, which share state_, the receive buffer and both windows.
 * Waiting readers and writers sleep on the readable_ and writable_ Wakers. The session feeds
 * incoming frames through ProcessFlags and Deliver, and ends the stream through EndWithSession;
 * each of these wakes the waiters, which then re-check their conditions. Receive credit is
 * returned with WindowUpdate headers, and sending spends send_window_ before each data frame.
 */
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <cstring>

#include "agent/base/log.h"
#include "yamux/errors.h"
#include "yamux/session.h"

namespace kelto::yamux {

// The stream holds only a weak reference to its session, and its timers and Wakers run on the
// session's strand, so all stream state is touched from that one strand.
Stream::Stream(Session& session, std::uint32_t id, bool opened_by_us)
    : session_(session.weak_from_this()),
      strand_(session.strand_),
      id_(id),
      max_window_(session.config_.max_stream_window),
      state_(opened_by_us ? State::kSynSent : State::kSynReceived),
      readable_(strand_),
      writable_(strand_),
      open_timer_(strand_),
      close_timer_(strand_) {}

asio::awaitable<Result<std::size_t>> Stream::Read(asio::mutable_buffer buffer) {
  co_return co_await Session::OnStrand(strand_, ReadOnStrand(buffer));
}

asio::awaitable<Status> Stream::Write(asio::const_buffer data) {
  co_return co_await Session::OnStrand(strand_, WriteOnStrand(data));
}

asio::awaitable<Status> Stream::Close() {
  co_return co_await Session::OnStrand(strand_, CloseOnStrand());
}

asio::awaitable<void> Stream::Reset() { co_await Session::OnStrand(strand_, ResetOnStrand()); }

asio::awaitable<Result<std::size_t>> Stream::ReadOnStrand(asio::mutable_buffer buffer) {
  // Keeps the stream alive across suspensions, even if the session drops it from its table
  // meanwhile.
  auto self = shared_from_this();
  // An empty buffer returns 0 at once, even on a reset or finished stream.
  if (buffer.size() == 0) co_return 0;
  while (true) {
    // A reset loses what was not read yet.
    if (state_ == State::kReset) co_return Fail(ErrStreamReset);
    // Buffered bytes are handed out before the EOF check, so data that arrived ahead of the peer's
    // FIN is still read.
    if (recv_offset_ < recv_buffer_.size()) {
      const std::size_t n = std::min(buffer.size(), recv_buffer_.size() - recv_offset_);
      std::memcpy(buffer.data(), recv_buffer_.data() + recv_offset_, n);
      recv_offset_ += n;
      if (recv_offset_ == recv_buffer_.size()) {
        recv_buffer_.clear();
        recv_offset_ = 0;
      }
      // A peer that has closed its side sends nothing more, and may have let go of the stream.
      const bool peer_may_send = state_ != State::kRemoteClose && state_ != State::kClosed;
      std::shared_ptr<Session> session = session_.lock();
      // A header comes back only once reading has freed at least half of max_window_, so small
      // reads do not each send an update.
      if (std::optional<Header> update = WindowUpdate(0); update && peer_may_send && session) {
        session->SendNoWait(*update);
      }
      co_return n;
    }
    // EOF is reported only after the buffer is drained.
    if (state_ == State::kRemoteClose || state_ == State::kClosed) co_return Fail(ErrEOF);
    if (session_ended_ || session_.expired()) co_return Fail(ErrSessionShutdown);
    // Woken by Deliver, ProcessFlags, Reset or EndWithSession; the loop then re-checks every
    // condition.
    co_await readable_.Wait();
  }
}

asio::awaitable<Status> Stream::WriteOnStrand(asio::const_buffer data) {
  auto self = shared_from_this();
  std::shared_ptr<Session> session = session_.lock();
  const auto* next = static_cast<const std::uint8_t*>(data.data());
  std::size_t left = data.size();
  while (left > 0) {
    while (true) {
      if (state_ == State::kLocalClose || state_ == State::kClosed) co_return Fail(ErrStreamClosed);
      if (state_ == State::kReset) co_return Fail(ErrStreamReset);
      if (session_ended_ || !session) co_return Fail(ErrSessionShutdown);
      if (send_window_ > 0) break;
      co_await writable_.Wait();
    }
    // Each frame carries at most the current credit: with a window of 1000 and 2500 bytes left,
    // 1000 go out and the loop waits for more window.
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(send_window_, left));
    // Credit is spent before Send suspends, so another writer on the strand cannot use the same
    // bytes.
    send_window_ -= n;
    Status sent = co_await session->Send({FrameType::kData, 0, id_, n}, asio::buffer(next, n));
    if (!sent) co_return sent;
    next += n;
    left -= n;
  }
  co_return Status{};
}

asio::awaitable<Status> Stream::CloseOnStrand() {
  auto self = shared_from_this();
  bool closed = false;
  // Closing an open stream half-closes it, and closing after the peer's FIN completes it. A
  // repeated close, or a close after a reset, succeeds without sending anything.
  switch (state_) {
    case State::kSynSent:
    case State::kSynReceived:
    case State::kEstablished:
      state_ = State::kLocalClose;
      break;
    case State::kRemoteClose:
      state_ = State::kClosed;
      closed = true;
      break;
    case State::kLocalClose:
    case State::kClosed:
    case State::kReset:
      co_return Status{};
  }
  // Wakes blocked writers so that they see the closed state and fail.
  writable_.Notify();
  std::shared_ptr<Session> session = session_.lock();
  if (!session) co_return Fail(ErrSessionShutdown);
  // Armed before the FIN goes out, so that the peer's FIN or the session's end while it is
  // written cancels it rather than leaving it behind.
  if (!closed && !session_ended_ &&
      session->config_.stream_close_timeout > std::chrono::milliseconds::zero()) {
    // A peer that never closes its side would hold the stream for ever.
    session->Arm(close_timer_, session->config_.stream_close_timeout, [self] {
      std::shared_ptr<Session> session = self->session_.lock();
      // Does nothing if the peer's FIN or a reset has already moved the stream on.
      if (self->state_ != State::kLocalClose || !session) return;
      self->state_ = State::kClosed;
      session->SendNoWait({FrameType::kWindowUpdate, flags::kRST, self->id_, 0});
      session->RemoveStream(self->id_);
      self->WakeAll();
    });
  }
  Status sent = co_await session->Send({FrameType::kWindowUpdate, flags::kFIN, id_, 0});
  // A half-closed stream stays registered until the peer's FIN or the close timer.
  if (closed) session->RemoveStream(id_);
  co_return sent;
}

asio::awaitable<void> Stream::ResetOnStrand() {
  if (state_ == State::kClosed || state_ == State::kReset) co_return;
  state_ = State::kReset;
  if (std::shared_ptr<Session> session = session_.lock()) {
    session->SendNoWait({FrameType::kWindowUpdate, flags::kRST, id_, 0});
    session->RemoveStream(id_);
  }
  WakeAll();
}

std::optional<Header> Stream::WindowUpdate(std::uint16_t flags) {
  const std::uint32_t max = max_window_;
  const auto buffered = static_cast<std::uint32_t>(recv_buffer_.size() - recv_offset_);
  // Unsigned arithmetic. With max 262144, nothing buffered and recv_window_ 100000, delta is
  // 162144, which is at least 131072, so an update is sent. With 50000 still buffered, delta is
  // 112144 and none is sent.
  const std::uint32_t delta = (max - buffered) - recv_window_;
  // Non-zero flags always yield a header, even when delta is 0.
  if (delta < max / 2 && flags == 0) return std::nullopt;
  recv_window_ += delta;
  return Header{FrameType::kWindowUpdate, flags, id_, delta};
}

Status Stream::ProcessFlags(Session& session, std::uint16_t flags) {
  // Every ACK is reported to the session, but only a SynSent stream becomes Established.
  if (flags & flags::kACK) {
    if (state_ == State::kSynSent) state_ = State::kEstablished;
    session.StreamAcknowledged(*this);
  }
  if (flags & flags::kFIN) {
    switch (state_) {
      case State::kSynSent:
      case State::kSynReceived:
      case State::kEstablished:
        state_ = State::kRemoteClose;
        readable_.Notify();
        break;
      case State::kLocalClose:
        state_ = State::kClosed;
        session.RemoveStream(id_);
        WakeAll();
        break;
      default:
        log::Printf("[ERR] yamux: unexpected FIN flag in state {}", static_cast<int>(state_));
        return Fail(ErrUnexpectedFlag);
    }
  }
  // A reset applies from any state and removes the stream.
  if (flags & flags::kRST) {
    state_ = State::kReset;
    session.RemoveStream(id_);
    WakeAll();
  }
  return {};
}

void Stream::Deliver(std::span<const std::uint8_t> data) {
  // Charged before the reset check, so bytes the peer sent are counted even when they are dropped.
  recv_window_ -= static_cast<std::uint32_t>(data.size());
  if (state_ == State::kReset) return;
  // Drop what has been read once it is the larger part, so the buffer stays within the window.
  if (recv_offset_ > 0 && recv_offset_ >= recv_buffer_.size() / 2) {
    recv_buffer_.erase(recv_buffer_.begin(), recv_buffer_.begin() + recv_offset_);
    recv_offset_ = 0;
  }
  recv_buffer_.insert(recv_buffer_.end(), data.begin(), data.end());
  readable_.Notify();
}

void Stream::EndWithSession() {
  // Readers can still drain buffered data after this, because ReadOnStrand checks session_ended_
  // only when its buffer is empty.
  session_ended_ = true;
  open_timer_.cancel();
  close_timer_.cancel();
  WakeAll();
}

void Stream::WakeAll() {
  readable_.Notify();
  writable_.Notify();
}

}  // namespace kelto::yamux
