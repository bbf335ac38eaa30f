#pragma once

// Owning handles for libssh objects, each freed with its own *_free call.

#include <libssh/libssh.h>

#include <memory>

namespace kelto::session {

template <class T, void (*Free)(T)>
struct LibsshDeleter {
  void operator()(T p) const { Free(p); }
};

using KeyHandle =
    std::unique_ptr<std::remove_pointer_t<ssh_key>, LibsshDeleter<ssh_key, ssh_key_free>>;
using SessionHandle =
    std::unique_ptr<std::remove_pointer_t<ssh_session>, LibsshDeleter<ssh_session, ssh_free>>;
using ChannelHandle = std::unique_ptr<std::remove_pointer_t<ssh_channel>,
                                      LibsshDeleter<ssh_channel, ssh_channel_free>>;

}  // namespace kelto::session
