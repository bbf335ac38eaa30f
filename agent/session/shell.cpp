#include <fmt/format.h>
#include <libssh/callbacks.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "agent/base/limits.h"
#include "agent/session/certificate_impl.h"
#include "agent/session/host_key_check_impl.h"
#include "agent/session/libssh_handles.h"
#include "agent/session/shell_core.h"
#include "agent/session/shell_io.h"

namespace kelto::session {
namespace asio = boost::asio;
namespace {

// The name libssh gives the peer; never resolved, as the connection is the transport given.
// (libssh refuses port 0, so the port stays its default, equally unused.)
constexpr char kTargetName[] = "kelto-target";
constexpr char kTerminalType[] = "xterm";
constexpr int kInitialCols = 120;
constexpr int kInitialRows = 40;
// libssh's text when key exchange finds no host-key algorithm that both sides offer.
constexpr std::string_view kNoCommonHostKeyAlgorithm = "no match for method server host key algo";

Error SshError(ssh_session session) { return Error(ssh_get_error(session)); }

// libssh keeps one error text per session, and the target hanging up right after a failed
// negotiation can overwrite the negotiation's text before ssh_connect returns. Its log (one per
// thread in libssh, and this thread serves one session) sees every error text as it is set, so
// the key exchange's failure is noted there. Nothing logged leaves this thread.
thread_local bool no_common_host_key_algorithm = false;

void NoteNegotiationFailure(int, const char*, const char* message, void*) {
  if (std::string_view(message).find(kNoCommonHostKeyAlgorithm) != std::string_view::npos) {
    no_common_host_key_algorithm = true;
  }
}

// Watches libssh's error texts on this thread while it lives.
class NegotiationWatch {
 public:
  NegotiationWatch() {
    no_common_host_key_algorithm = false;
    ssh_set_log_callback(NoteNegotiationFailure);
    ssh_set_log_level(SSH_LOG_TRACE);
  }
  ~NegotiationWatch() { ssh_set_log_level(SSH_LOG_NOLOG); }
  NegotiationWatch(const NegotiationWatch&) = delete;
  NegotiationWatch& operator=(const NegotiationWatch&) = delete;

  bool NoCommonHostKeyAlgorithm() const { return no_common_host_key_algorithm; }
};

// Repeats a non-blocking libssh call until it is done, sleeping on the socket in between.
template <class Call>
int Drive(ssh_session session, int again, Call call) {
  for (;;) {
    const int rc = call();
    if (rc != again) return rc;
    WaitForSession(session);
  }
}

// What the shell's thread is given, and owns from then on.
struct ShellStart {
  Descriptor transport = kNoDescriptor;
  Descriptor terminal = kNoDescriptor;
  std::string user;
  PrivateKey* key = nullptr;
  // Dropped once the handshake has returned, so that the caller decides how long its libssh
  // copy of the key lives.
  std::optional<Signer> signer;
  HostKeyCheck* check = nullptr;
  std::shared_ptr<ShellCore> core;
  // Delivers the outcome of the start to the awaiting coroutine. After it, `key` and `check`
  // are the caller's again.
  std::move_only_function<void(Status)> complete;
};

// The libssh objects of one shell, closed in order: the channel, then the connection with the
// transport.
struct Connection {
  SessionHandle session;
  ChannelHandle channel;
  ssh_channel_callbacks_struct callbacks{};

  ~Connection() {
    if (channel) ssh_channel_close(channel.get());
    channel.reset();
    if (!session) return;
    // Sends what is queued if the socket takes it now; never waits for the network.
    ssh_blocking_flush(session.get(), 0);
    // libssh 0.10 leaves a descriptor given by SSH_OPTIONS_FD open on ssh_disconnect but closes
    // it on a socket error; the silent disconnect closes it in every case, exactly once.
    ssh_silent_disconnect(session.get());
  }
};

Status SetOptions(ssh_session session, const ShellStart& start) {
  const bool process_config = false;
  const std::string algorithms = start.check->Algorithms();
  const auto set = [&](ssh_options_e option, const void* value) {
    return ssh_options_set(session, option, value) == SSH_OK;
  };
  if (!set(SSH_OPTIONS_PROCESS_CONFIG, &process_config) || !set(SSH_OPTIONS_HOST, kTargetName) ||
      !set(SSH_OPTIONS_USER, start.user.c_str()) || !set(SSH_OPTIONS_KNOWNHOSTS, "/dev/null") ||
      !set(SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") ||
      !set(SSH_OPTIONS_HOSTKEYS, algorithms.c_str()) ||
      !set(SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, "ssh-ed25519-cert-v01@openssh.com")) {
    return Fail(SshError(session));
  }
  return {};
}

// Key exchange, the host-key check, and authentication.
Status Handshake(Connection& connection, ShellStart& start) {
  ssh_session session = connection.session.get();
  int rc = SSH_ERROR;
  bool no_common_host_key = false;
  {
    const NegotiationWatch watch;
    rc = Drive(session, SSH_AGAIN, [&] { return ssh_connect(session); });
    no_common_host_key = watch.NoCommonHostKeyAlgorithm();
  }
  if (rc != SSH_OK) {
    const std::string text = ssh_get_error(session);
    if (start.check->Pinned() &&
        (no_common_host_key || text.find(kNoCommonHostKeyAlgorithm) != std::string::npos)) {
      return Fail(NoLongerOffersPinnedType());
    }
    return Fail("session: ssh handshake failed", Error(text));
  }

  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(session, &server_key) != SSH_OK) {
    return Fail("session: ssh handshake failed", SshError(session));
  }
  const KeyHandle owned_server_key(server_key);
  char* base64 = nullptr;
  if (ssh_pki_export_pubkey_base64(server_key, &base64) != SSH_OK) {
    return Fail("session: ssh handshake failed", Error("ssh: unreadable host key"));
  }
  const std::string presented_text =
      std::string(ssh_key_type_to_char(ssh_key_type(server_key))) + " " + base64;
  ssh_string_free_char(base64);
  Result<AuthorizedKey> presented = ParseAuthorizedKey(presented_text);
  if (!presented) return Fail("session: ssh handshake failed", presented.error());
  if (Status verified = VerifyHostKey(*start.check, *presented); !verified) return verified;

  const int auth = Drive(session, SSH_AUTH_AGAIN, [&] {
    return ssh_userauth_publickey(session, nullptr, start.signer->impl().key.get());
  });
  if (auth == SSH_AUTH_SUCCESS) return {};
  if (auth == SSH_AUTH_ERROR) return Fail("session: ssh handshake failed", SshError(session));
  return Fail("session: ssh handshake failed",
              Error("ssh: unable to authenticate, attempted methods [publickey]"));
}

// Takes the transport, then runs the handshake over it.
Status Connect(Connection& connection, ShellStart& start) {
  connection.session.reset(ssh_new());
  if (!connection.session) {
    CloseDescriptor(start.transport);
    return Fail("session: ssh handshake failed", Error("ssh: out of memory"));
  }
  ssh_session session = connection.session.get();
  if (Status set = SetOptions(session, start); !set) {
    CloseDescriptor(start.transport);
    return Fail("session: ssh handshake failed", set.error());
  }
  // From here on the session owns the transport (see ~Connection).
  ssh_options_set(session, SSH_OPTIONS_FD, &start.transport);
  ssh_set_blocking(session, 0);
  return Handshake(connection, start);
}

// Everything up to a running shell. Wipes the key once the handshake has returned.
Status OpenShell(Connection& connection, ShellStart& start) {
  Status handshake = Connect(connection, start);
  start.key->Wipe();
  start.signer.reset();
  if (!handshake) return handshake;

  ssh_session session = connection.session.get();
  connection.channel.reset(ssh_channel_new(session));
  if (!connection.channel) return Fail("session: open ssh session", SshError(session));
  ssh_channel channel = connection.channel.get();
  if (Drive(session, SSH_AGAIN, [&] { return ssh_channel_open_session(channel); }) != SSH_OK) {
    return Fail("session: open ssh session", SshError(session));
  }
  // Standard error shares the channel's window with the output: take it as it comes, and drop
  // it.
  ssh_callbacks_init(&connection.callbacks);
  connection.callbacks.channel_data_function =
      [](ssh_session, ssh_channel, void*, std::uint32_t length, int is_stderr, void*) -> int {
    return is_stderr != 0 ? static_cast<int>(length) : 0;
  };
  ssh_set_channel_callbacks(channel, &connection.callbacks);
  // libssh 0.10 sends this request with empty terminal modes.
  if (Drive(session, SSH_AGAIN, [&] {
        return ssh_channel_request_pty_size(channel, kTerminalType, kInitialCols, kInitialRows);
      }) != SSH_OK) {
    return Fail("session: request pty", SshError(session));
  }
  if (Drive(session, SSH_AGAIN, [&] { return ssh_channel_request_shell(channel); }) != SSH_OK) {
    return Fail("session: start shell", SshError(session));
  }
  return {};
}

void RunShellThread(std::unique_ptr<ShellStart> start) {
  ShellCore& core = *start->core;
  Status opened;
  {
    Connection connection;
    opened = OpenShell(connection, *start);
    if (opened) {
      start->complete({});
      PumpShell(connection.session.get(), connection.channel.get(), start->terminal, core);
    }
    core.Finish();
  }
  CloseDescriptor(start->terminal);
  // A failure is reported once everything is closed.
  if (!opened) start->complete(std::move(opened));
}

class Shell final : public InteractiveShell {
 public:
  Shell(SocketPair::Socket terminal, std::shared_ptr<ShellCore> core)
      : terminal_(std::move(terminal)), core_(std::move(core)) {}
  ~Shell() override { core_->Close(); }

  SocketPair::Socket& Terminal() override { return terminal_; }

  Status Resize(std::int64_t cols, std::int64_t rows) override {
    if (cols < 1 || cols > limits::kMaxTerminalCells || rows < 1 ||
        rows > limits::kMaxTerminalCells) {
      return Fail(fmt::format("session: terminal size {}x{} out of range (1..{})", cols, rows,
                              limits::kMaxTerminalCells));
    }
    return core_->Resize(static_cast<int>(cols), static_cast<int>(rows));
  }

  void Close() override { core_->Close(); }

 private:
  SocketPair::Socket terminal_;
  std::shared_ptr<ShellCore> core_;
};

}  // namespace

asio::awaitable<Result<std::shared_ptr<InteractiveShell>>> StartInteractiveShell(
    SocketPair::Socket transport, std::string user, PrivateKey& key, const Signer& signer,
    HostKeyCheck* check) {
  boost::system::error_code ignored;
  if (check == nullptr) {
    key.Wipe();
    transport.close(ignored);
    co_return Fail("session: SSH host key verification is required");
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Result<SocketPair> terminal = MakeSocketPair(executor);
  Result<std::shared_ptr<ShellCore>> core = ShellCore::Create();
  if (!terminal || !core) {
    key.Wipe();
    transport.close(ignored);
    co_return Fail("session: stdin pipe", terminal ? core.error() : terminal.error());
  }

  auto start = std::make_unique<ShellStart>(ShellStart{.transport = transport.release(),
                                                       .terminal = terminal->second.release(),
                                                       .user = std::move(user),
                                                       .key = &key,
                                                       .signer = signer,
                                                       .check = check,
                                                       .core = *core,
                                                       .complete = {}});
  Status started = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Status)>(
      [&start, &executor](auto handler) {
        // The I/O thread's context must not run out of work while the handshake runs.
        auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
        // Called once; the work ends with the handler's run.
        start->complete = [handler = std::move(handler), work](Status status) mutable {
          auto handler_executor = asio::get_associated_executor(handler, work);
          asio::post(handler_executor,
                     [handler = std::move(handler), status = std::move(status),
                      work = std::move(work)]() mutable { std::move(handler)(std::move(status)); });
        };
        try {
          std::thread([owned = start.get()] {
            RunShellThread(std::unique_ptr<ShellStart>(owned));
          }).detach();
          start.release();
        } catch (const std::system_error& error) {
          start->key->Wipe();
          CloseDescriptor(start->transport);
          CloseDescriptor(start->terminal);
          start->complete(Fail("session: ssh handshake failed", Error::FromCode(error.code())));
        }
      },
      asio::use_awaitable);
  if (!started) co_return Fail(started.error());
  co_return std::make_shared<Shell>(std::move(terminal->first), *core);
}

}  // namespace kelto::session
