#pragma once

// The IPC connection type of this platform. Everything but the listener and the dial is
// written against ipc::Conn, so the Windows half only swaps this alias: there a connection is
// a named-pipe handle, asio::windows::stream_handle.

#include <boost/asio/local/stream_protocol.hpp>

namespace kelto::ipc {

namespace asio = boost::asio;

// A full-duplex byte stream between a client and the daemon: a Unix-domain socket here.
using Conn = asio::local::stream_protocol::socket;

}  // namespace kelto::ipc
