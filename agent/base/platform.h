#pragma once

// The one header that tells the platforms apart at compile time: its name, and the native
// stream type of the local IPC channel. Everything else that differs per platform lives in
// the *_posix.cpp / *_windows.cpp files.

#include <string_view>

#if defined(_WIN32)
#include <boost/asio/windows/stream_handle.hpp>
#else
#include <boost/asio/local/stream_protocol.hpp>
#endif

namespace kelto {

// The running platform's name, as AddressFor and the data-directory rules take it.
#if defined(_WIN32)
inline constexpr std::string_view kPlatform = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view kPlatform = "darwin";
#else
inline constexpr std::string_view kPlatform = "linux";
#endif

// A full-duplex byte stream between an IPC client and the daemon: a named-pipe handle on
// Windows, a Unix-domain socket elsewhere.
#if defined(_WIN32)
using IpcStream = boost::asio::windows::stream_handle;
#else
using IpcStream = boost::asio::local::stream_protocol::socket;
#endif

}  // namespace kelto
