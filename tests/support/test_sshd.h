#pragma once

// A real OpenSSH sshd for tests: as the current user on a loopback port, accepting only user
// certificates of a CA the test gives, with a host key of its own, logging verbosely where the
// test can read it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kelto::test {

enum class SshKeyType { kEd25519, kEcdsa, kRsa };

// A key pair in OpenSSH's files: the private key and, beside it with ".pub", the public key.
struct SshKeyFiles {
  std::filesystem::path private_key;
  std::filesystem::path public_key() const { return private_key.string() + ".pub"; }
  // The public key's authorized-key text, without the trailing newline.
  std::string public_key_text() const;
};

// Makes a fresh key pair without passphrase at `private_key` with ssh-keygen.
SshKeyFiles MakeSshKey(const std::filesystem::path& private_key, SshKeyType type);

// The name of the user this process runs as: the one principal sshd accepts.
std::string CurrentUserName();

// A user CA made by ssh-keygen in a directory of its own.
class UserCa {
 public:
  UserCa();
  std::filesystem::path public_key_file() const { return key_.public_key(); }
  std::string public_key_text() const { return key_.public_key_text(); }
  // Signs `public_key_text` (authorized-key form) as a user certificate for `principal`, valid
  // from five minutes ago for `validity` (an ssh-keygen interval such as "+10m"); returns the
  // certificate in authorized-key form without the trailing newline.
  std::string Sign(const std::string& public_key_text, const std::string& principal,
                   const std::string& validity = "+10m") const;

 private:
  TempDir dir_;
  SshKeyFiles key_;
};

struct TestSshdOptions {
  // The file of CA public keys whose user certificates sshd accepts (TrustedUserCAKeys).
  std::filesystem::path trusted_user_ca_keys{};
  SshKeyType host_key_type = SshKeyType::kEd25519;
  // Key files to use instead of a fresh host key (so that a restart keeps or changes the key).
  std::optional<SshKeyFiles> host_key{};
  // 0: a free loopback port.
  int port = 0;
};

class TestSshd {
 public:
  // Starts sshd and returns once it accepts connections; throws when it cannot.
  explicit TestSshd(TestSshdOptions options);
  ~TestSshd();
  TestSshd(const TestSshd&) = delete;
  TestSshd& operator=(const TestSshd&) = delete;

  int port() const { return port_; }
  const SshKeyFiles& host_key() const { return host_key_; }
  // The host key's authorized-key text, without the trailing newline.
  std::string host_key_pub() const { return host_key_.public_key_text(); }
  // What the running (or last) sshd has logged.
  std::string log_text() const;
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const;

  // Kills sshd and every process it started (so its connections drop) and waits for it.
  void Stop();
  // Starts it again on the same port and with the same host key.
  void Start();

 private:
  void StartOnce();

  TempDir dir_;
  std::filesystem::path trusted_user_ca_keys_;
  SshKeyFiles host_key_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
  std::string last_log_;
};

}  // namespace kelto::test
