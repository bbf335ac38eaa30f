#pragma once

// The fixed time limits and size bounds of the agent, each defined once here.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kelto::limits {

using namespace std::chrono_literals;

// ---- The local IPC channel ----
// A request is a few hundred bytes; anything this long is not one.
inline constexpr std::size_t kMaxIPCRequestBytes = 1 << 20;
// How long a client keeps retrying while the daemon's backlog is full, and how often.
inline constexpr auto kIPCDialTimeout = 5s;
inline constexpr auto kIPCDialRetry = 10ms;
// An answer repeats at most a request's text, each byte escaped to at most six.
inline constexpr std::size_t kMaxIPCAnswerBytes = 8 << 20;
// How long the daemon stops accepting after running out of descriptors or memory, so that a
// connection it cannot take yet does not keep it spinning.
inline constexpr auto kIPCAcceptRetryPause = 100ms;

// ---- The daemon's calls to the Controller ----
inline constexpr auto kControllerTimeout = 15s;
// Far above any real answer of the Controller; bounds the memory of one call.
inline constexpr std::size_t kMaxControllerAnswerBytes = 4 << 20;
// Of a host-key report's answer, only this much is looked at for the Controller's message.
inline constexpr std::size_t kMaxHostKeyReportAnswerBytes = 64 << 10;

// ---- The daemon's lifecycle and its tunnel ----
// How long the daemon waits for the IPC server to finish after a shutdown signal.
inline constexpr auto kShutdownWait = 3s;
// How long a console close, logoff or shutdown event is held while the program shuts down:
// Windows ends the process when the handler returns, and on its own about 5 s after the event.
inline constexpr auto kConsoleCloseWait = 4500ms;
inline constexpr auto kHeartbeatInterval = 15s;
inline constexpr auto kRedialPause = 5s;
// How long reaching the Gateway may take, TCP connect and TLS handshake together: a Gateway
// that accepts the connection and then says nothing must not hold the tunnel forever.
inline constexpr auto kGatewayDialTimeout = 10s;

// ---- Frames on the Gateway tunnel's streams ----
// The longest frame body, accepted on both sides; longer ones are refused.
inline constexpr std::size_t kMaxTunnelFrameBytes = 1 << 16;

// ---- The tunnel's multiplexer (yamux, client role) ----
// Streams the peer may open before they are accepted.
inline constexpr int kYamuxAcceptBacklog = 256;
inline constexpr auto kYamuxKeepAliveInterval = 30s;
// Also the wait for a keep-alive ping's answer.
inline constexpr auto kYamuxConnectionWriteTimeout = 10s;
inline constexpr std::uint32_t kYamuxMaxStreamWindow = 256 * 1024;
inline constexpr auto kYamuxStreamOpenTimeout = 75s;
inline constexpr auto kYamuxStreamCloseTimeout = 5min;
// Answers (ping answers, resets of refused streams) queued but not yet written, past which the
// session reads nothing more from its peer until they are out.
inline constexpr std::size_t kYamuxMaxUnsentAnswers = 64;

// ---- Terminal sessions ----
// The largest terminal width and height, in cells, that a session accepts.
inline constexpr int kMaxTerminalCells = 1000;
// The most bytes a shell's thread moves in one step each way between its terminal and channel.
inline constexpr std::size_t kShellChunkBytes = 64 * 1024;

// ---- The browser terminal's web server ----
// Defaults of the server's settings when they are not given.
inline constexpr auto kWebTerminalIdleDefault = 15min;
inline constexpr auto kWebServerIdleDefault = 1h;
inline constexpr auto kWebControllerTimeout = 20s;
// The idle watcher looks this often: a quarter of the server's idle limit, within these bounds.
inline constexpr auto kWebIdleCheckMin = 10ms;
inline constexpr auto kWebIdleCheckMax = 5s;
// From the first byte of a request to the end of its header.
inline constexpr auto kWebHeaderReadTimeout = 10s;
inline constexpr std::size_t kMaxWebHeaderBytes = 1 << 20;
// The longest field name or value that Beast can store (16-bit offsets, two bytes of its own).
inline constexpr std::size_t kMaxWebFieldBytes = 65535 - 2;
inline constexpr std::size_t kMaxWebAPIBodyBytes = 65536;
// How long requests in progress may finish once the server stops.
inline constexpr auto kWebShutdownGrace = 2s;
// After answering a request whose body was left unread, how long the rest of it is read and
// dropped before closing, so that the close does not reset the answer away.
inline constexpr auto kWebLingerClose = 500ms;
inline constexpr auto kWebAcceptRetryPause = 100ms;
// A Controller answer to the browser terminal is read up to this size; a longer one fails.
inline constexpr std::size_t kMaxWebUIControllerAnswerBytes = 8 << 20;
// One request to the daemon and its answer, together.
inline constexpr auto kWebUIIPCTimeout = 30s;

// ---- The browser terminal's WebSocket bridge ----
// How long a WebSocket ticket stays valid after it was handed out.
inline constexpr auto kWebSocketTicketLifetime = 30s;
// How long the page has to send its start message after the upgrade.
inline constexpr auto kBridgeStartMessageWait = 15s;
// The daemon's answer to a start_session request, sending included.
inline constexpr auto kBridgeStartAnswerWait = 60s;
// A browser that sends nothing, not even a pong, for this long is gone.
inline constexpr auto kBridgeReadLimit = 75s;
inline constexpr auto kBridgePingInterval = 20s;
inline constexpr auto kBridgeTextWriteLimit = 10s;
inline constexpr auto kBridgeOutputWriteLimit = 30s;
inline constexpr auto kBridgePingWriteLimit = 5s;
inline constexpr auto kBridgeCloseWriteLimit = 1s;
// The idle check runs ten times per idle limit, within these bounds.
inline constexpr auto kBridgeIdleCheckMin = 5ms;
inline constexpr auto kBridgeIdleCheckMax = 1s;
// In run-once mode, the pause between the last terminal's end and the server's stop.
inline constexpr auto kBridgeOnceStopDelay = 200ms;
inline constexpr std::size_t kMaxBridgeMessageBytes = 1 << 20;
// One output read, one binary message; also the socket's write buffer.
inline constexpr std::size_t kBridgeChunkBytes = 32 * 1024;
inline constexpr std::size_t kMaxDeviceIDBytes = 200;
inline constexpr std::size_t kMaxUsernameBytes = 128;

// ---- Opening a browser ----
// How long the opener (xdg-open) may take to report success; past it, it is left running.
inline constexpr auto kBrowserOpenerWait = 5s;

}  // namespace kelto::limits
