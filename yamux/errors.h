#pragma once

// The multiplexer's errors, recognised by identity. Their texts are the protocol's usual ones,
// which peers and logs already know.

#include "agent/base/error.h"

namespace kelto::yamux {

// The session has ended; every call on it and its streams fails with this.
inline const Error ErrSessionShutdown = Error::Sentinel("session shutdown");
inline const Error ErrStreamsExhausted = Error::Sentinel("streams exhausted");
inline const Error ErrDuplicateStream = Error::Sentinel("duplicate stream initiated");
inline const Error ErrRecvWindowExceeded = Error::Sentinel("recv window exceeded");
// A stream's deadline or open/close time-out passed.
inline const Error ErrTimeout = Error::Sentinel("i/o deadline reached");
// Writing after our own close, or reading after the peer's close and the data drained.
inline const Error ErrStreamClosed = Error::Sentinel("stream closed");
// The peer reset the stream.
inline const Error ErrStreamReset = Error::Sentinel("stream reset");
// A frame arrived with a version other than 0.
inline const Error ErrInvalidVersion = Error::Sentinel("invalid protocol version");
inline const Error ErrInvalidMsgType = Error::Sentinel("invalid msg type");
inline const Error ErrUnexpectedFlag = Error::Sentinel("unexpected flag");
// The peer sent go-away: it takes no new streams.
inline const Error ErrRemoteGoAway = Error::Sentinel("remote end is not accepting connections");
// A stream opened before the peer's go-away, or beyond the accept backlog, was refused.
inline const Error ErrConnectionReset = Error::Sentinel("connection reset");
inline const Error ErrConnectionWriteTimeout = Error::Sentinel("connection write timeout");
inline const Error ErrKeepAliveTimeout = Error::Sentinel("keepalive timeout");

}  // namespace kelto::yamux
