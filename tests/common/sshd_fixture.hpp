#pragma once
// A real OpenSSH server as the jump host of end-to-end tests and benchmarks, and the client
// side's SSH files: keys made by ssh-keygen and a home directory with a .ssh folder.
//
//   SshdFixture sshd;                              // 127.0.0.1, a free port, its own host key
//   if (!sshd.ready()) GTEST_SKIP() << sshd.failure();
//   ClientHome home;
//   auto key = make_ssh_key(home.ssh_file("id_ed25519"), "ed25519");
//   sshd.authorize({key->public_line});
//   home.write_known_hosts(sshd.known_hosts_line() + "\n");
//   // run: HOME=<home.path()> client -J <sshd.jump()> unix:///path/of/server.sock true

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"
#include "temp_dir.hpp"

namespace quillfen::common::test {

/// A key pair made by ssh-keygen.
struct SshKeyPair {
  std::string private_path;
  /// The public key line: the type, the key in Base64 and a comment.
  std::string public_line;
};

/// Makes a key pair at `path` (and `path`.pub): `type` "ed25519" or "rsa" (2048 bits),
/// protected by `passphrase` when it is not empty, in the PEM form instead of OpenSSH's own on
/// request. None when ssh-keygen failed.
std::optional<SshKeyPair> make_ssh_key(const std::string& path, const std::string& type,
                                       const std::string& passphrase = "", bool pem = false);

/// The type and the Base64 data of a public key line, as a known-hosts entry holds them.
std::string key_of(const std::string& public_line);

/// Rewrites a known-hosts file with every host name hashed (ssh-keygen -H); false on failure.
bool hash_known_hosts(const std::string& path);

/// One sshd listening on a loopback address, started as root with a configuration, host keys
/// (ed25519, ecdsa and rsa, as a stock installation has them),
/// authorized_keys and log of its own in a fresh folder; stopped (SIGTERM, by its pid) and its
/// folder removed when destroyed. It allows TCP and stream-local forwarding and public-key
/// logins only.
class SshdFixture {
 public:
  struct Options {
    /// Any address of 127.0.0.0/8.
    std::string address = "127.0.0.1";
    /// 0 takes a free port.
    std::uint16_t port = 0;
    /// VERBOSE names each key offered and accepted; DEBUG3 also shows the packets.
    std::string log_level = "VERBOSE";
    /// Also accept RSA signatures over SHA-1 (ssh-rsa), the only RSA signatures libssh2 1.10
    /// makes; OpenSSH turns them off by default. Only for a test that needs an RSA user key
    /// accepted: every other runs against OpenSSH's defaults.
    bool accept_ssh_rsa = false;
  };

  SshdFixture() : SshdFixture(Options{}) {}
  explicit SshdFixture(Options options);
  ~SshdFixture();
  SshdFixture(const SshdFixture&) = delete;
  SshdFixture& operator=(const SshdFixture&) = delete;

  /// Whether it listens; failure() says why not.
  bool ready() const { return sshd_.has_value(); }
  const std::string& failure() const { return failure_; }

  const std::string& address() const { return options_.address; }
  std::uint16_t port() const { return port_; }
  /// The jump text: user@address:port (user@address on port 22).
  std::string jump(const std::string& user = "root") const;
  /// The name of its entries in a known-hosts file: [address]:port, or the address on port 22.
  std::string known_hosts_name() const;
  /// Its ed25519 host key as a known-hosts entry holds it ("ssh-ed25519 AAAA...").
  const std::string& host_key() const { return host_key_; }
  /// Its host key of `type` ("ed25519", "ecdsa" or "rsa") in the same form.
  std::string host_key_of(const std::string& type) const;
  /// A known-hosts line for its ed25519 key, without the line break: what `ssh-keyscan -t
  /// ed25519` gives.
  std::string known_hosts_line() const { return known_hosts_name() + " " + host_key(); }

  /// Replaces the authorized keys; sshd reads them at each login.
  void authorize(const std::vector<std::string>& public_lines) const;

  /// Everything sshd has logged so far.
  std::string log() const;

  /// A disconnect message that sshd received from a client.
  struct Disconnect {
    unsigned reason = 0;
    std::string description;
  };
  /// The disconnect messages sshd has received so far, in order (the language tag is not
  /// logged by sshd).
  std::vector<Disconnect> received_disconnects() const;

  const TempDir& dir() const { return dir_; }

 private:
  bool start();
  Options options_;
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::optional<Child> sshd_;
  std::string host_key_;
  std::string failure_;
};

/// A home directory for the client (HOME=path) with an empty .ssh folder; removed when
/// destroyed.
class ClientHome {
 public:
  ClientHome();
  const std::string& path() const { return dir_.path(); }
  /// The environment entry that makes it the client's home.
  std::string env() const { return "HOME=" + path(); }
  std::string ssh_file(const std::string& name) const { return path() + "/.ssh/" + name; }
  void write_ssh_file(const std::string& name, const std::string& content) const;
  void write_known_hosts(const std::string& content) const {
    write_ssh_file("known_hosts", content);
  }
  /// Copies a private key file to .ssh/<name>.
  void install_key(const std::string& name, const SshKeyPair& key) const;

 private:
  TempDir dir_;
};

}  // namespace quillfen::common::test
