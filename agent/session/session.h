#pragma once

// The SSH client side of a terminal session, on libssh: the ephemeral key that the Controller
// certifies, the certificate signer, the pinned host-key check, and the interactive shell.
//
// libssh is not safe across threads, so each shell runs its libssh session on a thread of its
// own, from the handshake to the end. Callers reach it through the shell's terminal socket (bytes
// written are the shell's input, bytes read its output) and through Resize and Close, which may
// be called from any thread.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "agent/base/error.h"
#include "agent/base/json.h"
#include "agent/base/socket_pair.h"

namespace kelto::session {

// Both host-key refusals wrap this error, and their texts begin with it.
inline const Error ErrHostKeyChanged =
    Error::Sentinel("SSH host key changed - possible man-in-the-middle");

// The Controller's answer to a ticket request.
struct TicketResult {
  std::string Token{};
  std::string TicketID{};
  std::string ExpiresAt{};
  std::string SSHCertificateOpenssh{};
  std::string SSHCaPublicKeyOpenssh{};
  std::string SSHHostKeyOpenssh{};
};

constexpr auto JsonMembers(const TicketResult*) {
  return std::tuple{json::Always("token", &TicketResult::Token),
                    json::Always("ticketId", &TicketResult::TicketID),
                    json::Always("expiresAt", &TicketResult::ExpiresAt),
                    json::Always("sshCertificateOpenssh", &TicketResult::SSHCertificateOpenssh),
                    json::Always("sshCaPublicKeyOpenssh", &TicketResult::SSHCaPublicKeyOpenssh),
                    json::Always("sshHostKeyOpenssh", &TicketResult::SSHHostKeyOpenssh)};
}

// An Ed25519 private key in the standard 64-byte layout (seed, then public key), locked in
// memory against paging while it lives. Wiped by StartInteractiveShell, and again when
// destroyed.
class PrivateKey {
 public:
  PrivateKey();
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  ~PrivateKey();

  std::array<std::uint8_t, 64>& bytes() { return bytes_; }
  const std::array<std::uint8_t, 64>& bytes() const { return bytes_; }
  // True once every byte is zero.
  bool wiped() const;
  // Zeroes the bytes and releases the lock against paging.
  void Wipe();

 private:
  std::array<std::uint8_t, 64> bytes_{};
  bool locked_ = false;
};

struct EphemeralKeypair {
  // Behind a pointer so that the locked buffer never moves.
  std::unique_ptr<PrivateKey> private_key;
  // "ssh-ed25519 <base64>", without a trailing newline.
  std::string public_key;
};

Result<EphemeralKeypair> GenerateEphemeralKeypair();

// An OpenSSH user certificate.
class Certificate {
 public:
  struct Impl;
  explicit Certificate(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

Result<Certificate> ParseCertificate(std::string_view authorized_key_text);

// Authenticates with the certificate and signs with the ephemeral key.
class Signer {
 public:
  struct Impl;
  explicit Signer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

Result<Signer> CertSigner(const PrivateKey& key, const Certificate& certificate);

// The pinned host-key verifier of one connection attempt.
class HostKeyCheck {
 public:
  struct Impl;
  explicit HostKeyCheck(std::unique_ptr<Impl> impl);
  HostKeyCheck(const HostKeyCheck&) = delete;
  HostKeyCheck& operator=(const HostKeyCheck&) = delete;
  ~HostKeyCheck();

  // Called on the shell's thread during the handshake when the presented key differs from the
  // pin, with that key in authorized-key form; the handshake waits for it to return.
  std::function<void(const std::string&)> OnMismatch{};

  bool Pinned() const;
  // The host-key algorithms offered in the handshake, most preferred first.
  std::string Algorithms() const;
  // The presented key in authorized-key form without a trailing newline, or "" before the
  // handshake.
  std::string Observed() const;
  // The pinned and the observed key's "SHA256:..." fingerprints, each "" when absent.
  std::pair<std::string, std::string> Fingerprints() const;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

Result<std::unique_ptr<HostKeyCheck>> NewHostKeyCheck(std::string_view pinned_authorized_key);

// One running remote shell. Its thread is detached and holds what it shares with this object by
// shared_ptr: nobody joins it. It ends, freeing the channel, the connection and its end of the
// terminal, once the shell ends, Close is called, the terminal's other end is closed, or this
// object goes (which closes too).
class InteractiveShell {
 public:
  virtual ~InteractiveShell() = default;

  // The shell's terminal, bound to the executor that StartInteractiveShell completed on:
  // written bytes go to the shell's input, read bytes are its output (all terminal output;
  // standard error is discarded). Reading ends (EOF) when the channel closes.
  virtual SocketPair::Socket& Terminal() = 0;
  // Sends a window change and waits for the shell's thread to have sent it. Any thread.
  virtual Status Resize(std::int64_t cols, std::int64_t rows) = 0;
  // Closes the channel, then the connection (and with it the transport). Any thread, any number
  // of times; does not wait for the shell's thread.
  virtual void Close() = 0;
};

// Runs the SSH handshake over `transport` (a connected byte stream to the target's SSH server,
// owned from here on and closed on every failure) on a thread of its own, then requests the pty
// ("xterm", 120x40) and the login shell. Completes on the awaiting coroutine's executor. On
// every path `key` is all zero once the handshake has returned (or at once without a check).
// `key` and `check` must outlive the wait; `check`'s OnMismatch runs on the shell's thread.
boost::asio::awaitable<Result<std::shared_ptr<InteractiveShell>>> StartInteractiveShell(
    SocketPair::Socket transport, std::string user, PrivateKey& key, const Signer& signer,
    HostKeyCheck* check);

}  // namespace kelto::session
