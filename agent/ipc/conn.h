#pragma once

// The IPC connection type of this platform: a named-pipe handle on Windows, a Unix-domain
// socket elsewhere. Everything but the listener and the dial is written against ipc::Conn.

#if defined(_WIN32)
#include <boost/asio/windows/stream_handle.hpp>
#else
#include <boost/asio/local/stream_protocol.hpp>
#endif

namespace kelto::ipc {

namespace asio = boost::asio;

// A full-duplex byte stream between a client and the daemon.
#if defined(_WIN32)
using Conn = asio::windows::stream_handle;
#else
using Conn = asio::local::stream_protocol::socket;
#endif

}  // namespace kelto::ipc
